#pragma once
// Simple source colouring in the Monokai scheme: keywords, strings, numbers,
// comments and called names, by a small lexer shared by the common languages.
#include <string_view>

#include "ui/style.hpp"

namespace vantu::ui {

// Monokai's background, drawn behind code blocks.
inline constexpr std::string_view kMonokaiBackground = "color(235)";  // #272822

// One Line per source line (tabs expanded to 4 blanks); no background set.
Lines highlight_code(std::string_view code, std::string_view language);

}  // namespace vantu::ui
