/*
 * Checks the UTF-8 helpers: decoding, slicing, stripping, splitting, case mapping, column widths
 * and the visible form of control characters. Two kinds of test work together. Slices and strips
 * are compared with slow reference versions in the nested namespace, over generated texts that mix
 * valid and broken sequences; the rest compare with literal answers. Several tests also hold two
 * functions against each other, such as validity against lossy decoding, or a text's width against
 * the sum of its characters' widths, so a change to one helper can fail a test named after
 * another.
 */
#include "common/utf8.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/drawn_columns.hpp"
#include "fakes/peak_memory.hpp"

namespace vantu::common {
namespace {

using Lines = std::vector<std::string>;

// The slicing and stripping helpers once built a table of each code point's byte
// offset for the whole text. They now walk the bytes; what they give must be what
// the table gave, byte for byte, for any bytes at all.
namespace table {

// Entry i is the byte where character i starts, and a closing entry holds the text's size, so
// there is one entry more than there are characters. "h\xc3\xa9!" gives 0, 1, 3, 4 and an empty
// text gives just 0. An invalid stretch counts as one character per step, whatever its length in
// bytes.
std::vector<std::size_t> offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_step(text, pos).length) offsets.push_back(pos);
    offsets.push_back(text.size());
    return offsets;
}

std::string slice(std::string_view text, long long start, long long end) {
    const std::vector<std::size_t> at = offsets(text);
    const auto length = static_cast<long long>(at.size() - 1);
    // A negative index counts from the end before it is clamped. With 8 characters, -2 becomes 6,
    // -100 becomes -92 and then 0, and 100 becomes 8. Index 8 is still a valid entry of the table,
    // because of the closing one.
    auto clamp = [length](long long index) { return std::clamp(index < 0 ? index + length : index, 0LL, length); };
    start = clamp(start);
    end = clamp(end);
    if (start >= end) return {};
    return std::string(text.substr(at[start], at[end] - at[start]));
}

// Moves two character indexes towards each other and cuts the bytes between them. Testing first
// against last in both loops stops them from crossing, so a text that is stripped whole ends with
// the two equal and gives an empty string.
template <typename Pred>
std::string strip_where(std::string_view text, bool left, bool right, Pred strip_it) {
    const std::vector<std::size_t> at = offsets(text);
    std::size_t first = 0;
    std::size_t last = at.size() - 1;
    // Must not be given the closing index, where no character starts; that is why the loop from
    // the right looks at last - 1.
    auto cp = [&](std::size_t i) { return utf8_step(text, at[i]).cp; };
    while (left && first < last && strip_it(cp(first))) ++first;
    while (right && last > first && strip_it(cp(last - 1))) --last;
    return std::string(text.substr(at[first], at[last] - at[first]));
}

}  // namespace table

// Texts from pieces that matter to a walk by bytes: ASCII runs long enough for
// the eight-at-a-time path, white space of one to three bytes, four-byte
// characters, and invalid bytes of every kind (lone continuation, cut sequences,
// overlong, surrogate, above U+10FFFF, bytes that never start one).
std::vector<std::string> awkward_texts(int count = 3000) {
    // Order matters in one place: the seed texts below take the ASCII run by its index, 4. Pieces
    // placed side by side can also form new characters, as "\xe2\x80" followed by "\x80" makes
    // U+2000, a white space.
    const std::vector<std::string> pieces = {
        "a",
        " ",
        "\t",
        "\n",
        "xxxxxxxxxxxxx",
        "\xc3\xa9",
        "\xc2\xa0",
        "\xe3\x80\x80",
        "\xe2\x80\xa8",
        "\xf0\x9f\x98\x80",
        "\x80",
        "\xbf",
        "\xc3",
        "\xe2\x80",
        "\xf0\x9f\x98",
        "\xe0\x80\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xff",
        "\xc2\x85",
        "-",
        "\x1c",
        "\x0b",
    };
    // These fixed texts come first whatever the count, so the empty text and texts ending in a cut
    // sequence are tested even in a short run.
    std::vector<std::string> texts = {"", " ", "\xc3", "\xe2\x80\xa8 ", pieces[4] + "\xe2\x80"};
    // A fixed seed gives the same texts on every run, so a failure can be reproduced.
    std::uint64_t state = 56;
    auto draw = [&state](std::uint64_t bound) {
        // The multiplication wraps modulo 2^64, which is well defined for unsigned integers. The
        // low bits of such a generator repeat after short periods, so the shift drops 33 of them
        // before the remainder is taken.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    for (int n = 0; n < count; ++n) {
        std::string text;
        // Joins 0 to 8 pieces. The count declared here hides the parameter only inside this loop;
        // the outer loop still compares with the parameter.
        for (std::uint64_t count = draw(9); count > 0; --count) text += pieces[draw(pieces.size())];
        texts.push_back(std::move(text));
    }
    return texts;
}

// Tries each pair of bounds from two before the negated length to two past the length, so
// negative, reversed and out-of-range bounds all occur. The work grows with the square of the
// length: 104 characters mean 213 starts times 213 ends. Hence fewer texts here than in the strip
// test.
TEST(Utf8Walk, LengthsSlicesAndCutsAreTheTablesOnAnyBytes) {
    for (const std::string& text : awkward_texts(1000)) {
        const auto length = static_cast<long long>(table::offsets(text).size() - 1);
        ASSERT_EQ(cp_length(text), static_cast<std::size_t>(length)) << testing::PrintToString(text);
        for (long long start = -length - 2; start <= length + 2; ++start) {
            for (long long end = -length - 2; end <= length + 2; ++end) {
                ASSERT_EQ(cp_slice(text, start, end), table::slice(text, start, end))
                    << testing::PrintToString(text) << " [" << start << ":" << end << "]";
            }
            ASSERT_EQ(cp_slice(text, start), table::slice(text, start, length)) << testing::PrintToString(text);
            // cp_prefix takes an unsigned count, so a negative start would turn into a huge one
            // and no longer mean the same slice.
            if (start >= 0) {
                ASSERT_EQ(cp_prefix(text, static_cast<std::size_t>(start)), table::slice(text, 0, start))
                    << testing::PrintToString(text);
            }
        }
        // Decoding straight to UTF-8 and going through code points must agree on where each
        // replacement character falls.
        ASSERT_EQ(decode_lossy(text), to_utf8(to_u32(text))) << testing::PrintToString(text);
    }
}

TEST(Utf8Walk, StripsAreTheTablesOnAnyBytes) {
    // Has to name the same characters as the "- " handed to strip_chars below, or the reference
    // would strip a different set.
    const auto dash_or_blank = [](char32_t cp) { return cp == U'-' || cp == U' '; };
    for (const std::string& text : awkward_texts()) {
        const std::string shown = testing::PrintToString(text);
        ASSERT_EQ(strip(text), table::strip_where(text, true, true, is_unicode_space)) << shown;
        // Compared with strip, which the line above has just checked against the table, so the
        // view is held to the same answer.
        ASSERT_EQ(strip_view(text), strip(text)) << shown;
        ASSERT_EQ(lstrip(text), table::strip_where(text, true, false, is_unicode_space)) << shown;
        ASSERT_EQ(rstrip(text), table::strip_where(text, false, true, is_unicode_space)) << shown;
        ASSERT_EQ(strip_chars(text, "- "), table::strip_where(text, true, true, dash_or_blank)) << shown;
    }
}

// 24 MB of text that is all white space but a character at each end: slicing its
// tail and stripping it keep only what they return.
TEST(Utf8Walk, SlicesAndStripsOfALargeTextHoldNoTableOfIt) {
    const std::size_t size = 24u << 20;
    std::string text = "<" + std::string(size, ' ') + "\xc2\xa0\xe2\x80\x83>";
    // Puts one invalid byte in place of a space. It still counts as one character and is not white
    // space, so it is what remains when the middle of the text is stripped.
    text[size / 2] = '\xff';
    // The results are gathered in one string so that their values can be checked along with the
    // memory used. Sizes stand in for the large strips, which keeps the report itself from adding
    // to the peak.
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        std::string report;
        report += cp_slice(text, -2) + "|";
        report += std::to_string(cp_length(text)) + "|";
        report += std::to_string(strip(text).size()) + "|";
        report += std::to_string(lstrip(text).size()) + "|";
        report += std::to_string(rstrip(text).size()) + "|";
        report += std::string(strip_view(std::string_view(text).substr(1, size))) + "|";
        report += cp_slice(text, static_cast<long long>(size / 2), static_cast<long long>(size / 2 + 2));
        return report;
    });
    // The length is size + 4: "<", size one-byte characters, two wide spaces and ">". The strips
    // remove nothing, as neither end is white space, so each yields a full copy. That copy
    // accounts for 24 MiB of the 32 MiB allowed below; the other 8 are slack.
    EXPECT_EQ(run.text, "\xe2\x80\x83>|" + std::to_string(size + 4) + "|" + std::to_string(text.size()) + "|" +
                            std::to_string(text.size()) + "|" + std::to_string(text.size()) + "|\xff|\xff ");
    // Each strip returns a copy of the whole text, one at a time; a table of
    // offsets would add eight bytes a character.
    EXPECT_LT(run.peak_kib - run.start_kib, (size + (8u << 20)) / 1024);
}

TEST(Utf8Decode, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::string lossy;
    };
    const std::string r = "\xef\xbf\xbd";
    // The count of marks depends on how far the bytes could still have begun a character. F0 9F 98
    // is a proper start that lacks its last byte, so it gives one mark. After E0 the next byte
    // must be at least A0, so E0 80 fails at once and gives two.
    const Case cases[] = {
        {"plain \xc3\xa9\xf0\x9f\x98\x80", "plain \xc3\xa9\xf0\x9f\x98\x80"},
        {"a\xe0\x80"
         "b",
         "a" + r + r + "b"},  // overlong lead: each byte replaced
        {"\xf0\x9f\x98"
         "c",
         r + "c"},                    // truncated 4-byte sequence: one replacement
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xff", r},
        {"\xc3", r},                          // cut at the end
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.bytes), c.lossy);
        // Lossy decoding leaves a text unchanged exactly when it is valid, so the table needs no
        // separate column for validity.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
        EXPECT_EQ(to_utf8(to_u32(c.bytes)), c.lossy);
    }
}

TEST(Utf8Scan, ValidityAndLineBreakKindsInOnePass) {
    struct Case {
        std::string bytes;
        // plain_breaks holds while LF and CRLF are the only breaks, and record_separators reports
        // a byte such as GS. Both are expected to be false for invalid text, even when it holds no
        // break at all.
        bool valid, plain_breaks, record_separators;
    };
    // Long ASCII runs on either side take the eight-bytes-at-a-time path up to
    // the byte that matters.
    const std::string run(13, 'x');
    const Case cases[] = {
        {"", true, true, false},
        {run + "\n" + run + "\r\n" + run, true, true, false},
        {run + "\r" + run, true, false, false},  // a lone CR
        {run + "\r", true, false, false},        // a lone CR at the very end
        {run + "\x0b" + run, true, false, false},
        {run + "\x0c" + run, true, false, false},
        {run + "\x1d" + run, true, false, true},           // GS
        {run + "\xc2\x85" + run, true, false, false},      // NEL
        {run + "\xe2\x80\xa9" + run, true, false, false},  // PS
        {run + "\xc3\xa9\xf0\x9f\x98\x80" + run, true, true, false},
        {run + "\xe0\x80\x80" + run, false, false, false},      // overlong
        {run + "\xed\xa0\x80" + run, false, false, false},      // surrogate
        {run + "\xf4\x90\x80\x80" + run, false, false, false},  // above U+10FFFF
        {run + "\xf0\x9f\x98", false, false, false},            // cut at the end
        {run + "\x80" + run, false, false, false},
    };
    for (const auto& c : cases) {
        const Utf8Scan scan = scan_utf8(c.bytes);
        EXPECT_EQ(scan.valid, c.valid) << c.bytes;
        EXPECT_EQ(scan.plain_breaks, c.plain_breaks) << c.bytes;
        EXPECT_EQ(scan.record_separators, c.record_separators) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        // Ties the scan's notion of validity to the decoder's, so the two cannot drift apart on
        // these inputs.
        EXPECT_EQ(is_valid_utf8(c.bytes), decode_lossy(c.bytes) == c.bytes) << c.bytes;
    }
}

// An invalid byte b becomes 0xDC00 + b, so FF gives DCFF. Those values are lone surrogates, which
// valid UTF-8 never decodes to, so they cannot be mistaken for a character of the text.
TEST(Utf8Decode, KeepingBytesGivesEachInvalidByteItsOwnCodePoint) {
    EXPECT_EQ(to_u32_keeping_bytes("a\xc3\xa9"), U"a\u00e9");
    EXPECT_EQ(to_u32_keeping_bytes("\xff\xfe"), (std::u32string{0xDCFF, 0xDCFE}));
    // A cut sequence keeps each of its bytes, where to_u32 gives one U+FFFD.
    EXPECT_EQ(to_u32_keeping_bytes("\xf0\x9f\x98"
                                   "c"),
              (std::u32string{0xDCF0, 0xDC9F, 0xDC98, U'c'}));
    EXPECT_EQ(to_u32("\xf0\x9f\x98"
                     "c"),
              (std::u32string{0xFFFD, U'c'}));
}

TEST(Utf8CodePoints, LengthSliceAndPrefixCountCodePoints) {
    const std::string text = "h\xc3\xa9llo \xf0\x9f\x98\x80!";  // "héllo 😀!" : 8 code points
    EXPECT_EQ(cp_length(text), 8u);
    struct Case {
        long long start, end;
        std::string expected;
    };
    // Bounds count characters, not bytes. With 8 characters, -2 and -1 become 6 and 7, which
    // select the emoji whole although it takes four bytes. A start at or past the end, or past the
    // other bound, gives an empty string and not an error.
    const Case cases[] = {
        {0, 2, "h\xc3\xa9"}, {6, 100, "\xf0\x9f\x98\x80!"}, {-2, -1, "\xf0\x9f\x98\x80"}, {-100, 1, "h"}, {5, 3, ""},
        {8, 9, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cp_slice(text, c.start, c.end), c.expected) << c.start << ":" << c.end;
    EXPECT_EQ(cp_slice(text, 7), "!");
    EXPECT_EQ(cp_prefix(text, 2), "h\xc3\xa9");
    EXPECT_EQ(cp_prefix(text, 50), text);
    EXPECT_EQ(cp_prefix("", 3), "");
}

TEST(Utf8Strip, RemovesUnicodeWhiteSpaceOnly) {
    // The list runs up to U+200A, and the zero-width space tested below is U+200B, the very next
    // code point, so a range one too wide would be caught.
    const std::string spaces =
        " \t\n\r\x0b\x0c\x1c\x1f\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
        "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
    EXPECT_EQ(strip(spaces + "a b" + spaces), "a b");
    EXPECT_EQ(lstrip(spaces + "a "), "a ");
    EXPECT_EQ(rstrip(" a" + spaces), " a");
    EXPECT_EQ(strip(spaces), "");
    // Zero-width space is not white space.
    EXPECT_EQ(strip("\xe2\x80\x8b"
                    "a"),
              "\xe2\x80\x8b"
              "a");
    EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
    // The second argument is a set of characters and not a prefix: x and y go from the left and x
    // from the right, in whatever order they stand.
    EXPECT_EQ(strip_chars("xyax", "xy"), "a");
}

// A CR stays on the end of its line, a final LF opens an empty last line, and an empty text is one
// empty line. The splitter tested next differs on all three.
TEST(Utf8Lines, SplitAtLineFeedOnly) {
    EXPECT_EQ(split_lines_lf("a\nb\r\nc"), (Lines{"a", "b\r", "c"}));
    EXPECT_EQ(split_lines_lf("a\n"), (Lines{"a", ""}));
    EXPECT_EQ(split_lines_lf(""), (Lines{""}));
}

TEST(Utf8Lines, SplitAtEveryLineBreak) {
    struct Case {
        std::string text;
        Lines lines;
    };
    // The first text holds ten different breaks between eleven letters, CRLF counting as one. A
    // final break adds no empty line, and an empty text has no lines.
    const Case cases[] = {
        {"a\x1c"
         "b\xc2\x85"
         "c\xe2\x80\xa8"
         "d\r\ne\rf\x0bg\x0ch\x1di\x1ej\xe2\x80\xa9k",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines_all(c.text), c.lines);
    // With the flag set each line keeps its own break, CRLF whole, so joining the lines gives the
    // text back.
    EXPECT_EQ(split_lines_all("a\r\nb\n", true), (Lines{"a\r\n", "b\n"}));
    EXPECT_EQ(split_lines_all("a\rb", true), (Lines{"a\r", "b"}));
}

TEST(Utf8Case, FullUnicodeMapping) {
    struct Case {
        std::string text, upper, lower;
    };
    const Case cases[] = {
        {"Stra\xc3\x9f"
         "e",
         "STRASSE",
         "stra\xc3\x9f"
         "e"},
        {"\xef\xac\x81", "FI", "\xef\xac\x81"},  // ﬁ ligature
        {"\xc4\xb0", "\xc4\xb0", "i\xcc\x87"},   // İ keeps its dot
        {"\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
        {"Mixed 123", "MIXED 123", "mixed 123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
        EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    }
    // A capital sigma ending a word takes the final form.
    EXPECT_EQ(to_lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3."),
              "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xce\xbf\xce\xb4\xce\xbf\xcf\x82.");
    // Position decides the form. A lone sigma has no letter before it, and the one before b does
    // not end its word, so both take the ordinary form.
    EXPECT_EQ(to_lower("\xce\xa3"), "\xcf\x83");
    EXPECT_EQ(to_lower("A\xce\xa3"
                       "b"),
              "a\xcf\x83"
              "b");
}

TEST(Utf8Count, NonOverlappingAndEmptyNeedle) {
    // The search resumes after each match, so "aaaa" holds two and not three.
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("abcabc", "bc"), 2u);
    EXPECT_EQ(count_occurrences("abc", "x"), 0u);
    // An empty needle matches at each character boundary, both ends included: three characters
    // give 4, though they take four bytes. An empty text still has one boundary.
    EXPECT_EQ(count_occurrences("h\xc3\xa9!", ""), 4u);
    EXPECT_EQ(count_occurrences("", ""), 1u);
}

TEST(Utf8Replace, AllOccurrencesAndEmptyPattern) {
    EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
    // Matching runs from the left, so the first two letters are replaced and the third is left
    // over.
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    // An empty pattern inserts at the same boundaries that the empty needle counts, and so never
    // between the two bytes of the accented letter.
    EXPECT_EQ(replace_all("\xc3\xa9"
                          "b",
                          "", "-"),
              "-\xc3\xa9-b-");
}

TEST(Utf8Split, SeparatorsAndJoin) {
    EXPECT_EQ(split("a,,b", ","), (Lines{"a", "", "b"}));
    EXPECT_EQ(split("", ","), (Lines{""}));
    EXPECT_EQ(split("a::b", "::"), (Lines{"a", "b"}));
    // Splitting has no meaning for an empty separator and throws, unlike counting and replacing,
    // which accept an empty pattern.
    EXPECT_THROW(split("a", ""), std::invalid_argument);
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_TRUE(starts_with("prefix", "pre"));
    EXPECT_FALSE(ends_with("a", "ab"));
}

TEST(Utf8Width, CodePointColumns) {
    EXPECT_EQ(cp_width(U'a'), 1);
    EXPECT_EQ(cp_width(0x4E2D), 2);   // 中
    EXPECT_EQ(cp_width(0x1F600), 2);  // 😀
    EXPECT_EQ(cp_width(0x301), 0);    // combining acute
    // The B straight after "\x1b(" belongs to that escape and goes with it; the B in the result is
    // the one after "\x1b7". The literal is broken there because 7 and B would otherwise be read
    // as hex digits of the escape.
    EXPECT_EQ(strip_ansi("\x1b[38;5;200mA\x1b(B\x1b"
                         "7B\x1b[K"),
              "AB");
}

// A plain text is as wide as the terminal draws its visible form: an escape or
// a control counts the columns of "^[", "^?" or "^[[", never nothing.
TEST(Utf8Width, ATextIsAsWideAsItsVisibleForm) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t columns;
        bool laid_out = false;  // holds a tab or a line feed, which the layout places, not the width
        int drawn = -1;         // where a terminal may draw fewer columns than counted, those it draws
    };
    const std::string lone_csi(1, '\x9b');  // a byte of text not yet decoded
    // Widths add up from the visible form. "ab\x1b[31mcd" shows as "ab^[[31mcd": 2 + 2 + 4 + 2 =
    // 10. A C1 control takes three columns, as in "^[[", so a lead byte, a lone 9B and z make 1 +
    // 3 + 1 = 5.
    const Case cases[] = {
        {"plain", "plain", 5},
        {"empty", "", 0},
        {"colour sequence", "ab\x1b[31mcd", 10},
        {"colour around a wide character", "\x1b[1;31m\u4e2d\x1b[0m", 15},
        {"title sequence ended by BEL", "\x1b]0;owned\x07", 12},
        {"link sequence ended by ST", "\x1b]8;;http://x\x1b\\link", 21},
        {"lone ESC", "\x1b", 2},
        {"DEL", "a\x7f", 3},
        {"carriage return and bell", "a\r\x07", 5},
        {"NUL", std::string("\0x", 2), 3},
        {"C1 CSI as U+009B", "\u009b2J", 5},
        {"C1 NEL as U+0085", "a\u0085b", 5},
        {"C1 as a lone byte 0x9B", "x" + lone_csi + "6n", 6},
        {"C1 as a lone byte 0x80", "\x80", 3},
        {"lead byte cut short by a C1 byte", "\xe2" + lone_csi + "z", 5},
        {"invalid byte", "a\xffz", 3},
        // One column a byte: this terminal draws one mark for the sequence cut short.
        {"sequence cut short", "a\xe4\xb8z", 4, false, 3},
        {"wide characters", "\u4e2d\u6587", 4},
        {"combining mark", "e\u0301x", 2},
        {"no-break space", "a\u00a0b", 3},
        {"tab", "a\tb", 2, true},
        {"line feed", "ab\ncd", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_width(c.text), c.columns);
        if (!c.laid_out) {
            // A negative value means that the terminal is expected to draw as many columns as are
            // counted.
            const int drawn = c.drawn >= 0 ? c.drawn : static_cast<int>(c.columns);
            EXPECT_EQ(fakes::drawn_columns(terminal_safe(c.text)), drawn);
        }
        std::size_t by_character = 0;
        // Walks the text as a caller measuring it piece by piece would. A length of zero would
        // make this loop endless, so the assertion inside ends the test first.
        for (std::size_t pos = 0; pos < c.text.size();) {
            const ShownChar shown = shown_char_at(c.text, pos);
            ASSERT_GT(shown.length, 0u);
            by_character += static_cast<std::size_t>(shown.width);
            pos += shown.length;
        }
        EXPECT_EQ(by_character, c.columns);
    }
    // These take a code point and not a text: ESC is two columns, C1 CSI three, and a tab none,
    // since its width is left to the layout.
    EXPECT_EQ(shown_width(0x1b), 2);
    EXPECT_EQ(shown_width(0x9b), 3);
    EXPECT_EQ(shown_width(U'\t'), 0);
    EXPECT_EQ(shown_width(0x4E2D), 2);
}

// Being printable is narrower than being drawn: the no-break space fails although it takes a
// column, and the ordinary space is the separator that passes.
TEST(Utf8Printable, SeparatorsAndControlsAreNot) {
    EXPECT_TRUE(is_printable(U' '));
    EXPECT_TRUE(is_printable(0xE9));
    EXPECT_FALSE(is_printable(U'\n'));
    EXPECT_FALSE(is_printable(0x7F));
    EXPECT_FALSE(is_printable(0xA0));
    EXPECT_FALSE(is_printable(0x200B));
    EXPECT_FALSE(is_printable(0xE000));  // private use
}

TEST(TerminalSafe, HostileSequencesShowInsteadOfActing) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // A control below 0x20 shows as ^ and the character 0x40 above it, so 07 gives ^G; DEL gives
    // ^?. A C1 control shows as its two-byte escape form, ^[ and the character 0x40 below it, so
    // 9B gives ^[[. The text with a NUL passes its length of 13, as construction from the bare
    // literal would stop at the NUL.
    const Case cases[] = {
        {"OSC 52 clipboard write", "a\x1b]52;c;aGVsbG8=\x1b\\b", "a^[]52;c;aGVsbG8=^[\\b"},
        {"OSC 0 title, BEL ended", "\x1b]0;owned\x07", "^[]0;owned^G"},
        {"OSC 2 title, ST ended", "\x1b]2;owned\x1b\\", "^[]2;owned^[\\"},
        {"OSC 8 link", "\x1b]8;;http://evil.example/\x1b\\click\x1b]8;;\x1b\\",
         "^[]8;;http://evil.example/^[\\click^[]8;;^[\\"},
        {"alternate screen", "\x1b[?1049h", "^[[?1049h"},
        {"cursor report request", "\x1b[6n", "^[[6n"},
        {"DCS", "\x1bPq#0;2;0;0;0\x1b\\", "^[Pq#0;2;0;0;0^[\\"},
        {"APC", "\x1b_Gf=100;AAAA\x1b\\", "^[_Gf=100;AAAA^[\\"},
        {"8-bit CSI as U+009B",
         "\xc2\x9b"
         "2J",
         "^[[2J"},
        {"8-bit OSC as U+009D, ST as U+009C",
         "\xc2\x9d"
         "0;t\xc2\x9c",
         "^[]0;t^[\\"},
        {"raw byte 0x9B of undecoded text",
         "x\x9b"
         "6n",
         "x^[[6n"},
        {"0x9B cutting a sequence short",
         "\xe2\x9b"
         "A",
         "\xe2^[[A"},
        {"colour, carriage return, bell, DEL, NUL", std::string("\x1b[31mred\r\x07\x7f\0z", 13), "^[[31mred^M^G^?^@z"},
        {"the rest of C0 and C1 ends", "\x01\x1f\xc2\x80\xc2\x9f", "^A^_^[@^[_"},
        {"line feed and tab stay", "one\n\ttwo", "one\n\ttwo"},
        {"text and other bytes stay", "caf\xc3\xa9 \xe4\xb8\xad \xff \xc2\xa0",
         "caf\xc3\xa9 \xe4\xb8\xad \xff \xc2\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_safe(c.text), c.shown);
        EXPECT_EQ(terminal_safe(terminal_safe(c.text)), c.shown);  // the visible form is itself safe
    }
}

TEST(TerminalSafe, ASequenceSplitAcrossChunksIsAsSafeAsAWholeOne) {
    const std::string whole =
        "say \x1b]52;c;aGk=\x07 \xc2\x9b"
        "6n done";
    // Includes a cut at either end, where one chunk is empty, and the cut between C2 and 9B. There
    // the second chunk starts with a bare 9B, which has to show as a control without its lead
    // byte.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const std::string shown = terminal_safe(whole.substr(0, cut)) + terminal_safe(whole.substr(cut));
        SCOPED_TRACE(cut);
        EXPECT_EQ(shown.find('\x1b'), std::string::npos);
        EXPECT_EQ(shown.find('\x07'), std::string::npos);
        EXPECT_EQ(shown.find('\x9b'), std::string::npos);
        // Each character is converted on its own, with no state carried between calls, so the
        // opening of the sequence reads the same wherever the cut falls.
        EXPECT_NE(shown.find("^[]52;c;aGk="), std::string::npos);
    }
}

// LF, tab and the two Unicode separators become one space each. CR is not blanked but shown as ^M,
// like other controls.
TEST(TerminalSafe, OneLineFormBlanksLineBreaksAndTabs) {
    EXPECT_EQ(terminal_safe_line("a\nb\tc\xe2\x80\xa8"
                                 "d\xe2\x80\xa9"
                                 "e\r\x1b[2Kf"),
              "a b c d e^M^[[2Kf");
}

// LF and the two Unicode separators each become U+21B5, so a break cannot pass for ordinary spaces
// in a name; a tab still turns into one space and CR into ^M.
TEST(TerminalSafe, MarkedFormShowsEveryLineBreakAsAMark) {
    EXPECT_EQ(terminal_safe_marked("notes.txt\n    \xe2\x97\x8f bash  ls\xe2\x80\xa8x\xe2\x80\xa9y\tz\r\x1b]0;t\x07"),
              "notes.txt\xe2\x86\xb5    \xe2\x97\x8f bash  ls\xe2\x86\xb5x\xe2\x86\xb5y z^M^[]0;t^G");
}

// The check says exactly whether terminal_safe would give the text back unchanged.
TEST(TerminalSafe, CheckTellsTextLeftAsItIs) {
    const std::string texts[] = {
        "",
        "plain words",
        "tab\tand\nfeed",
        "\xe4\xb8\xad\xe2\x80\x94",
        "\xff\xfe lone",
        "\xe2\x80",
        "esc \x1b[31m",
        "del \x7f",
        "cr\r",
        "bell\x07",
        "c1 \xc2\x9b",
        "lone \x9b",
        "cut \xe2\x9b",
    };
    // The expected answer is computed from terminal_safe, so a text can be added to the list
    // without stating which kind it is.
    for (const std::string& text : texts) EXPECT_EQ(is_terminal_safe(text), terminal_safe(text) == text) << text;
    // The loop would still pass if both functions were wrong in the same way, so one answer of
    // each kind is fixed here.
    EXPECT_TRUE(is_terminal_safe("tab\tand\nfeed"));
    EXPECT_FALSE(is_terminal_safe("lone \x9b"));
}

}  // namespace
}  // namespace vantu::common
