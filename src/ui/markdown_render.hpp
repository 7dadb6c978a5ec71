#pragma once
// Markdown (GitHub flavour) laid out as styled terminal lines: headings,
// emphasis, inline code, links, lists, quotes, rules, tables and fenced code
// with a background and keyword colours, wrapped at a width.
#include <string_view>

#include "ui/style.hpp"

namespace vantu::ui {

Lines render_markdown(std::string_view markdown, int width);

}  // namespace vantu::ui
