#pragma once
// Where the command's own lines go: standard output through the terminal's
// output gate (so they never tear through a live region), and the error output.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/terminal_output.hpp"

namespace vantu::cli {

// Plain text shows as text, every escape in it visible; styled text takes its
// colours from its styles only.
void out(std::string_view text);
void out(const common::StyledText& text);
// `text` followed by a line break.
void out_line(std::string_view text = "");
void out_line(const common::StyledText& text);
void err(std::string_view text);
void err(const common::StyledText& text);

// `piece` written `count` times: the rules of the command's listings.
std::string repeated(std::string_view piece, std::size_t count);

}  // namespace vantu::cli
