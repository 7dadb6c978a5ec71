#include "ui/markdown_simple.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui/theme.hpp"

namespace vantu::ui {
namespace {

TEST(MarkdownSimple, LineRules) {
    const Palette& p = palette();
    const Style H = p.MD_HEADER.with(p.BOLD), L = p.MD_LIST;
    struct Case {
        std::string text;
        Line expected;
    };
    const Case cases[] = {
        {"", {}},
        {"# Title", {H("Title")}},
        {"## Sub  ", {H("Sub  ")}},
        {"### Third", {H("Third")}},
        {"#Word", {Span{"#Word", {}}}},
        {"  # Indented", {Span{"  # Indented", {}}}},
        {"#### Four", {Span{"#### Four", {}}}},
        {"- item", "  " + L("•") + " item"},
        {"    * item  ", "  " + L("•") + " item"},
        {"-", {Span{"-", {}}}},
        {"- ", {Span{"- ", {}}}},
        {"* * *", "  " + L("•") + " * *"},
        {"12. twelve", "  " + L("12.") + " twelve"},
        {"  3.\ttab", "  " + L("3.") + "\ttab"},
        {"1.5 litres", {Span{"1.5 litres", {}}}},
        {"7.", {Span{"7.", {}}}},
        {"a\r\nb", {Span{"a^M\nb", {}}}},
        // The model's controls show; the colours are the styles' alone.
        {"# \x1b]0;title\x07 \xc2\x9b"
         "2J",
         {H("^[]0;title^G ^[[2J")}},
    };
    for (const Case& c : cases) EXPECT_EQ(format_markdown_simple(c.text), c.expected) << c.text;
}

TEST(MarkdownSimple, BoldAndCodeSpans) {
    const Palette& p = palette();
    const Style B = p.BOLD, C = p.MD_CODE_BG, H = p.MD_HEADER.with(p.BOLD);
    struct Case {
        std::string text;
        Line expected;
    };
    const Case cases[] = {
        {"a **b** c", "a " + B("b") + " c"},
        {"**a*b**", {Span{"**a*b**", {}}}},
        {"****", {Span{"****", {}}}},
        {"***word***", "*" + B("word") + "*"},
        {"**across\nlines**", {B("across\nlines")}},
        {"use `x` here", "use " + C("x") + " here"},
        {"`**bold**`", {B.with(C)("bold")}},
        {"```\ncode\n```", "``" + C("\ncode\n") + "``"},
        // A header is bold already: its bold span adds nothing.
        {"# Head **b** tail", {H("Head b tail")}},
    };
    for (const Case& c : cases) EXPECT_EQ(format_markdown_simple(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vantu::ui
