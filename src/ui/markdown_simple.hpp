#pragma once
// Markdown-like text for a plain terminal: headers, bullets, numbered items,
// bold and inline code turned into palette escapes, and padded printing.
#include <string>
#include <string_view>

namespace vantu::ui {

std::string format_markdown_simple(std::string_view text);

// Prints each line of `text` behind `left_padding` blanks. `right_padding` is accepted and unused.
void print_with_padding(std::string_view text, int left_padding = 2, int right_padding = 2);

}  // namespace vantu::ui
