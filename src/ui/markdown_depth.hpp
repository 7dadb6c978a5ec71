#pragma once
// Bounds on how deep Markdown from outside nests before it is parsed and laid
// out: a model stuck repeating ">" or "- " writes a quote or list nested as deep
// as its answer is long, and the parser, the layout (which copies every row once
// per level) and the stack would each pay for every level.
#include <string>
#include <string_view>

struct cmark_node;
struct cmark_mem;

namespace vantu::ui {

// Quotes, lists and emphasis are shown this many levels deep; what lies deeper
// is shown as plain text. Real answers rarely nest past a handful.
inline constexpr int kMaxMarkdownNesting = 32;

// The Markdown with every quote or list marker that would open a container past
// `max_levels` escaped, so it reads as text; nothing else changes, so an answer
// nested within the bound comes back as it was. The lines are read as the block
// parser reads them (the quotes and items open, code blocks, thematic breaks,
// lazy continuations), in one pass. Behind that reading a backstop counts every
// marker and every two columns of indentation as a level, as no nested item takes
// less, and escapes what passes four times the bound (the default one at least) on
// any line, code included.
std::string bound_markdown_nesting(std::string_view markdown, int max_levels = kMaxMarkdownNesting);

// Emphasis, links and other inline spans nested more than `max_depth` deep in
// the parsed document are replaced by their plain text, in nodes taken from
// `mem` (the tree's allocator; the library's own when null).
void flatten_deep_inlines(cmark_node* root, int max_depth = kMaxMarkdownNesting, cmark_mem* mem = nullptr);

}  // namespace vantu::ui
