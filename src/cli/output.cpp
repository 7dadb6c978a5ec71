/*
 * Passes standard output to the terminal layer's print_out and writes error output directly to its
 * descriptor, for plain and styled text alike.
 */
#include "cli/output.hpp"

#include <unistd.h>
#include <string>

#include "common/terminal_output.hpp"
#include "ui/terminal.hpp"

namespace vantu::cli {

void out(std::string_view text) { ui::print_out(text); }

void out_line(std::string_view text) {
    // The line break joins the text before printing, so both go out in a single call.
    std::string line(text);
    line += '\n';
    ui::print_out(line);
}

void out(const common::StyledText& text) { ui::print_out(text); }

void out_line(const common::StyledText& text) { ui::print_out(text + "\n"); }

void err(std::string_view text) { common::write_terminal(STDERR_FILENO, text); }

void err(const common::StyledText& text) { common::write_styled(STDERR_FILENO, text); }

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    // Sizes count bytes, so a multibyte piece such as "─" is reserved in full.
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

}  // namespace vantu::cli
