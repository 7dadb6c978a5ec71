// Placing a line in a fixed number of columns: the blanks go where the
// justification puts them, and a line too long is cropped whatever it says.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantu::ui
