#pragma once
// Bounds on how deep Markdown from outside nests before it is parsed and laid
// out: a model stuck repeating ">" or "- " writes a quote or list nested as deep
// as its answer is long, and the parser, the layout (which copies every row once
// per level) and the stack would each pay for every level.
#include <string>
#include <string_view>

struct cmark_node;

namespace vantu::ui {

// Quotes, lists and emphasis are shown this many levels deep; what lies deeper
// is shown as plain text. Real answers rarely nest past a handful.
inline constexpr int kMaxMarkdownNesting = 32;

// The Markdown with every line's quote and list markers past `max_levels`
// levels escaped, so they read as text. A level is a
// marker or two columns of indentation (the least a nested list item takes), so
// no line, however it continues the lines above it, opens a container deeper.
std::string bound_markdown_nesting(std::string_view markdown, int max_levels = kMaxMarkdownNesting);

// Emphasis, links and other inline spans nested more than `max_depth` deep in
// the parsed document are replaced by their plain text.
void flatten_deep_inlines(cmark_node* root, int max_depth = kMaxMarkdownNesting);

}  // namespace vantu::ui
