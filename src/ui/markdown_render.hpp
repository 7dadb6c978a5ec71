#pragma once
// Markdown (GitHub flavour) laid out as styled terminal lines: headings,
// emphasis, inline code, links, lists, quotes, rules, tables and fenced code
// with a background and keyword colours, wrapped at a width.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ui/style.hpp"

namespace vantu::ui {

// The most Markdown laid out at once. Its parse and layout take up to about a
// kilobyte a byte (a link or an email address every few bytes, a bracket every
// byte), so a longer text is laid out a piece at a time, each cut where no block
// does not change how a block shows (MarkdownPieces), and this bounds the memory whatever the text.
inline constexpr std::size_t kMarkdownPieceBytes = 16 * 1024;

// The lines of `markdown` at `width`: of its pieces in turn, an empty line
// between two but where a block goes on across the cut, until there are
// `most_rows` (the rest is not laid out). Pieces of `piece_bytes`: one past the
// text's size lays it out in one parse.
Lines render_markdown(std::string_view markdown, int width, std::size_t most_rows = SIZE_MAX,
                      std::size_t piece_bytes = kMarkdownPieceBytes);

// Hands the lines of each piece of `markdown` to `each` in turn, so a text of
// any length is laid out holding one piece's lines at a time; with them whether
// they go on with the block the piece before ended in (a list, code or a table
// cut across), which no blank row parts from them.
void render_markdown_pieces(std::string_view markdown, int width, const std::function<void(Lines, bool)>& each);

}  // namespace vantu::ui
