/*
 * Pins when tool output is cut, what the cut form looks like and how its size is summarised, and
 * checks that cutting during reading gives the same text as cutting afterwards. Texts made of
 * numbered lines let a test name exactly which lines survive. The streaming test sends bytes
 * through a decoder and then a cutter, with the one-shot decode_output, should_truncate and
 * truncate_output as its reference, so both paths have to keep producing the same form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "tools/error_texts.hpp"
#include "tools/output_truncation.hpp"

namespace vantu::tools {
namespace {

// "<prefix>1\n<prefix>2\n...<prefix>n" without a final line feed.
std::string numbered_lines(int count, const std::string& prefix = "line ") {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back(prefix + std::to_string(i));
    return common::join(lines, "\n");
}

// Both ends are included and counting matches numbered_lines, so lines_between(1, 128) is the head
// that a cut of numbered_lines(1000) keeps, and lines_between(873, 1000) is its tail.
std::string lines_between(int first, int last, const std::string& prefix = "line ") {
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i) lines.push_back(prefix + std::to_string(i));
    return common::join(lines, "\n");
}

// A text is cut only above 10240 characters or above 256 lines; meeting a limit exactly leaves it
// whole. Characters are code points: 10240 two-byte letters take 20480 bytes and still pass. Lines
// are line feeds plus one, so 255 feeds make 256 lines.
TEST(OutputTruncation, LimitsAreStrict) {
    struct Case {
        std::string label;
        std::string text;
        bool cut;
    } cases[] = {
        {"empty", "", false},
        {"10240 characters in 256 lines", std::string(10240 - 255, 'x') + std::string(255, '\n'), false},
        {"10241 characters", std::string(10241, 'x'), true},
        {"10240 code points of two bytes", common::join(std::vector<std::string>(10240, "é"), ""), false},
        {"257 short lines", numbered_lines(257), true},
        {"256 short lines", numbered_lines(256), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_truncate(c.text), c.cut) << c.label;
        // truncate_output has to apply the same limits itself and return a text within them
        // unchanged, without relying on the caller to ask should_truncate first.
        EXPECT_EQ(truncate_output(c.text) != c.text, c.cut) << c.label;
    }
}

TEST(OutputTruncation, CutFormKeepsHeadAndTail) {
    std::string text = numbered_lines(1000);
    std::string expected = "[Output: 1000 lines, " + std::to_string(text.size()) +
                           " bytes - truncated for context]\n\n" + lines_between(1, 128) +
                           "\n\n... +744 lines omitted ...\n\n" + lines_between(873, 1000);
    EXPECT_EQ(truncate_output(text), expected);

    // A single line over the character limit is shortened inside: 20000 - 1000 - 1000 = 18000
    // characters go. It belongs to the head, which leaves the tail empty, so the form ends with
    // one line feed after the marker instead of a blank line.
    std::string long_line(20000, 'z');
    EXPECT_EQ(truncate_output(long_line), "[Output: 1 lines, 20000 bytes - truncated for context]\n\n" +
                                              std::string(1000, 'z') + " \u2026 [18000 characters omitted] \u2026 " +
                                              std::string(1000, 'z') + "\n\n... +0 lines omitted ...\n");

    EXPECT_EQ(truncate_output(numbered_lines(257)), "[Output: 257 lines, " +
                                                        std::to_string(numbered_lines(257).size()) +
                                                        " bytes - truncated for context]\n\n" + lines_between(1, 128) +
                                                        "\n\n... +1 lines omitted ...\n\n" + lines_between(130, 257));

    std::string wide = numbered_lines(200, std::string(150, 'w'));
    std::string cut = truncate_output(wide);
    EXPECT_NE(cut.find(lines_between(1, 128, std::string(150, 'w')) + "\n\n... +0 lines omitted ...\n\n" +
                       lines_between(129, 200, std::string(150, 'w'))),
              std::string::npos);

    // Under the default limits this text would stay whole. The limits passed here decide only
    // whether it is cut; the head remains 128 lines, leaving 22 for the tail.
    std::string short_lines = numbered_lines(150);
    EXPECT_EQ(truncate_output(short_lines, 5000, 100),
              "[Output: 150 lines, " + std::to_string(short_lines.size()) + " bytes - truncated for context]\n\n" +
                  lines_between(1, 128) + "\n\n... +0 lines omitted ...\n\n" + lines_between(129, 150));
}

// Every kept line is cut too, keeping its start and end, so the cut form is
// bounded whatever the text's shape; the header keeps the real totals.
TEST(OutputTruncation, KeptLinesKeepTheirStartAndEnd) {
    std::string huge(100u * 1024 * 1024, 'a');
    // A distinct ending proves that the kept tail comes from the real end of the line: 997 letters
    // and these 3 make up its 1000 characters.
    huge.replace(huge.size() - 3, 3, "end");
    const std::string cut = truncate_output(huge);
    EXPECT_LT(cut.size(), 3000u);
    EXPECT_EQ(cut.rfind("[Output: 1 lines, 104857600 bytes", 0), 0u);
    EXPECT_NE(cut.find(std::string(1000, 'a') + " \u2026 [104855600 characters omitted] \u2026 " +
                       std::string(997, 'a') + "end\n"),
              std::string::npos);

    // Counted in characters: 1000 of them kept at each end of a line of two-byte ones.
    std::string accented;
    // The letter changes halfway, at 1250, so a start or end taken from the wrong side would show.
    // Of 2500 characters 500 are omitted, 250 of each letter; counting bytes would give other
    // numbers.
    for (int i = 0; i < 2500; ++i) accented += i < 1250 ? "\u00e9" : "\u00e8";
    const std::string mixed = numbered_lines(300) + "\n" + accented + "\n" + std::string(2000, 'k');
    const std::string mixed_cut = truncate_output(mixed);
    std::string start, end;
    for (int i = 0; i < 1000; ++i) start += "\u00e9", end += "\u00e8";
    EXPECT_NE(mixed_cut.find("\n" + start + " \u2026 [500 characters omitted] \u2026 " + end + "\n"),
              std::string::npos);
    EXPECT_NE(mixed_cut.find("\n" + std::string(2000, 'k')), std::string::npos) << "2000 characters stay whole";

    std::string wide_lines;
    // The final line feed opens an empty last line, hence 1001 lines, and 1000 * 5001 gives the
    // 5001000 bytes.
    for (int i = 0; i < 1000; ++i) wide_lines += std::string(5000, 'w') + "\n";
    const std::string wide_cut = truncate_output(wide_lines);
    // At most 256 lines are kept, each with 2000 one-byte characters and a short marker, which
    // fits in 2100 bytes; the 200 cover the header and the omission line.
    EXPECT_LT(wide_cut.size(), 256u * 2100 + 200);
    EXPECT_NE(wide_cut.find("[Output: 1001 lines, 5001000 bytes"), std::string::npos);
}

// Output read in pieces of `piece` bytes, decoded and cut while it arrives:
// the shown text and whether it was cut.
std::pair<std::string, bool> streamed(const std::string& bytes, std::size_t piece) {
    OutputDecoder decoder;
    StreamingTruncator cutter;
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // Starting from an empty text gives the cutter only what this piece produced, so earlier
        // characters cannot be counted twice.
        text.clear();
        decoder.feed(std::string_view(bytes).substr(at, piece), text);
        cutter.feed(text);
    }
    text.clear();
    // The input may end inside a UTF-8 sequence or on a CR, so the decoder is finished and its
    // last text fed to the cutter before any result is read. For empty input this is the only
    // feed.
    decoder.finish(text);
    cutter.feed(text);
    const bool over = cutter.over_limits();
    return {cutter.result(), over};
}

// The cut made while reading is, byte for byte, the cut of the whole decoded
// text, wherever the pieces end: in a CR LF, in a UTF-8 sequence, in a long line.
TEST(StreamingTruncation, EqualsTheCutOfTheWholeText) {
    std::string multibyte;
    // Characters of two, three and four bytes stand side by side, so small pieces end at different
    // places inside them.
    for (int i = 0; i < 700; ++i) multibyte += "\u00e9\u20ac\U0001F600 " + std::to_string(i) + "\n";
    std::string long_mixed;
    for (int i = 0; i < 50000; ++i) long_mixed += i % 7 == 0 ? "\u20ac" : "x";
    // With pieces of one byte, the CR and the LF of a line end arrive in separate feeds.
    const std::string crlf_lines = common::replace_all(numbered_lines(300), "\n", "\r\n");
    // The cases sit on both sides of the limits and of the 2000 characters a line may keep whole.
    // The invalid bytes include a sequence broken off in mid-text and one broken off by the end of
    // input, which only finish can settle.
    struct Case {
        std::string label;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one letter", "a"},
        {"one line feed", "\n"},
        {"letter and line feed", "a\n"},
        {"256 lines", numbered_lines(256)},
        {"257 lines", numbered_lines(257)},
        {"1000 lines and a final line feed", numbered_lines(1000) + "\n"},
        {"10240 characters in 256 lines", std::string(10240 - 255, 'x') + std::string(255, '\n')},
        {"10241 characters", std::string(10241, 'x')},
        {"CR LF line ends", crlf_lines},
        {"lone CRs and CR LF", common::replace_all(numbered_lines(400), "0\n", "0\r") + "\r\n\r\r\n\r"},
        {"multi-byte characters", multibyte},
        {"invalid bytes", "ok \xff\xfe\n\xe2\x82 cut\n\xe0\x80 bad\n" + numbered_lines(300) + "\xf0\x9f\x98"},
        {"a line of exactly 2000 characters",
         numbered_lines(10) + "\n" + std::string(2000, 'q') + "\n" + numbered_lines(300)},
        {"a line of 2001 characters", std::string(2001, 'q') + "\n" + numbered_lines(300)},
        {"one line of 20000", std::string(20000, 'z')},
        {"long lines in head and tail", std::string(5000, 'h') + "\n" + numbered_lines(400) + "\n" +
                                            std::string(7000, 't') + "\n" + numbered_lines(3)},
        {"a long line of mixed widths, last", numbered_lines(500) + "\n" + long_mixed},
        {"a long line with CR LF inside runs", common::replace_all(long_mixed, "x\u20ac", "x\r\n\u20ac")},
    };
    for (const auto& c : cases) {
        const std::string whole = decode_output(c.bytes);
        // The streaming cutter returns the text itself when it is within the limits, so the
        // reference does the same.
        const std::string expected = should_truncate(whole) ? truncate_output(whole) : whole;
        // Pieces of 1, 2, 3 and 5 bytes split sequences and line ends in different ways, while
        // 65536 takes the shorter inputs in one feed.
        for (std::size_t piece : {1u, 2u, 3u, 5u, 64u, 4096u, 65536u}) {
            const auto [text, over] = streamed(c.bytes, piece);
            EXPECT_EQ(text, expected) << c.label << ", pieces of " << piece;
            EXPECT_EQ(over, should_truncate(whole)) << c.label << ", pieces of " << piece;
        }
    }
}

TEST(OutputTruncation, ToolResultMembersAreCutInPlace) {
    Json result = {{"success", true},
                   {"stdout", numbered_lines(300)},
                   {"return_code", 0},
                   {"error", nullptr},
                   {"other", numbered_lines(300)}};
    // The returned reference is the argument itself, so callers may use either. The member called
    // other is as long as stdout but stays whole: length alone does not get a member cut.
    Json& same = truncate_tool_result(result);
    EXPECT_EQ(&same, &result);
    EXPECT_EQ(result["stdout"], truncate_output(numbered_lines(300)));
    EXPECT_EQ(result["return_code"], 0);
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_EQ(result["other"], numbered_lines(300));
}

TEST(OutputTruncation, SizeSummary) {
    // Sizes below 1024 are whole bytes, and larger ones have one decimal: 1536 / 1024 = 1.5. An
    // empty text still counts as one line.
    struct Case {
        std::size_t characters;
        const char* expected;
    } cases[] = {
        {0, "1 lines, 0B"},       {1023, "1 lines, 1023B"},    {1024, "1 lines, 1.0KB"},
        {1536, "1 lines, 1.5KB"}, {1048576, "1 lines, 1.0MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_large_output_summary(std::string(c.characters, 'a')), c.expected);

    std::vector<std::string> sample;
    for (int i = 0; i < 1000; ++i) sample.push_back("Line " + std::to_string(i) + ": Some content here");
    EXPECT_EQ(format_large_output_summary(common::join(sample, "\n")), "1000 lines, 27.2KB");
    EXPECT_EQ(format_large_output_summary("a\n"), "2 lines, 2B");
}

}  // namespace
}  // namespace vantu::tools
