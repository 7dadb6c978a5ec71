/*
 * Checks linear_change_counts, which takes two texts and a memory limit and yields two figures, a
 * floor and a script, or nothing when the limit is too small. Fixed pairs of texts pin both
 * figures exactly, while random pairs are held against the opcodes of diff_opcodes. The later
 * tests turn to scale: a large shuffle, the memory limit and an interrupt raised before the count.
 * That last one sets state outside the test, so it has to clear it again before it ends.
 */
#include "ui/line_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/text_forms.hpp"
#include "ui/myers_diff.hpp"

namespace vantu::ui {
namespace {

constexpr std::size_t kAnyBytes = std::numeric_limits<std::size_t>::max();

// A missing count is reported as a failure and the test goes on with zero figures, since value_or
// never reads an empty optional.
LinearCounts counted(const std::string& old_text, const std::string& new_text) {
    const std::optional<LinearCounts> counts = linear_change_counts(old_text, new_text, kAnyBytes);
    EXPECT_TRUE(counts.has_value());
    return counts.value_or(LinearCounts{});
}

std::string repeated(const std::string& line, std::size_t times) {
    std::string text;
    for (std::size_t n = 0; n < times; ++n) text += line;
    return text;
}

// Texts where one pass finds a shortest edit script, and texts whose lines only
// moved, which no diff counts as unchanged.
TEST(LinearCounts, FiguresOfTheEditScript) {
    // Counts are written additions first: three lines against an empty text give {3, 0}. The two
    // figures part only where lines moved: swapping 2 and 3 leaves a floor of {0, 0}, yet a script
    // must remove one line and add it again, {1, 1}.
    struct Case {
        const char* name;
        std::string old_text, new_text;
        ChangeCounts floor, script;
    } cases[] = {
        {"equal texts", "a\nb\n", "a\nb\n", {0, 0}, {0, 0}},
        {"both empty", "", "", {0, 0}, {0, 0}},
        {"a new file", "", "a\nb\nc", {3, 0}, {3, 0}},
        {"everything removed", "a\nb\n", "", {0, 2}, {0, 2}},
        {"first and last of many equal lines changed",
         repeated("a\n", 1000),
         "b\n" + repeated("a\n", 998) + "b\n",
         {2, 2},
         {2, 2}},
        {"a blank line added ahead of one further on", "x\ny\n\nz\n", "\nx\ny\n\nz\n", {1, 0}, {1, 0}},
        {"a blank line removed ahead of one further on", "\nx\ny\n\nz\n", "x\ny\n\nz\n", {0, 1}, {0, 1}},
        {"a last line that lost its line end", "a\nb\n", "a\nb", {1, 1}, {1, 1}},
        {"every line break splits",
         "a\r\nb\x0b"
         "c\xe2\x80\xa8",
         "a\r\nB\x0b"
         "c\xe2\x80\xa8",
         {1, 1},
         {1, 1}},
        {"two lines swapped", "1\n2\n3\n", "1\n3\n2\n", {0, 0}, {1, 1}},
        {"a line moved to the end", "1\n2\n3\n4\n", "2\n3\n4\n1\n", {0, 0}, {1, 1}},
    };
    for (const Case& c : cases) {
        const LinearCounts counts = counted(c.old_text, c.new_text);
        EXPECT_EQ(counts.floor, c.floor) << c.name;
        EXPECT_EQ(counts.script, c.script) << c.name;
    }
}

// On random texts the figures are those of an edit script (no fewer than a
// shortest one, which the alignment finds), and never below the floor.
TEST(LinearCounts, AreAnEditScriptsOnRandomTexts) {
    std::mt19937 rng(115);
    const auto text = [&](std::size_t lines, unsigned values) {
        std::vector<std::string> out;
        for (std::size_t k = 0; k < lines; ++k) out.push_back(std::to_string(rng() % values) + "\n");
        return out;
    };
    for (int trial = 0; trial < 500; ++trial) {
        // At most 12 values over up to 39 lines make repeated lines common; a single value makes
        // all lines equal, and either side may have no lines.
        const unsigned values = 1 + rng() % 12;
        const std::vector<std::string> a = text(rng() % 40, values), b = text(rng() % 40, values);
        std::string old_text, new_text;
        for (const std::string& line : a) old_text += line;
        for (const std::string& line : b) new_text += line;
        const LinearCounts counts = counted(old_text, new_text);
        ChangeCounts shortest;
        for (const Opcode& op : diff_opcodes({a.begin(), a.end()}, {b.begin(), b.end()})) {
            if (op.tag == OpTag::Equal) continue;
            // The ranges are half-open, and a side that an opcode leaves untouched has an empty
            // range and adds zero.
            shortest.deletions += op.i2 - op.i1;
            shortest.additions += op.j2 - op.j1;
        }
        SCOPED_TRACE(old_text + "/\n" + new_text);
        // Old lines plus additions must equal new lines plus deletions: 5 lines turned into 3 by
        // {1, 3} give 6 on both sides. Sums avoid an unsigned subtraction that could wrap. Since
        // the shortest script balances too, comparing additions alone below also bounds the
        // deletions.
        EXPECT_EQ(counts.script.additions + a.size(), counts.script.deletions + b.size());
        EXPECT_GE(counts.script.additions, shortest.additions);
        EXPECT_GE(shortest.additions, counts.floor.additions);
        EXPECT_GE(shortest.deletions, counts.floor.deletions);
        if (old_text != new_text) {
            EXPECT_GT(counts.script.additions + counts.script.deletions, 0u);
        }
    }
}

// A shuffle of 100,000 distinct lines: every line is found on the other side, yet
// nearly all moved.
TEST(LinearCounts, ShuffledLinesAreCountedAsMoved) {
    std::vector<std::string> lines;
    for (int n = 0; n < 100000; ++n) lines.push_back("line " + std::to_string(n) + "\n");
    std::string old_text;
    for (const std::string& line : lines) old_text += line;
    std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
    std::string new_text;
    for (const std::string& line : lines) new_text += line;
    const LinearCounts counts = counted(old_text, new_text);
    EXPECT_EQ(counts.floor, ChangeCounts{});
    EXPECT_EQ(counts.script.additions, counts.script.deletions);
    // The longest run of lines still in order in a random shuffle is about twice the square root
    // of the count, some 630 here, so roughly 99,370 lines move and the bound leaves room for
    // other shuffles.
    EXPECT_GT(counts.script.additions, 99000u);
}

// The table holds one slot per distinct line: a million copies of a few lines fit
// in a kilobyte, where a thousand distinct lines do not.
TEST(LinearCounts, MemoryFollowsTheDistinctLines) {
    const std::string many = repeated("x\ny\n", 500000);
    const std::optional<LinearCounts> few = linear_change_counts(many, "z\n" + many, 1024);
    ASSERT_TRUE(few.has_value());
    EXPECT_EQ(few->script, (ChangeCounts{1, 0}));
    std::string distinct;
    for (int n = 0; n < 1000; ++n) distinct += std::to_string(n) + "\n";
    // With an empty new text, the thousand distinct lines of the old one alone exceed the limit;
    // 64 KiB leaves about 65 bytes for each.
    EXPECT_FALSE(linear_change_counts(distinct, "", 1024).has_value());
    EXPECT_TRUE(linear_change_counts(distinct, "", 64 * 1024).has_value());
}

TEST(LinearCounts, TheUsersInterruptEndsTheCount) {
    const std::string text = repeated("a\n", 1000000);
    common::request_interrupt();
    bool interrupted = false;
    try {
        linear_change_counts(text, "b\n" + text, kAnyBytes);
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    // Cleared before the expectation and whether or not the count threw UserInterrupt, so the
    // request does not reach a later test in the same process.
    common::clear_interrupt();
    EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace vantu::ui
