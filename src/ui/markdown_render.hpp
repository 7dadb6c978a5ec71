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

// The most a piece of Markdown laid out at once may weigh (layout_front_length,
// about the bytes its rows and tree hold at their peak). Ordinary answers
// (prose, lists, quotes, code, tables of some hundreds of rows) are laid out
// whole to 256 KiB and more; a longer text, or one dense with the marks that cost
// most (brackets, emphasis, e-mail addresses, table cells), is laid out a piece
// at a time, cut only between blocks at the top unless one block alone weighs
// more (MarkdownPieces), its link definitions and list numbers going on across.
inline constexpr std::size_t kMarkdownPieceWeight = 24u << 20;
// A live view, laid out again at every redraw, lays out smaller pieces.
inline constexpr std::size_t kMarkdownLivePieceWeight = kMarkdownPieceWeight / 8;

// The lines of `markdown` at `width`: of its pieces in turn, an empty line
// between two but where a block goes on across the cut, until there are
// `most_rows` (the rest is not laid out; links are then resolved within each
// piece only). Pieces of at most `piece_weight`; SIZE_MAX lays the text out in
// one parse.
Lines render_markdown(std::string_view markdown, int width, std::size_t most_rows = SIZE_MAX,
                      std::size_t piece_weight = kMarkdownPieceWeight);

// Hands the lines of each piece of `markdown` to `each` in turn, so a text of
// any length is laid out holding one piece's lines at a time; with them whether
// they go on with the block the piece before ended in (a list, code or a table
// cut across), which no blank row parts from them.
void render_markdown_pieces(std::string_view markdown, int width, const std::function<void(Lines, bool)>& each,
                            std::size_t piece_weight = kMarkdownPieceWeight);

}  // namespace vantu::ui
