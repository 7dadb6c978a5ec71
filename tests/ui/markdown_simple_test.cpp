#include "ui/markdown_simple.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui/theme.hpp"

namespace vantu::ui {
namespace {

TEST(MarkdownSimple, LineRules) {
    const Palette& p = palette();
    const std::string H = p.MD_HEADER + p.BOLD, R = p.RESET, L = p.MD_LIST;
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"# Title", H + "Title" + R},
        {"## Sub  ", H + "Sub  " + R},
        {"### Third", H + "Third" + R},
        {"#Word", "#Word"},
        {"  # Indented", "  # Indented"},
        {"#### Four", "#### Four"},
        {"- item", "  " + L + "•" + R + " item"},
        {"    * item  ", "  " + L + "•" + R + " item"},
        {"-", "-"},
        {"- ", "- "},
        {"* * *", "  " + L + "•" + R + " * *"},
        {"12. twelve", "  " + L + "12." + R + " twelve"},
        {"  3.\ttab", "  " + L + "3." + R + "\ttab"},
        {"1.5 litres", "1.5 litres"},
        {"7.", "7."},
        {"a\r\nb", "a^M\nb"},
        {"# \x1b]0;title\x07 \xc2\x9b"
         "2J",
         H + "^[]0;title^G ^[[2J" + R},  // the model's controls show, its colours stay ours
    };
    for (const Case& c : cases) EXPECT_EQ(format_markdown_simple(c.text), c.expected) << c.text;
}

TEST(MarkdownSimple, BoldAndCodeSpans) {
    const Palette& p = palette();
    const std::string B = p.BOLD, R = p.RESET, C = p.MD_CODE_BG;
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"a **b** c", "a " + B + "b" + R + " c"},
        {"**a*b**", "**a*b**"},
        {"****", "****"},
        {"***word***", "*" + B + "word" + R + "*"},
        {"**across\nlines**", B + "across\nlines" + R},
        {"use `x` here", "use " + C + "x" + R + " here"},
        {"`**bold**`", C + B + "bold" + R + R},
        {"```\ncode\n```", "``" + C + "\ncode\n" + R + "``"},
        {"# Head **b** tail", p.MD_HEADER + B + "Head " + B + "b" + R + " tail" + R},
    };
    for (const Case& c : cases) EXPECT_EQ(format_markdown_simple(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vantu::ui
