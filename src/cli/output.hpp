#pragma once
// Where the command's own lines go: standard output through the terminal's
// output gate (so they never tear through a live region), and the error output.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::cli {

void out(std::string_view text);
// `text` followed by a line break.
void out_line(std::string_view text = "");
void err(std::string_view text);

// `piece` written `count` times: the rules of the command's listings.
std::string repeated(std::string_view piece, std::size_t count);

}  // namespace vantu::cli
