#pragma once
// A web page's nesting bounded before it reaches the HTML parser, whose work
// grows with the square of the depth and whose tree is freed one frame per
// level: elements that would open past a fixed depth are cut from the text and
// their content kept, as browsers bound their own trees.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::search {

// Browsers stop nesting at about this depth; no real page comes near it.
inline constexpr std::size_t kMaxHtmlDepth = 512;

// `html` with the start and end tags of elements past `max_depth` removed. The
// depth is followed the way a parser builds its tree closely enough to never
// undercount for plain nesting: end tags close the nearest open element of their
// name, void elements and those whose end tags are implied (p, li, td, option,
// ...) do not count, and the text of scripts, styles and comments holds no tags.
std::string bound_html_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlDepth);

}  // namespace vantu::search
