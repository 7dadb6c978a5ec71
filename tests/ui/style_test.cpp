// Placing a line in a fixed number of columns: the blanks go where the
// justification puts them, and a line too long is cropped whatever it says, by
// the columns the terminal shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/drawn_columns.hpp"
#include "fakes/peak_memory.hpp"
#include "ui/graphemes.hpp"
#include "ui/style.hpp"

namespace vantu::ui {
namespace {

TEST(AlignLine, BlanksGoWhereTheJustificationPutsThem) {
    const struct {
        Justify justify;
        const char* text;
        int width;
        const char* expected;
    } cases[] = {
        {Justify::Left, "ab", 5, "ab   "},       {Justify::Right, "ab", 5, "   ab"},
        {Justify::Center, "ab", 5, " ab  "},     {Justify::Center, "ab", 6, "  ab  "},
        {Justify::Right, "héllo", 7, "  héllo"}, {Justify::Center, "abcdef", 4, "abcd"},
        {Justify::Right, "abcdef", 4, "abcd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::encode_styled(align_line(Line{Span{c.text, {}}}, c.width, c.justify), false), c.expected)
            << c.text << " in " << c.width;
    }
}

TEST(AlignLine, PaddingTakesTheGivenStyleAndTheTextKeepsItsOwn) {
    const Style bold = parse_style("bold");
    const Style dim = parse_style("dim");
    const Line aligned = align_line(Line{Span{"x", bold}}, 3, Justify::Center, dim);
    ASSERT_EQ(aligned.size(), 3u);
    EXPECT_EQ(aligned[0].text, " ");
    EXPECT_EQ(aligned[0].style, dim);
    EXPECT_EQ(aligned[1].text, "x");
    EXPECT_EQ(aligned[1].style, bold);
    EXPECT_EQ(aligned[2].style, dim);
}

// A crop keeps the longest start of the line whose visible form fits: an escape
// counts the columns it is shown in and is kept whole or left out.
TEST(CropLine, KeepsWhatFitsAsTheTerminalShowsIt) {
    const Style red = parse_style("red");
    const std::string lone_csi(1, '\x9b');  // a byte of text not yet decoded
    struct Case {
        const char* name;
        Line line;
        int width;
        std::string kept;
    };
    const Case cases[] = {
        {"colour sequence cut after its ESC", Line{Span{"ab\x1b[31mcd", {}}}, 4, "ab\x1b"},
        {"ESC left out when its form does not fit", Line{Span{"ab\x1b[31mcd", {}}}, 3, "ab"},
        {"the sequence's text after it", Line{Span{"ab\x1b[31mcd", {}}}, 9, "ab\x1b[31mc"},
        {"all of it", Line{Span{"ab\x1b[31mcd", {}}}, 10, "ab\x1b[31mcd"},
        {"C1 as U+009B takes three", Line{Span{"a\u009b2J", {}}}, 3, "a"},
        {"C1 as U+009B whole", Line{Span{"a\u009b2J", {}}}, 4, "a\u009b"},
        {"C1 as a lone byte", Line{Span{"a" + lone_csi + "6n", {}}}, 4, "a" + lone_csi},
        {"DEL", Line{Span{"\x7fz", {}}}, 1, ""},
        {"carriage return", Line{Span{"ab\rcd", {}}}, 3, "ab"},
        {"wide characters", Line{Span{"\u4e2d\u6587", {}}}, 3, "\u4e2d"},
        {"combining mark stays with its letter", Line{Span{"e\u0301xy", {}}}, 2, "e\u0301x"},
        {"spans: the escape in a span of its own", Line{Span{"ab", {}}, Span{"\x1b[31m", red}, Span{"cd", {}}}, 5,
         "ab\x1b["},
        {"spans: a style takes no column", Line{Span{"ab", red}, Span{"cd", {}}}, 3, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Line cropped = crop_line(c.line, c.width);
        EXPECT_EQ(plain_text(cropped), c.kept);
        EXPECT_LE(line_width(cropped), c.width);
        EXPECT_LE(fakes::drawn_columns(common::encode_styled(cropped)), c.width);
        EXPECT_EQ(line_width(cropped), fakes::drawn_columns(common::encode_styled(cropped)));
        // Nothing more fits: the next character would pass the width.
        const std::string whole = plain_text(c.line);
        if (c.kept.size() < whole.size()) {
            EXPECT_GT(line_width(cropped) + common::shown_char_at(whole, c.kept.size()).width, c.width);
        }
    }
}

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // eight columns

// Characters shown together are cut together, and the last column is never
// followed by a character of no width (libvterm starts the next row with it).
TEST(CropLine, KeepsClustersWholeAndEndsTheRowAtItsLastColumn) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::string kept;
    };
    const std::string accented = "e\u0301";
    const Case cases[] = {
        {"accents before the last column", accented + accented + accented, 3, accented + accented},
        {"an accented letter in the last column goes", "a" + accented, 2, "a"},
        {"an accented letter before a plain one", "a" + accented + "b", 3, "a" + accented + "b"},
        {"a joined family does not fit", "x" + kFamily, 5, "x"},
        {"a joined family just fits", "ab" + kFamily + "c", 10, "ab" + kFamily},
        {"a variation selector stays with its heart", "a\u2764\uFE0Fb", 2, "a"},
        {"the heart with its selector", "a\u2764\uFE0Fbc", 3, "a\u2764\uFE0Fb"},
        {"a zero-width space after the last column", "ab\u200Bc", 2, "ab"},
        {"a zero-width space inside", "a\u200Bb", 2, "a\u200Bb"},
        {"a lone mark at the start", "\u0301ab", 1, "\u0301a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Line cropped = crop_line(Line{Span{c.text, {}}}, c.width);
        EXPECT_EQ(plain_text(cropped), c.kept);
        EXPECT_LE(line_width(cropped), c.width);
    }
}

// Folded and wrapped at any width, a text of accents, joined emoji and selectors
// loses nothing and no row passes the width. No row starts with a character of
// no width, each staying with the character it belongs to, unless the cluster
// was wider than the whole row (the family takes eight columns) and was cut.
TEST(FoldLine, RowsBreakBetweenClustersAtEveryWidth) {
    const std::string text = "cafe\u0301 " + kFamily + " na\u0308ive e\u0301e\u0301e\u0301 \u2764\uFE0F" + kFamily +
                             "o\u0302\u0323k \u4e2d\u6587";
    for (int width = 2; width <= 24; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const Lines folded = fold_line(Line{Span{text, {}}}, width);
        std::string joined;
        for (const Line& row : folded) {
            const std::string shown = plain_text(row);
            joined += shown;
            ASSERT_FALSE(shown.empty());
            EXPECT_LE(line_width(row), width) << shown;
            if (width >= 8) {
                EXPECT_NE(common::shown_char_at(shown, 0).width, 0) << shown;
            }
        }
        // A family cut by character leaves out the joiners at its cuts.
        if (width >= 8) {
            EXPECT_EQ(joined, text);
        } else {
            EXPECT_EQ(common::replace_all(joined, "\u200D", ""), common::replace_all(text, "\u200D", ""));
        }
        for (const Line& row : wrap_line(Line{Span{text, {}}}, width)) {
            const std::string shown = plain_text(row);
            EXPECT_LE(line_width(row), width) << shown;
            if (!shown.empty() && width >= 8) {
                EXPECT_NE(common::shown_char_at(shown, 0).width, 0) << shown;
            }
        }
    }
}

// A cluster wider than the row, as a hundred Hangul leading jamo or sixty joined
// emoji make, is cut by character into rows of the width, a joiner at a cut left
// out; a wide character in a row of one column shows as a mark.
TEST(FoldLine, AClusterWiderThanTheRowIsCutByCharacter) {
    std::string jamo, emoji;
    for (int i = 0; i < 100; ++i) jamo += "\u1100";
    for (int i = 0; i < 60; ++i) emoji += (i ? "\u200D" : "") + std::string("\U0001F468");
    // The emoji without the joiners after the given ones.
    const auto without_joiners_at = [](const std::string& text, const std::vector<int>& after) {
        std::string out;
        int seen = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t length = common::shown_char_at(text, at).length;
            const std::string piece = text.substr(at, length);
            if (piece != "\u200D" || std::find(after.begin(), after.end(), seen) == after.end()) out += piece;
            if (piece != "\u200D") ++seen;
            at += length;
        }
        return out;
    };
    ASSERT_EQ(cluster_at(jamo, 0).width, 200);
    ASSERT_EQ(cluster_at(emoji, 0).width, 120);
    for (const std::string& text : {jamo, emoji}) {
        for (const Lines& rows : {fold_line(Line{Span{text, {}}}, 40), wrap_line(Line{Span{text, {}}}, 40)}) {
            std::string joined;
            for (const Line& row : rows) {
                EXPECT_EQ(line_width(row), 40) << plain_text(row);
                joined += plain_text(row);
            }
            EXPECT_EQ(joined, text == jamo ? jamo : without_joiners_at(emoji, {20, 40}));
            EXPECT_EQ(rows.size(), text == jamo ? 5u : 3u);
        }
    }
    const Lines marks = fold_line(Line{Span{"\u4e2d\u6587", {}}}, 1);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(plain_text(marks[0]), "?");
    EXPECT_EQ(plain_text(marks[1]), "?");
}

// Each row as its spans, "[b]" before bold text and "[]" before plain, then "|".
std::string described(const Lines& rows) {
    const Style bold = parse_style("bold");
    std::string out;
    for (const Line& row : rows) {
        for (const Span& span : row) out += (span.style == bold ? "[b]" : "[]") + span.text;
        out += "|";
    }
    return out;
}

// Wrapped at blanks and folded: blanks kept at the start of the text and of each
// of its lines, dropped at a wrap; neighbours of one style read as one word;
// widths below one taken as one; a first row of its own width; tabs and controls
// in their shown forms; words and clusters wider than the row cut.
TEST(WrapLine, RowsOfTrickyLines) {
    const Style b = parse_style("bold");
    const struct {
        Line line;
        int first_width;
        int width;
        std::string wrapped;
        std::string folded;
    } cases[] = {
        {Line{Span{"the quick brown fox", {}}}, 10, 10, "[]the quick|[]brown fox|", "[]the quick |[]brown fox|"},
        {Line{Span{"   ab cd ef", {}}}, 4, 4, "|[]ab|[]cd|[]ef|", "[]   a|[]b cd|[] ef|"},
        {Line{Span{"a\n\nb   \n  c  d", {}}}, 3, 3, "[]a||[]b||[]  c|[]d|", "[]a\n\nb |[]  \n |[] c |[] d|"},
        {Line{Span{"aaa bbb ccc ddd", {}}}, 3, 7, "[]aaa|[]bbb ccc|[]ddd|", "[]aaa bbb|[] ccc dd|[]d|"},
        {Line{Span{"ab", {}}, Span{"cd", {}}}, 3, 3, "[]abc|[]d|", "[]abc|[]d|"},
        {Line{Span{"ab", {}}, Span{"cd", b}}, 3, 3, "[]ab|[b]cd|", "[]ab[b]c|[b]d|"},
        {Line{Span{"ab", {}}, Span{"", b}, Span{"cd", {}}}, 3, 3, "[]abc|[]d|", "[]abc|[]d|"},
        {Line{Span{"a\tb \x1b c", {}}}, 4, 4, "[]a|[]b ^[|[]c|", "[]a   |[] b ^|[][ c|"},
        {Line{Span{"abcdefghij k", {}}}, 4, 4, "[]abcd|[]efgh|[]ij k|", "[]abcd|[]efgh|[]ij k|"},
        {Line{Span{"ab ", {}}, Span{" ", b}, Span{"cd", {}}}, 3, 3, "[]ab |[]cd|", "[]ab |[b] []cd|"},
        {Line{Span{"ab cd", {}}}, 0, -2, "[]a|[]b|[]c|[]d|", "[]a|[]b|[] |[]c|[]d|"},
        {Line{Span{"", {}}}, 5, 5, "|", "|"},
        {Line{}, 5, 5, "|", "|"},
        {Line{Span{"x \xe1\x84\x80\xe1\x84\x80\xe1\x84\x80\xe1\x84\x80\xe1\x84\x80", {}}}, 4, 4,
         "[]x|[]\xe1\x84\x80\xe1\x84\x80|[]\xe1\x84\x80\xe1\x84\x80|[]\xe1\x84\x80|",
         "[]x \xe1\x84\x80|[]\xe1\x84\x80\xe1\x84\x80|[]\xe1\x84\x80\xe1\x84\x80|"},
        {Line{Span{"one two\nthree", b}, Span{" four five", {}}}, 5, 8, "[b]one|[b]two|[b]three|[]four|[]five|",
         "[b]one two\nt|[b]hree[] fou|[]r five|"},
        {Line{Span{"\xe4\xb8\xad\xe6\x96\x87 \xe4\xb8\xad", {}}}, 3, 3, "[]\xe4\xb8\xad|[]\xe6\x96\x87|[]\xe4\xb8\xad|",
         "[]\xe4\xb8\xad|[]\xe6\x96\x87 |[]\xe4\xb8\xad|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plain_text(c.line));
        EXPECT_EQ(described(wrap_line(c.line, c.first_width, c.width)), c.wrapped);
        EXPECT_EQ(described(fold_line(c.line, c.width)), c.folded);
    }
}

// The rows of one endless line hold a small multiple of it: nothing of the
// line is copied while it is cut, and each row keeps only the room its text takes.
TEST(WrapLine, RowsOfALongLineHoldASmallMultipleOfIt) {
    const std::size_t size = 6 * 1024 * 1024;
    std::string text;
    text.reserve(size + 9);
    while (text.size() < size) text += "abcdefgh ";
    const Line line{Span{text, {}}};
    for (const bool wrap : {true, false}) {
        const fakes::ChildRun run = fakes::run_measuring_memory(
            [&] { return std::to_string(wrap ? wrap_line(line, 40).size() : fold_line(line, 40).size()); });
        EXPECT_GT(std::stoul(run.text), size / 40);
        EXPECT_LT(run.peak_kib - run.start_kib, 30 * 1024 + 4 * size / 1024) << (wrap ? "wrapped" : "folded");
    }
}

// A line measures what the terminal draws for it, styles and all.
TEST(LineWidth, CountsTheColumnsDrawn) {
    const Style bold = parse_style("bold");
    const Line lines[] = {
        Line{Span{"ab\x1b[31mcd", {}}},
        Line{Span{"tool", bold}, Span{" \x1b]0;t\x07 ", {}}, Span{"\u4e2d", bold}},
        Line{Span{"x" + std::string(1, '\x9b') + "6n\u0085", {}}},
    };
    for (const Line& line : lines) {
        EXPECT_EQ(line_width(line), fakes::drawn_columns(common::encode_styled(line))) << plain_text(line);
        EXPECT_EQ(fakes::drawn_columns(common::encode_styled(pad_line(line, 30))), 30) << plain_text(line);
    }
}

}  // namespace
}  // namespace vantu::ui
