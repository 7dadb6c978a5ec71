/*
 * Runs tables of literal texts through two notions of a line. The first rewrites CR and CRLF as LF
 * and splits at CR, LF and CRLF alone; the second counts lines and also breaks at VT, FS, NEL and
 * the Unicode line and paragraph separators.
 */
#include "common/text_file.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

TEST(TextFileTest, UniversalNewlinesAndLinesAgreeOnEveryBreak) {
    struct Case {
        std::string text;
        std::string normalised;
        std::vector<std::string> lines;
    };
    // CRLF is one break but CR CR is two. "a\n\r\nb\r\n\r" holds LF, CRLF, CRLF and CR, so it
    // gives four lines, two of them empty; a final break opens no further line.
    const Case cases[] = {
        {"", "", {}},
        {"a", "a", {"a"}},
        {"a\n", "a\n", {"a"}},
        {"a\r\nb", "a\nb", {"a", "b"}},
        {"a\rb\r", "a\nb\n", {"a", "b"}},
        {"a\n\nb", "a\n\nb", {"a", "", "b"}},
        {"a\r\rb", "a\n\nb", {"a", "", "b"}},
        {"a\n\r\nb\r\n\r", "a\n\nb\n\n", {"a", "", "b", ""}},
        {"\r\n", "\n", {""}},
        {"x\x0by\xe2\x80\xa8z", "x\x0by\xe2\x80\xa8z", {"x\x0by\xe2\x80\xa8z"}},  // only CR and LF break
    };
    for (const Case& c : cases) {
        EXPECT_EQ(universal_newlines(c.text), c.normalised) << c.text;
        EXPECT_EQ(split_universal_lines(c.text), c.lines) << c.text;
    }
}

// Lines as every line break ends them, a last piece without one counted too.
TEST(TextFileTest, CountLinesByEveryBreak) {
    // Splitting a literal after a hex escape keeps the escape from swallowing a following b or c
    // as another digit.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"a", 1},
        {"a\n", 1},
        {"a\r\nb", 2},
        {"a\rb\r", 2},
        {"\n\n", 2},
        {"x\x0by\x1cz", 3},
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9",
         3},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(count_lines(text), lines) << text;
}

}  // namespace
}  // namespace vantu::common
