#pragma once
// Styled text for the renderer: styles written as words ("bold bright_blue"),
// spans of text in one style, lines of spans, and wrapping at a width.
#include <string>
#include <string_view>
#include <vector>

#include "common/terminal_output.hpp"

namespace vantu::ui {

// The layer's styled text: a style, a span of text in one style, a line of spans.
using common::Span;
using common::Style;
using Line = common::StyledText;
using common::plain_text;

// Words: "bold", "dim", "italic", "underline", "strike", "reverse", a colour
// name, "on <colour>" for a background, "default". Unknown words are ignored.
Style parse_style(std::string_view words);
// SGR parameters of a colour name ("red", "bright_blue", "purple4", "grey50",
// "color(208)", "#rrggbb") as a foreground, or "" when unknown.
std::string colour_parameters(std::string_view name, bool background = false);

using Lines = std::vector<Line>;

// Columns a line takes on screen: its text as shown, every control in its
// visible form (common::display_width); the spans' styles take none.
int line_width(const Line& line);
int text_width(std::string_view text);

// Breaks a line at "\n" and wraps each piece at `width` columns at blanks;
// words longer than the width are cut. Blanks at a wrap are dropped.
Lines wrap_line(const Line& line, int width);
// The same with the text's first line given `first_width` columns and every other line `width`.
Lines wrap_line(const Line& line, int first_width, int width);
// Cuts a line to at most `width` columns.
Line crop_line(const Line& line, int width);
// Cuts a line into pieces of at most `width` columns, without looking for blanks.
Lines fold_line(const Line& line, int width);
// Pads a line with blanks (in `style`) to exactly `width` columns; longer lines are cropped.
Line pad_line(const Line& line, int width, const Style& style = {});
enum class Justify { Left, Center, Right };

// Places a line in `width` columns, padded with blanks (in `style`); longer lines are cropped.
// Centred lines put the odd blank on the right.
Line align_line(const Line& line, int width, Justify justify, const Style& style = {});

// `piece` written `times` times; empty for zero or fewer.
std::string repeat(std::string_view piece, int times);

}  // namespace vantu::ui
