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

}  // namespace
}  // namespace vantu::common
