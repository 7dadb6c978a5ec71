#pragma once
// Where the command's own lines go: standard output through the terminal's
// output gate (so they never tear through a live region), and the error output.
#include <string_view>

namespace vantu::cli {

void out(std::string_view text);
// `text` followed by a line break.
void out_line(std::string_view text = "");
void err(std::string_view text);

}  // namespace vantu::cli
