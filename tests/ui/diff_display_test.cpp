/*
 * Checks diffs against expected rows written out by hand, from plain unified diffs up to coloured
 * previews and git output. Styled results pass through tokens(), which turns colour escapes into
 * marks such as <G>, and rendered_lines(), which splits them into rows that numbered(), added(),
 * removed() and bar() can spell out. A random test compares create_unified_diff with
 * whole_text_diff, a plainer route to the same lines. Tests on big inputs hold the size limit, the
 * figures in the title and the interrupt, which the test that requests it also clears.
 */
#include "ui/diff_display.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/myers_diff.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {
namespace {

using Lines = std::vector<std::string>;

// Colour escapes written as short tokens so expected lines stay readable.
std::string tokens(std::string text) {
    const Colors& c = Colors::get();
    // Replacements run in the order listed, with the combined cyan and bold style ahead of its two
    // parts. If two styles had the same escape, the earlier token would stand for both.
    const std::pair<std::string, const char*> names[] = {{c.CYAN.with(c.BOLD).sgr(), "<C><B>"},
                                                         {c.GREEN.sgr(), "<G>"},
                                                         {c.RED.sgr(), "<R>"},
                                                         {c.CYAN.sgr(), "<C>"},
                                                         {c.DIM.sgr(), "<D>"},
                                                         {c.BOLD.sgr(), "<B>"},
                                                         {"\x1b[0m", "<0>"}};
    for (const auto& [value, token] : names) text = common::replace_all(text, value, token);
    return text;
}
// A styled block as the terminal gets it, in tokens.
std::string tokens(const Line& text) { return tokens(common::encode_styled(text)); }

// A text that ends in a line break gives one more, empty entry at the end, which is why some
// expected lists below close with "".
Lines rendered_lines(const Line& block) { return common::split_lines_lf(tokens(block)); }
Lines rendered_lines(const std::string& block) { return common::split_lines_lf(tokens(block)); }

// Built from 60 ASCII dashes and then replaced, because the box character takes several bytes in
// UTF-8 and the fill constructor of std::string repeats a single char.
const std::string kRule = "<D>" + common::replace_all(std::string(60, '-'), "-", "─") + "<0>";

// A context row: the number right-aligned in four columns, a space, the dim bar, a space and the
// text. For example 9 becomes "   9", while 10000 keeps its five digits and pushes the bar to the
// right.
std::string numbered(long long n, const std::string& text) {
    std::string number = std::to_string(n);
    // The size check also keeps the unsigned subtraction from wrapping for numbers of five digits
    // or more.
    if (number.size() < 4) number.insert(0, 4 - number.size(), ' ');
    return "<D>" + number + "<0> <D>│<0> " + text;
}
// Five blanks stand for the four number columns and the space before the bar, as changed rows
// carry no number. The sign sits right after the bar and shares the colour of the text.
std::string added(const std::string& text) { return "     <D>│<0><G>+" + text + "<0>"; }
std::string removed(const std::string& text) { return "     <D>│<0><R>-" + text + "<0>"; }

std::string numbered_text(int from, int to) {
    std::string s;
    for (int k = from; k <= to; ++k) s += "line " + std::to_string(k) + "\n";
    return s;
}

TEST(DiffColors, ComeFromThePalette) {
    const Colors& c = Colors::get();
    EXPECT_EQ(c.GREEN, palette().SUCCESS);
    EXPECT_EQ(c.RED, palette().ERROR);
    EXPECT_EQ(c.CYAN, palette().HIGHLIGHT);
    EXPECT_EQ(c.MAGENTA, palette().ACCENT);
    // Goes the whole way round: styling, encoding to escapes and stripping must leave just the two
    // letters.
    EXPECT_EQ(Colors::strip(common::encode_styled({c.GREEN("ok")})), "ok");
}

TEST(UnifiedDiff, SmallFilePairs) {
    struct Case {
        std::string name, old_text, new_text;
        int context;
        Lines expected;
    };
    const Case cases[] = {
        {"equal texts", "a\nb\n", "a\nb\n", 3, {}},
        {"one changed line",
         "a\nb\nc\n",
         "a\nB\nc\n",
         3,
         {"--- a/f", "+++ b/f", "@@ -1,3 +1,3 @@", " a\n", "-b\n", "+B\n", " c\n"}},
        {"final line break only", "x\n", "x", 3, {"--- a/f", "+++ b/f", "@@ -1 +1 @@", "-x\n", "+x"}},
        {"new body", "", "a\nb\nc\n", 3, {"--- a/f", "+++ b/f", "@@ -0,0 +1,3 @@", "+a\n", "+b\n", "+c\n"}},
        {"everything removed", "a\n", "", 3, {"--- a/f", "+++ b/f", "@@ -1 +0,0 @@", "-a\n"}},
        {"CR LF kept",
         "a\r\nb\r\n",
         "a\r\nc\r\n",
         3,
         {"--- a/f", "+++ b/f", "@@ -1,2 +1,2 @@", " a\r\n", "-b\r\n", "+c\r\n"}},
        {"other line breaks split",
         "a\vb\xe2\x80\xa8"
         "c",
         "a\vB\xe2\x80\xa8"
         "c",
         3,
         {"--- a/f", "+++ b/f", "@@ -1,3 +1,3 @@", " a\v", "-b\xe2\x80\xa8", "+B\xe2\x80\xa8", " c"}},
        {"replaced block: removals first",
         "a\nb\nc\nd\n",
         "a\nX\nY\nd\n",
         0,
         {"--- a/f", "+++ b/f", "@@ -2,2 +2,2 @@", "-b\n", "-c\n", "+X\n", "+Y\n"}},
        {"no context: a hunk per change",
         "a\nb\nc\n",
         "A\nb\nC\n",
         0,
         {"--- a/f", "+++ b/f", "@@ -1 +1 @@", "-a\n", "+A\n", "@@ -3 +3 @@", "-c\n", "+C\n"}},
        {"pure insertion without context",
         "a\nb\n",
         "a\nnew\nb\n",
         0,
         {"--- a/f", "+++ b/f", "@@ -1,0 +2 @@", "+new\n"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(create_unified_diff(c.old_text, c.new_text, "f", c.context), c.expected) << c.name;

    // The path follows "a/" exactly as given, so an absolute one yields two slashes.
    EXPECT_EQ(create_unified_diff("a\n", "b\n", "/tmp/x")[0], "--- a//tmp/x");
}

// With three lines of context on each side, six equal lines are used up as three after the first
// change and three before the second, so the hunks join. A seventh line belongs to neither and
// splits them.
TEST(UnifiedDiff, SixEqualLinesShareAHunkSevenSplit) {
    auto hunk_headers = [](int gap) {
        std::string old_text = "first\n" + numbered_text(1, gap) + "last\n";
        std::string new_text = "FIRST\n" + numbered_text(1, gap) + "LAST\n";
        int headers = 0;
        // With position 0, rfind matches at the start of the line alone, so the comparison adds 1
        // for each hunk header.
        for (const auto& line : create_unified_diff(old_text, new_text, "f")) headers += line.rfind("@@", 0) == 0;
        return headers;
    };
    EXPECT_EQ(hunk_headers(6), 1);
    EXPECT_EQ(hunk_headers(7), 2);
}

TEST(UnifiedDiff, CountChanges) {
    struct Case {
        std::string name, old_text, new_text;
        // Additions first, then deletions.
        std::pair<int, int> expected;
    };
    // The sign in front of the content is what makes these lines look like headers: the added text
    // "++i;" stands in the diff as "+++i;", and the removed rule "---" as "----". Both lie inside
    // a hunk and so count as changes.
    const Case cases[] = {
        {"equal", "a\n", "a\n", {0, 0}},
        {"one replaced", "a\nb\n", "a\nc\n", {1, 1}},
        {"final line break", "x\n", "x", {1, 1}},
        // Content lines whose own text starts like a file header still count.
        {"removed Markdown rule", "a\n---\nb\n", "a\nb\n", {0, 1}},
        {"added ++ line", "a\n", "a\n++i;\n", {1, 0}},
        {"added -- line", "a\n", "a\n--flag\n", {1, 0}},
        {"removed --- a/ line", "--- a/x\nkeep\n", "keep\n", {0, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_changes(create_unified_diff(c.old_text, c.new_text, "f")), c.expected) << c.name;
    // An empty diff is what equal texts produce, and it counts as no change on either side.
    EXPECT_EQ(count_changes({}), std::make_pair(0, 0));
    // Without hunk headers the lines are told apart by prefix alone.
    EXPECT_EQ(count_changes({"--- a/f", "+++ b/f", "+x", "-y", "-z"}), std::make_pair(1, 2));
}

TEST(FileDiff, RenderedBlocks) {
    struct Case {
        std::string name, old_text, new_text;
        bool header;
        Lines expected;
    };
    const Case cases[] = {
        {"worked example",
         "a\nb\nc\n",
         "a\nB\nc\n",
         true,
         {"<C>• Edited<0> f (<G>+1<0> <R>-1<0>)", kRule, "<D>@@ -1,3 +1,3 @@<0>", numbered(1, "a"), removed("b"),
          added("B"), numbered(3, "c"), kRule}},
        {"equal texts", "a\n", "a\n", true, {"<D>No changes<0>"}},
        {"no header",
         "a\nb\nc\n",
         "a\nB\nc\n",
         false,
         {"<D>@@ -1,3 +1,3 @@<0>", numbered(1, "a"), removed("b"), added("B"), numbered(3, "c")}},
        {"CR LF renders like LF",
         "a\r\nb\r\nc\r\n",
         "a\r\nB\r\nc\r\n",
         false,
         {"<D>@@ -1,3 +1,3 @@<0>", numbered(1, "a"), removed("b"), added("B"), numbered(3, "c")}},
        {"new body",
         "",
         "x\ny\n",
         true,
         {"<C>• Edited<0> f (<G>+2<0> <R>-0<0>)", kRule, "<D>@@ -0,0 +1,2 @@<0>", added("x"), added("y"), kRule}},
        // Header-like content lines are shown, counted and numbered.
        {"rule and ++ lines",
         "a\n---\nb\n",
         "a\nb\n++c\n",
         false,
         {"<D>@@ -1,3 +1,3 @@<0>", numbered(1, "a"), removed("---"), numbered(3, "b"), added("++c")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rendered_lines(render_file_diff(c.old_text, c.new_text, "f", 3, c.header)), c.expected) << c.name;
}

TEST(FileDiff, ControlsInTheTextsAndThePathShowInsteadOfActing) {
    // ESC shows as ^[, BEL as ^G and the two-byte control U+009B as ^[[, the longer form of the
    // same control. The literal is split before "6n" because a hex escape would otherwise take in
    // the 6 as another digit.
    const Lines lines = rendered_lines(render_file_diff("a\n",
                                                        "a\x1b]0;t\x07\xc2\x9b"
                                                        "6n\n",
                                                        "f\x1b[2J", 3, true));
    // Title, rule, hunk header, removed row, added row and closing rule, which puts the added row
    // at index 4.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "<C>• Edited<0> f^[[2J (<G>+1<0> <R>-1<0>)");
    EXPECT_EQ(lines[4], added("a^[]0;t^G^[[6n"));
    // A git diff in a command's output is what the model reads: it keeps its bytes.
    EXPECT_NE(format_git_diff("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\x1b]0;t\x07\n")
                  .find("+b\x1b]0;t\x07"),
              std::string::npos);
}

TEST(FileDiff, HunksAreNumberedByTheOldText) {
    std::string old_text = numbered_text(1, 60);
    std::string new_text =
        common::replace_all(common::replace_all(old_text, "line 12\n", "changed 12\n"), "line 42\n", "changed 42\n");
    Lines lines = rendered_lines(render_file_diff(old_text, new_text, "f", 3, false));
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "<D>@@ -9,7 +9,7 @@<0>");
    EXPECT_EQ(lines[1], numbered(9, "line 9"));
    EXPECT_EQ(lines[4], removed("line 12"));
    EXPECT_EQ(lines[5], added("changed 12"));
    EXPECT_EQ(lines[6], numbered(13, "line 13"));
    EXPECT_EQ(lines[9], "<D>@@ -39,7 +39,7 @@<0>");
    EXPECT_EQ(lines[10], numbered(39, "line 39"));
    EXPECT_EQ(lines[17], numbered(45, "line 45"));
}

TEST(FileDiff, FiveDigitNumbersShiftTheBar) {
    std::string old_text = numbered_text(1, 10001);
    std::string new_text = common::replace_all(old_text, "line 10001\n", "last\n");
    Lines lines = rendered_lines(render_file_diff(old_text, new_text, "f", 3, false));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "<D>9998<0> <D>│<0> line 9998");
    EXPECT_EQ(lines[2], "<D>9999<0> <D>│<0> line 9999");
    EXPECT_EQ(lines[3], "<D>10000<0> <D>│<0> line 10000");
}

TEST(FileDiff, FormatDiffLine) {
    struct Case {
        std::string name, line;
        std::optional<long long> num;
        int width;
        std::string expected;
    };
    // The number matters just for context lines: the hunk header and the added line are given one
    // and show none. A blank gutter is the width plus one space, so width 6 leaves seven blanks
    // before the bar. The line's CR LF is dropped, and a line without a sign is set out as
    // context.
    const Case cases[] = {
        {"hunk header ignores number", "@@ -1 +1 @@", 5, 4, "<D>@@ -1 +1 @@<0>"},
        {"file headers are hidden", "--- a/f", std::nullopt, 4, ""},
        {"added never numbered", "+x\n", 7, 4, added("x")},
        {"unsigned line is unchanged text", "plain", 2, 4, "<D>   2<0> <D>│<0> plain"},
        {"no number, wider gutter", " ctx\r\n", std::nullopt, 6, "       <D>│<0> ctx"},
        {"empty line", "", std::nullopt, 4, "     <D>│<0> "},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(format_diff_line(c.line, c.num, c.width)), c.expected) << c.name;
}

TEST(FileDiff, MultipleFiles) {
    EXPECT_EQ(tokens(render_multiple_file_diffs({})), "<D>No files changed<0>");
    std::vector<FileChange> two = {{"a.txt", "1\n", "2\n"}, {"b.txt", "x\n", "x\ny\nz\n"}};
    const std::string out = tokens(render_multiple_file_diffs(two));
    // The totals are summed over the files: a.txt adds and removes one line, b.txt adds two, which
    // makes +3 -1. Each block is the one render_file_diff draws for that file alone, set apart by
    // an empty line.
    EXPECT_EQ(out, "\n<B>Edited 2 files<0> (<G>+3<0> <R>-1<0>)\n\n" + tokens(render_file_diff("1\n", "2\n", "a.txt")) +
                       "\n\n" + tokens(render_file_diff("x\n", "x\ny\nz\n", "b.txt")) + "\n");
    // A file whose texts are equal is still counted in the title, here in the singular.
    EXPECT_THAT(tokens(render_multiple_file_diffs({{"same", "q\n", "q\n"}})),
                testing::StartsWith("\n<B>Edited 1 file<0> (<G>+0<0> <R>-0<0>)\n\n<D>No changes<0>"));
}

// The unified diff as a plain alignment of the whole texts' lines gives it: the
// shared head and tail set aside first must change nothing in it.
std::vector<std::string> whole_text_diff(std::string_view a_text, std::string_view b_text, int context) {
    // Keeps the line breaks in the views, so lines that differ only in their ending compare as
    // different, and the output can copy them unchanged.
    const std::vector<std::string_view> a = common::split_lines_all_views(a_text, true);
    const std::vector<std::string_view> b = common::split_lines_all_views(b_text, true);
    // Turns a zero-based half-open range into the header's form: (8, 15) gives "9,7", (1, 2) gives
    // "2", and the empty (1, 1) gives "1,0". An empty range isn't shifted by one, since its start
    // already equals the number of the line before it.
    const auto range = [](std::size_t start, std::size_t stop) {
        if (stop - start == 1) return std::to_string(start + 1);
        return std::to_string(stop == start ? start : start + 1) + "," + std::to_string(stop - start);
    };
    std::vector<std::string> out;
    for (const auto& hunk : group_opcodes(diff_opcodes(a, b), static_cast<std::size_t>(context))) {
        // The file headers come with the first hunk, so a diff without hunks stays an empty list.
        if (out.empty()) out = {"--- a/f", "+++ b/f"};
        out.push_back("@@ -" + range(hunk.front().i1, hunk.back().i2) + " +" + range(hunk.front().j1, hunk.back().j2) +
                      " @@");
        for (const Opcode& op : hunk) {
            // For a replaced block the whole old range goes out before the new one, which puts
            // removals first. An equal range is written from the old text alone, as the new text
            // holds the same lines.
            for (std::size_t i = op.i1; i < op.i2; ++i)
                out.push_back((op.tag == OpTag::Equal ? " " : "-") + std::string(a[i]));
            if (op.tag == OpTag::Equal) continue;
            for (std::size_t j = op.j1; j < op.j2; ++j) out.push_back("+" + std::string(b[j]));
        }
    }
    return out;
}

TEST(UnifiedDiff, SharedHeadAndTailChangeNothing) {
    // A fixed seed repeats the same draws on each run, so a failing round can be reached again.
    std::mt19937 rng(56);
    // Every line break the diff splits at, CR LF and a lone CR next to each other,
    // and a last line without one.
    const char* ends[] = {"\n",   "\n",   "\r\n",     "\r",           "\x0b",         "\x0c", "\x1c",
                          "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", ""};
    // The odd bytes are halves of multi-byte line breaks. With the empty ending between them,
    // "\xe2\x80" and "\xa8" join into U+2028, and "\xc2" and "\x85" into U+0085. The point where
    // head and middle meet can thus fall inside a line break, where a comparison by bytes and one
    // by lines could part ways.
    const char* words[] = {"a", "b", "x", "", "\xe2\x80", "\xa8", "\xc2", "\x85"};
    const auto text = [&](int lines) {
        std::string t;
        // The moduli are the lengths of the two arrays and have to change with them.
        for (int k = 0; k < lines; ++k) t += std::string(words[rng() % 8]) + ends[rng() % 13];
        return t;
    };
    for (int n = 0; n < 4000; ++n) {
        const std::string head = text(static_cast<int>(rng() % 6)), tail = text(static_cast<int>(rng() % 6));
        const std::string a = head + text(static_cast<int>(rng() % 5)) + tail;
        // In about one round of five both texts are the same, which covers the empty diff.
        // Otherwise the two share head and tail and differ at most in the middle.
        const std::string b = rng() % 5 == 0 ? a : head + text(static_cast<int>(rng() % 5)) + tail;
        const int context = static_cast<int>(rng() % 4);
        // PrintToString escapes the control bytes, so a failing pair can be read and copied from
        // the message.
        ASSERT_EQ(create_unified_diff(a, b, "f", context), whole_text_diff(a, b, context))
            << testing::PrintToString(a) << " / " << testing::PrintToString(b) << " context " << context;
    }
}

// Past the budget the preview is its title, counted over the lines outside the
// shared head and tail, and one dim line; up to it, the whole block.
TEST(FileDiff, PreviewOverTheBudgetIsTheTitleAndOneDimLine) {
    const std::string shared_head = numbered_text(1, 20), shared_tail = "end\n";
    const auto changed = [](int count, const std::string& word) {
        std::string text;
        for (int k = 0; k < count; ++k) text += word + " " + std::to_string(k) + "\n";
        return text;
    };
    struct Case {
        std::string name, old_text, new_text;
        bool header;
        Lines expected;
    };
    // The removed and added lines together come to 120,000, 110,000 and 100,001, the last just one
    // past what is still drawn. In the second case the 21 shared lines appear in neither figure.
    // Without the header there is no title, so the dim line stands alone.
    const Case cases[] = {
        {"every line changed",
         changed(60000, "old"),
         changed(60000, "new"),
         true,
         {"<C>• Edited<0> f (<G>+60000<0> <R>-60000<0>)", "<D>diff too large to show<0>"}},
        {"shared ends are not counted",
         shared_head + changed(70000, "old") + shared_tail,
         shared_head + changed(40000, "new") + shared_tail,
         true,
         {"<C>• Edited<0> f (<G>+40000<0> <R>-70000<0>)", "<D>diff too large to show<0>"}},
        {"without the header", changed(100001, "old"), "", false, {"<D>diff too large to show<0>"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rendered_lines(render_file_diff(c.old_text, c.new_text, "f", 3, c.header)), c.expected) << c.name;

    // At the budget the diff is drawn whole: title, rule, one hunk, 100,000 lines, rule.
    const Lines whole = rendered_lines(render_file_diff(shared_head + changed(50000, "old") + shared_tail,
                                                        shared_head + changed(50000, "new") + shared_tail, "f"));
    // Two rows of title and rule, the hunk header, three context rows, the changes, the one
    // context row "end" and the closing rule.
    ASSERT_EQ(whole.size(), 2u + 1u + 3u + 100000u + 1u + 1u);
    EXPECT_EQ(whole[0], "<C>• Edited<0> f (<G>+50000<0> <R>-50000<0>)");
    EXPECT_EQ(whole[2], "<D>@@ -18,50004 +18,50004 @@<0>");
    EXPECT_EQ(whole[3], numbered(18, "line 18"));
    EXPECT_EQ(whole[6], removed("old 0"));
    // Removed rows fill 6 to 50005, so the added ones begin at 50006 and "end" follows at 100006.
    // Its number is 20 + 50,000 + 1 in the old text.
    EXPECT_EQ(whole[50006], added("new 0"));
    EXPECT_EQ(whole[100006], numbered(50021, "end"));
}

// The budget is the diff's own size, not the span between its first and last
// change: a few changes far apart in a large file are drawn, and counted as the
// lines they add and remove.
TEST(FileDiff, PreviewOfChangesFarApartIsDrawnAndCountedByTheirLines) {
    // From the first to the last change there are 50,001 lines on each side, 100,002 together,
    // which would pass the limit if the span were what counts. The diff itself adds two lines and
    // removes two.
    const Lines ends_changed =
        rendered_lines(render_file_diff(numbered_text(1, 50001), "first\n" + numbered_text(2, 50000) + "last\n", "f"));
    EXPECT_EQ(ends_changed,
              Lines({"<C>• Edited<0> f (<G>+2<0> <R>-2<0>)", kRule, "<D>@@ -1,4 +1,4 @@<0>", removed("line 1"),
                     added("first"), numbered(2, "line 2"), numbered(3, "line 3"), numbered(4, "line 4"),
                     "<D>@@ -49998,4 +49998,4 @@<0>", numbered(49998, "line 49998"), numbered(49999, "line 49999"),
                     numbered(50000, "line 50000"), removed("line 50001"), added("last"), kRule}));

    // Every tenth line of 60,000 changed: 6,000 hunks, each a removed and an added line.
    std::string old_text, new_text;
    // Nine equal lines lie between two changes, more than the six that would join their hunks, so
    // each change gets a hunk of its own.
    for (int k = 1; k <= 60000; ++k) {
        old_text += "line " + std::to_string(k) + "\n";
        new_text += (k % 10 == 0 ? "changed " : "line ") + std::to_string(k) + "\n";
    }
    const Lines tenth = rendered_lines(render_file_diff(old_text, new_text, "f"));
    ASSERT_GE(tenth.size(), 2u);
    EXPECT_EQ(tenth[0], "<C>• Edited<0> f (<G>+6000<0> <R>-6000<0>)");
    const auto count = [&](const std::string& prefix) {
        return std::count_if(tenth.begin(), tenth.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    };
    EXPECT_EQ(count("<D>@@ "), 6000);
    // Cuts the closing "<0>", three characters, so that an expected row becomes a prefix that
    // matches whatever number follows "line " or "changed ".
    const auto without_reset = [](std::string line) { return line.substr(0, line.size() - 3); };
    EXPECT_EQ(count(without_reset(removed("line "))), 6000);
    EXPECT_EQ(count(without_reset(added("changed "))), 6000);
    EXPECT_EQ(Lines(tenth.begin() + 2, tenth.begin() + 11),
              Lines({"<D>@@ -7,7 +7,7 @@<0>", numbered(7, "line 7"), numbered(8, "line 8"), numbered(9, "line 9"),
                     removed("line 10"), added("changed 10"), numbered(11, "line 11"), numbered(12, "line 12"),
                     numbered(13, "line 13")}));
    EXPECT_EQ(tenth.back(), kRule);
}

// Lines too many to align at their cost in memory: a million short lines with the
// first and the last changed are counted in one pass, not aligned, and a shuffle
// of 100,000 lines is counted as the lines it moved, never (+0 -0).
TEST(FileDiff, PreviewPastItsMemoryIsTheSummaryWithTrueFigures) {
    std::string letters;
    for (int n = 0; n < 1000000; ++n) letters += "a\n";
    // substr(4) drops the first two "a" lines, and a "b" line goes on at each end. The new text
    // again has a million lines and differs from the old in the first and the last.
    EXPECT_EQ(rendered_lines(render_file_diff(letters, "b\n" + letters.substr(4) + "b\n", "f")),
              Lines({"<C>• Edited<0> f (<G>+2<0> <R>-2<0>)", "<D>diff too large to show<0>"}));
    EXPECT_EQ(preview_change_counts(letters, "b\n" + letters.substr(4) + "b\n"), (ChangeCounts{2, 2}));

    std::vector<std::string> lines;
    for (int n = 0; n < 100000; ++n) lines.push_back("line " + std::to_string(n) + "\n");
    std::string old_text;
    for (const std::string& line : lines) old_text += line;
    // The order std::shuffle produces depends on the standard library, so no exact count is
    // written down. Both texts hold the same number of lines, hence the two figures must be equal,
    // and the title has to show the same ones.
    std::shuffle(lines.begin(), lines.end(), std::mt19937(100000));
    std::string new_text;
    for (const std::string& line : lines) new_text += line;
    const ChangeCounts moved = preview_change_counts(old_text, new_text);
    EXPECT_EQ(moved.additions, moved.deletions);
    EXPECT_GT(moved.additions, 0u);
    const std::string figures = std::to_string(moved.additions);
    EXPECT_EQ(
        rendered_lines(render_file_diff(old_text, new_text, "f")),
        Lines({"<C>• Edited<0> f (<G>+" + figures + "<0> <R>-" + figures + "<0>)", "<D>diff too large to show<0>"}));
}

// The user's interrupt ends a preview whose alignment would take seconds.
TEST(FileDiff, TheUsersInterruptEndsThePreview) {
    std::mt19937 rng(100000);
    std::string old_text, new_text;
    // With 40 possible values each line has a great many equal partners on the other side, which
    // makes the alignment long. At 50,000 lines a side the changes can't exceed 100,000, so the
    // size limit doesn't cut the work short.
    for (int k = 0; k < 50000; ++k) {
        old_text += std::to_string(rng() % 40) + "\n";
        new_text += std::to_string(rng() % 40) + "\n";
    }
    // Requested before the call, so the preview meets it while working and the test needs neither
    // a second thread nor any timing.
    common::request_interrupt();
    bool interrupted = false;
    try {
        render_file_diff(old_text, new_text, "f");
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    // Withdrawn here so that the request can't end a later test in the same process.
    common::clear_interrupt();
    EXPECT_TRUE(interrupted);
}

TEST(EditPreview, PrintsTheBlockAndTheSummaryLine) {
    testing::internal::CaptureStdout();
    show_edit_preview("src/app.c", "", "a\nb\nc\n");
    // Equal texts still get a summary line, with both figures at zero.
    show_edit_summary("src/app.c", "same\n", "same\n");
    std::string out = tokens(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, tokens(render_file_diff("", "a\nb\nc\n", "src/app.c")) + "\n" +
                       "<C>✓ Edited<0> src/app.c (<G>+0<0> <R>-0<0>)\n");
    // The comparison above takes its expected block from render_file_diff itself; this one fixes
    // the figures in the title independently.
    EXPECT_THAT(out, testing::HasSubstr("(<G>+3<0> <R>-0<0>)"));

    // A block of many lines is printed in pieces that join to the same block.
    const std::string old_text = numbered_text(1, 3000);
    // Changes each line whose number ends in 0, 300 of the 3,000, far enough apart for a hunk
    // each.
    const std::string new_text = common::replace_all(old_text, "0\n", "0 changed\n");
    testing::internal::CaptureStdout();
    show_edit_preview("f", old_text, new_text);
    // Compares the raw bytes instead of tokens, so an escape cut or repeated where two pieces meet
    // would show.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              common::encode_styled(render_file_diff(old_text, new_text, "f")) + "\n");
}

TEST(GitDiff, Recognition) {
    auto lines_then = [](int filler, const std::string& line) {
        std::string s;
        for (int k = 0; k < filler; ++k) s += "text\n";
        return s + line + "\n";
    };
    struct Case {
        std::string name, text;
        bool expected;
    };
    // A marker counts on the first ten lines and no later. The old-side header is recognised
    // without an "a/" in its path, while a bare "---" is taken for Markdown.
    const Case cases[] = {
        {"empty", "", false},
        {"diff --git first", "diff --git a/x b/x\n", true},
        {"hunk header on line 10", lines_then(9, "@@ -1 +1 @@"), true},
        {"hunk header on line 11", lines_then(10, "@@ -1 +1 @@"), false},
        {"old side naming data/old", "--- data/old\n", true},
        {"Markdown rule", "# Title\n---\ntext\n", false},
        {"new side", "+++ b/x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_git_diff(c.text), c.expected) << c.name;
}

// One edited and one new file, ending in a line break; the tests below depend on both.
const std::string kTwoFiles =
    "diff --git a/one.txt b/one.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/one.txt\n"
    "+++ b/one.txt\n"
    "@@ -1,2 +1,2 @@\n"
    " keep\n"
    "-old\n"
    "+new\n"
    "diff --git a/two.txt b/two.txt\n"
    "new file mode 100644\n"
    "--- /dev/null\n"
    "+++ b/two.txt\n"
    "@@ -0,0 +1 @@\n"
    "+hello\n";

// Takes the line with its sign, unlike added() and removed(). Without a colour the reset is left
// out too, as context lines in git output are plain text behind a blank gutter.
std::string bar(const std::string& colour, const std::string& line) {
    return "     <D>│<0>" + colour + line + (colour.empty() ? "" : "<0>");
}

TEST(GitDiff, Colouring) {
    const std::string header1 = "<C><B>• one.txt<0>", header2 = "<C><B>• two.txt<0>";
    struct Case {
        std::string name, raw;
        Lines expected;
    };
    // The index, mode and file header lines leave no row of their own. The empty row between two
    // files goes with the second file's header: the deleted file gets no header, and its hunk
    // follows the previous one directly. The "" that ends the first list comes from the input's
    // final line break.
    const Case cases[] = {
        {"two files",
         kTwoFiles,
         {header1, kRule, "<D>@@ -1,2 +1,2 @@<0>", bar("", " keep"), bar("<R>", "-old"), bar("<G>", "+new"), "",
          header2, kRule, "<D>@@ -0,0 +1 @@<0>", bar("<G>", "+hello"), ""}},
        {"deleted file gets no header",
         "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"
         "diff --git a/gone b/gone\ndeleted file mode 100644\n--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye",
         {"<C><B>• x<0>", kRule, "<D>@@ -1 +1 @@<0>", bar("<R>", "-a"), bar("<G>", "+b"), "<D>@@ -1 +0,0 @@<0>",
          bar("<R>", "-bye")}},
        // A removed "-- a/..." line and an added "++ b/..." line are content, not headers.
        {"header-like content lines",
         "diff --git a/m.md b/m.md\n--- a/m.md\n+++ b/m.md\n@@ -1,2 +1,2 @@\n--- a/rule\n+++ b/other\n keep",
         {"<C><B>• m.md<0>", kRule, "<D>@@ -1,2 +1,2 @@<0>", bar("<R>", "--- a/rule"), bar("<G>", "+++ b/other"),
          bar("", " keep")}},
        {"note before the first section is dropped, omission kept",
         "[output truncated]\ndiff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,9 +1,9 @@\n a\n... 40 lines omitted ...\n+z",
         {"<C><B>• x<0>", kRule, "<D>@@ -1,9 +1,9 @@<0>", bar("", " a"), "... 40 lines omitted ...", bar("<G>", "+z")}},
    };
    for (const Case& c : cases) EXPECT_EQ(rendered_lines(format_git_diff(c.raw)), c.expected) << c.name;

    // Input of nothing but white space is reported as no changes, while a lone file header without
    // a hunk comes back as it was.
    EXPECT_EQ(tokens(format_git_diff(" \n\t")), "<D>No changes<0>");
    EXPECT_EQ(format_git_diff("--- a/only"), "--- a/only");
    // The output ends in a line break just when the input does, tried here by cutting the last
    // byte.
    std::string no_final_break = kTwoFiles.substr(0, kTwoFiles.size() - 1);
    EXPECT_NE(format_git_diff(no_final_break).back(), '\n');
    EXPECT_EQ(format_git_diff(kTwoFiles).back(), '\n');
}

TEST(GitDiff, SectionsPerFile) {
    // The text before the first "diff --git" line and the deleted file yield no section, which
    // leaves two.
    auto sections = parse_git_diff("preamble\n" + kTwoFiles +
                                   "diff --git a/gone b/gone\n--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].path, "one.txt");
    EXPECT_EQ(sections[0].lines, (Lines{"index 1111111..2222222 100644", "@@ -1,2 +1,2 @@", " keep", "-old", "+new"}));
    EXPECT_EQ(sections[1].path, "two.txt");
    // The old side "/dev/null" stays among the lines, unlike the "--- a/one.txt" of the first
    // section, and marks the file as new.
    EXPECT_EQ(sections[1].lines, (Lines{"new file mode 100644", "--- /dev/null", "@@ -0,0 +1 @@", "+hello"}));

    auto content = parse_git_diff("diff --git a/m b/m\n--- a/m\n+++ b/m\n@@ -1 +1 @@\n--- a/r\n+++ b/s\n");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].path, "m");
    // After the hunk header the same prefixes are content and stay. The last entry is the empty
    // rest after the text's final line break.
    EXPECT_EQ(content[0].lines, (Lines{"@@ -1 +1 @@", "--- a/r", "+++ b/s", ""}));
}

}  // namespace
}  // namespace vantu::ui
