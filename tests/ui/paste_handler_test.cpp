/*
 * Follows a long paste from the limit check to its return as text. A text over the limits is
 * stored in a PasteBuffer, which numbers it and gives back a short placeholder. get_final_input
 * then finds placeholders by their number and puts the stored texts in their place.
 */
#include "ui/paste_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui/style.hpp"

namespace vantu::ui {
namespace {

// Gives `newlines` ended lines and one unended line, so lines_text(49) has 50 lines.
std::string lines_text(int newlines) {
    std::string s;
    for (int k = 0; k < newlines; ++k) s += "line\n";
    return s + "end";
}

TEST(PasteHandler, CollapseThresholds) {
    struct Case {
        std::string name;
        std::string text;
        bool collapse;
    };
    // 50 lines and 5000 characters are the largest sizes that stay as they are. Characters are
    // code points: 3000 two-byte ones are 6000 bytes and still do not collapse.
    const Case cases[] = {
        {"49 newlines (50 lines)", lines_text(49), false},     {"50 newlines (51 lines)", lines_text(50), true},
        {"51 lines, last one empty", repeat("x\n", 50), true}, {"5000 characters", std::string(5000, 'a'), false},
        {"5001 characters", std::string(5001, 'a'), true},     {"3000 two-byte characters", repeat("é", 3000), false},
        {"5001 two-byte characters", repeat("é", 5001), true}, {"empty", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_collapse_paste(c.text), c.collapse) << c.name;
}

TEST(PasteHandler, PlaceholdersCountCodePointsAndLines) {
    PasteBuffer buffer;
    // The line count is the newlines plus one, so the empty end after the second newline makes 3.
    EXPECT_EQ(buffer.add_paste("ab\ncd\n"), "[📋 Pasted text #1: 6 chars / 3 lines]");
    EXPECT_EQ(buffer.add_paste("ééé"), "[📋 Pasted text #2: 3 chars / 1 lines]");
    EXPECT_EQ(buffer.next_id(), 3);
    // Clearing also restarts the numbering at #1.
    buffer.clear();
    EXPECT_TRUE(buffer.pastes().empty());
    EXPECT_EQ(buffer.add_paste("x"), "[📋 Pasted text #1: 1 chars / 1 lines]");
}

TEST(PasteHandler, Expansion) {
    PasteBuffer buffer;
    std::string first = buffer.add_paste("FIRST");
    // Uses up ids 2 to 9 so that the next paste becomes #10, whose number begins like #1.
    for (int k = 2; k <= 9; ++k) buffer.add_paste("p" + std::to_string(k));
    std::string tenth = buffer.add_paste("TENTH");

    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"no placeholder", "plain words", "plain words"},
        {"among words", "see " + first + " please", "see FIRST please"},
        {"twice", first + " and " + first, "FIRST and FIRST"},
        {"#1 does not match #10", tenth, "TENTH"},
        {"edited counts still expand", "[📋 Pasted text #1: 999 chars / 1 lines]", "FIRST"},
        {"unknown id stays", "[📋 Pasted text #42: 1 chars / 1 lines]", "[📋 Pasted text #42: 1 chars / 1 lines]"},
        {"shortened placeholder stays", "[📋 Pasted text #1: 5 ch", "[📋 Pasted text #1: 5 ch"},
    };
    for (const Case& c : cases) EXPECT_EQ(get_final_input(c.input, buffer), c.expected) << c.name;
    EXPECT_EQ(buffer.pastes().size(), 10u);  // expanding keeps every paste

    // An empty buffer knows no id, so the placeholder stays as typed.
    EXPECT_EQ(get_final_input(first, PasteBuffer{}), first);
}

TEST(PasteHandler, LaterPlaceholderInsideEarlierPasteIsExpanded) {
    PasteBuffer buffer;
    buffer.add_paste("a");
    // Written out by hand, since paste 1 has to name #2 before that paste exists.
    std::string second_placeholder = "[📋 Pasted text #2: 1 chars / 1 lines]";
    PasteBuffer nested;
    std::string p1 = nested.add_paste("holds " + second_placeholder);
    nested.add_paste("B");
    EXPECT_EQ(get_final_input(p1, nested), "holds B");
}

}  // namespace
}  // namespace vantu::ui
