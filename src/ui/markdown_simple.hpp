#pragma once
// Markdown-like text for a plain terminal: headers, bullets, numbered items,
// bold and inline code in the palette's styles, and padded printing.
#include <string>
#include <string_view>

#include "ui/style.hpp"

namespace vantu::ui {

Line format_markdown_simple(std::string_view text);

// Prints each line of `text` behind `left_padding` blanks. `right_padding` is accepted and unused.
void print_with_padding(std::string_view text, int left_padding = 2, int right_padding = 2);

}  // namespace vantu::ui
