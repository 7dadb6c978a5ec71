#include "common/terminal_output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantu::common {
namespace {

TEST(ScreenText, VantusOwnStylingStaysAndEveryOtherControlShows) {
    struct Case {
        const char* name;
        std::string mixed;
        std::string shown;
    };
    const Case cases[] = {
        {"sixteen colours, bold and reset", "\x1b[1;94mname\x1b[0m rest", "\x1b[1;94mname\x1b[0m rest"},
        {"256 and true colour, background", "\x1b[38;5;208m\x1b[48;5;236m\x1b[38;2;10;20;30mx\x1b[m",
         "\x1b[38;5;208m\x1b[48;5;236m\x1b[38;2;10;20;30mx\x1b[m"},
        {"concealed text", "A\x1b[8mHIDDEN\x1b[0mB", "A^[[8mHIDDEN\x1b[0mB"},
        {"blinking", "\x1b[5mx", "^[[5mx"},
        {"a colour out of range", "\x1b[38;5;300mx", "^[[38;5;300mx"},
        {"a 256-colour form cut short", "\x1b[38;5mx", "^[[38;5mx"},
        {"a parameter too long", "\x1b[0001mx", "^[[0001mx"},
        {"clipboard write", "\x1b]52;c;SGk=\x1b\\", "^[]52;c;SGk=^[\\"},
        {"title, bell ended", "\x1b]0;PWN\x07", "^[]0;PWN^G"},
        {"cursor report request", "\x1b[6n", "^[[6n"},
        {"cursor movement", "\x1b[2A\x1b[2K", "^[[2A^[[2K"},
        {"raw byte 0x9B then a colour",
         "p \x9b"
         "1m",
         "p ^[[1m"},
        {"U+009B",
         "\xc2\x9b"
         "31m",
         "^[[31m"},
        {"a lone ESC at the end", "end\x1b", "end^["},
        {"text, CJK, emoji, combining marks and right-to-left stay",
         "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 e\xcc\x81 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n\tx",
         "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 e\xcc\x81 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n\tx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(screen_text(c.mixed), c.shown);
        EXPECT_EQ(screen_text(screen_text(c.mixed)), c.shown);
    }
}

TEST(ScreenText, OwnStylingIsRecognisedOnlyWhole) {
    EXPECT_EQ(own_styling_length("\x1b[1;38;5;208mx"), 13u);
    EXPECT_EQ(own_styling_length("\x1b[0m"), 4u);
    EXPECT_EQ(own_styling_length("\x1b[31"), 0u);
    EXPECT_EQ(own_styling_length("\x1b[31:2m"), 0u);
    EXPECT_EQ(own_styling_length("x\x1b[31m"), 0u);
}

}  // namespace
}  // namespace vantu::common
