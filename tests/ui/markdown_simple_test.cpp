#include "ui/markdown_simple.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "fakes/peak_memory.hpp"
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

// Each span as "[name]text", the name that of its style among those the printing
// gives: "" plain, H heading, L list mark, B bold, C inline code, and their overlays.
std::string described(const Line& line) {
    const Palette& p = palette();
    const Style H = p.MD_HEADER.with(p.BOLD), L = p.MD_LIST, B = p.BOLD, C = p.MD_CODE_BG;
    const std::pair<const char*, Style> names[] = {
        {"", Style{}},     {"H", H},          {"L", L},          {"B", B},          {"C", C},
        {"BC", B.with(C)}, {"HC", H.with(C)}, {"LB", L.with(B)}, {"LC", L.with(C)}, {"LBC", L.with(B).with(C)},
    };
    std::string out;
    for (const Span& span : line) {
        const auto named = std::find_if(std::begin(names), std::end(names),
                                        [&](const auto& name) { return name.second == span.style; });
        out += "[" + std::string(named == std::end(names) ? "?" : named->first) + "]" + span.text;
    }
    return out;
}

// Spans that cross lines, overlap, nest or never close; every line rule under
// them; digits of other scripts; controls made visible. Neighbouring bytes of one
// style are one span, whatever made them so.
TEST(MarkdownSimple, SpansAcrossLinesNestedAndUnclosed) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"**across\nlines** and `code\nacross` lines", "[B]across\nlines[] and [C]code\nacross[] lines"},
        {"**\n**", "[B]\n"},
        {"** **", "[B] "},
        {"*****a**", "[]***[B]a"},
        {"**a `b** c`", "[B]a [BC]b[C] c"},
        {"`**x**` and **`y`**", "[BC]x[] and [BC]y"},
        {"```\ncode\n```", "[]``[C]\ncode\n[]``"},
        {"```py\nx = `y`\nunclosed", "[]``[C]py\nx = []y`\nunclosed"},
        {"`a` `b`c`", "[C]a[] [C]b[]c`"},
        {"**never closed", "[]**never closed"},
        {"# **Head** `code`", "[H]Head [BC]code"},
        {"## `x` **y**", "[BC]x[H] y"},
        {"**a\n# b** c", "[B]a\n[H]b c"},
        {"- **item** `x`\n* second", "[]  [L]\xe2\x80\xa2[] [B]item[] [C]x[]\n  [L]\xe2\x80\xa2[] second"},
        {"- a `b\n- c` d", "[]  [L]\xe2\x80\xa2[] a [C]b\n  \xe2\x80\xa2 c[] d"},
        {"1. **one**\n2. `two`\n- three", "[]  [L]1.[] [B]one[]\n  [L]2.[] [C]two[]\n  [L]\xe2\x80\xa2[] three"},
        {"\xd9\xa3. Arabic-Indic", "[]  [L]\xd9\xa3.[] Arabic-Indic"},
        {"\xef\xbc\x91.\xe3\x80\x80"
         "full-width",
         "[]  [L]\xef\xbc\x91.[]\xe3\x80\x80"
         "full-width"},
        {"**a**b**c** ``x``", "[B]a[]b[B]c[] `[C]x[]`"},
        {"12.x", "[]12.x"},
        {"\t- tab item\n  3.\tthree", "[]  [L]\xe2\x80\xa2[] tab item\n  [L]3.[]\tthree"},
        {"\x1b[31mred\x1b[0m **b** a\x0d"
         "b \xc2\x9b `\x07`",
         "[]^[[31mred^[[0m [B]b[] a^Mb ^[[ [C]^G"},
        {"#\n##\n# \n", "[]#\n##\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(described(format_markdown_simple(c.text)), c.expected) << c.text;
}

// Whatever the text's shape, the work holds a small multiple of the text on top of
// the spans it hands back.
TEST(MarkdownSimple, MemoryStaysASmallMultipleOfTheText) {
    const std::size_t mib = 1024 * 1024;
    const auto repeated = [](std::string_view piece, std::size_t size) {
        std::string text;
        text.reserve(size + piece.size());
        while (text.size() < size) text += piece;
        return text;
    };
    const std::string texts[] = {
        "**" + std::string(2 * mib, 'a') + "**",  // one bold span
        repeated("**a ", mib),                    // a span every four bytes
        repeated("`a ", mib),
        repeated("- **a** `b`\n", mib),
    };
    for (const std::string& text : texts) {
        const fakes::ChildRun run =
            fakes::run_measuring_memory([&] { return std::to_string(format_markdown_simple(text).size()); });
        const std::size_t spans_kib = std::stoul(run.text) * sizeof(Span) / 1024;
        const std::size_t goal_kib = 30 * 1024 + 4 * text.size() / 1024 + spans_kib;
        EXPECT_LT(run.peak_kib - run.start_kib, goal_kib) << text.substr(0, 12);
    }
}

}  // namespace
}  // namespace vantu::ui
