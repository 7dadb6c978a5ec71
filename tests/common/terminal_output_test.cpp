#include "common/terminal_output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantu::common {
namespace {

// A plain text never styles the screen, whatever the form of what it carries:
// colour sequences show like every other control.
TEST(ScreenText, EveryEscapeOfAPlainTextShows) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"sixteen colours, bold and reset", "\x1b[1;94mname\x1b[0m rest", "^[[1;94mname^[[0m rest"},
        {"true colour foreground and background", "\x1b[38;2;1;2;3m\x1b[48;2;4;5;6mx\x1b[m",
         "^[[38;2;1;2;3m^[[48;2;4;5;6mx^[[m"},
        {"black on black", "\x1b[30;40msecret", "^[[30;40msecret"},
        {"concealed text", "A\x1b[8mHIDDEN\x1b[0mB", "A^[[8mHIDDEN^[[0mB"},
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
        EXPECT_EQ(screen_text(c.text), c.shown);
        EXPECT_EQ(screen_text(screen_text(c.text)), c.shown);
        // Inside a span the text is the same text: only the span's style colours it.
        EXPECT_EQ(encode_styled({Span{c.text, {}}}), c.shown);
        EXPECT_EQ(encode_styled({Style::foreground("92")(c.text)}), "\x1b[92m" + c.shown + "\x1b[0m");
    }
}

TEST(StyledText, EachStyledSpanIsItsSequenceTextAndAReset) {
    Style bold_blue = Style::foreground("94");
    bold_blue.bold = true;
    const StyledText text = "  " + bold_blue("name") + " rest " + Style::foreground("38;5;208")("x") + "\n";
    EXPECT_EQ(encode_styled(text), "  \x1b[1;94mname\x1b[0m rest \x1b[38;5;208mx\x1b[0m\n");
    EXPECT_EQ(encode_styled(text, false), "  name rest x\n");
    EXPECT_EQ(plain_text(text), "  name rest x\n");
    // A record keeps the bytes of its text.
    EXPECT_EQ(encode_styled_record({bold_blue("a\x1b[8mb")}), "\x1b[1;94ma\x1b[8mb\x1b[0m");
}

}  // namespace
}  // namespace vantu::common
