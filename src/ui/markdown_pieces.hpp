#pragma once
// A long Markdown text cut into pieces, each parsed and laid out on its own so
// the memory stays that of one piece, and each cut where it does not change how
// a block shows: where no block is open, else before the next item of a list at
// the top; a fenced or indented code block or a table is not cut within a cap
// (code parses into one node, so its cap is wide), and past it the fence is
// closed and opened again, or the table's header repeated, in the next piece.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantu::ui {

// A code block, fenced or indented, may take this many pieces' worth: it parses
// into one node, and its layout, keyword colours included, takes about a
// hundred bytes a byte on the screen (its rows padded to the width) and fifty
// in HTML, where text may take a kilobyte a byte.
inline constexpr std::size_t kMarkdownCodePieces = 16;
// A table, whose rows all count for its columns' widths, may take this many
// pieces' worth; its cells parse as any text does, so the cap stays near a piece.
inline constexpr std::size_t kMarkdownTablePieces = 4;

struct MarkdownPiece {
    // The Markdown to lay out: a part of the text, with a fence opened before it
    // or closed after it (or a table's header before it) when code or a table
    // goes on across the cut.
    std::string text;
    // The next piece goes on with the block this one ends in (a list, code, a
    // table), so no blank row belongs between them.
    bool goes_on = false;
    // The piece starts with items of an ordered list begun before it: the number
    // its first item has in the whole list (0 when not).
    int first_number = 0;
    // The digits of the widest number of an ordered list cut at the piece's start
    // and at its end (0 when none is), so its markers keep one column throughout.
    int first_number_width = 0;
    int last_number_width = 0;
};

// The pieces of a text in turn, each of at most `most` bytes (and `most` table
// cells, a row costing a cell per column) unless it holds a code block or table
// within their caps. Every byte is read a bounded number
// of times however many pieces there are. The text must outlive the reading.
class MarkdownPieces {
public:
    MarkdownPieces(std::string_view markdown, std::size_t most) : rest_(markdown), most_(most) {}

    bool done() const { return rest_.empty(); }
    // The text not yet taken, and what the next piece opens with before it (a
    // fence or a table's header carried across the cut).
    std::string_view rest() const { return rest_; }
    std::string_view carried() const { return reopen_; }
    // The bound in bytes of the pieces from the next on; never so low that what
    // is carried leaves the next piece no room to move on.
    void limit(std::size_t most) { most_ = std::max(most, 2 * reopen_.size() + 2); }
    MarkdownPiece next();
    // How many bytes of the text the last piece took.
    std::size_t taken() const { return taken_; }
    // How many pieces' worth a code block and a table may take before they are
    // carried into the next piece (kMarkdownCodePieces and kMarkdownTablePieces
    // unless set); 1 where the bound is already what a piece may cost.
    void block_caps(std::size_t code_pieces, std::size_t table_pieces) {
        code_pieces_ = code_pieces;
        table_pieces_ = table_pieces;
    }

private:
    struct Scan;
    MarkdownPiece cut(std::size_t at, bool goes_on, const std::string& close = {}, std::string reopen = {});
    MarkdownPiece extend(Scan& scan);
    MarkdownPiece carry(const Scan& scan, std::size_t limit, std::size_t code_line);
    MarkdownPiece cut_before_item(const Scan& scan);
    std::size_t within_line(std::size_t at) const;

    std::string_view rest_;
    std::size_t most_;
    std::string reopen_;
    std::size_t taken_ = 0;
    std::size_t code_pieces_ = kMarkdownCodePieces;
    std::size_t table_pieces_ = kMarkdownTablePieces;
    // An ordered list cut before one of its items: the number that item has in
    // the whole list, and the digits of the list's last number.
    int next_number_ = 0;
    int number_width_ = 0;
};

// The pieces of `markdown` in turn, each weighing at most `most_weight` as laid
// out (layout_front_length, with what it carries) unless one block alone
// weighs more, handed to `each` until it answers false.
void weighed_markdown_pieces(std::string_view markdown, std::size_t most_weight,
                             const std::function<bool(MarkdownPiece)>& each);

// How many bytes of `markdown` its first piece takes (see MarkdownPieces).
std::size_t markdown_piece_length(std::string_view markdown, std::size_t most);

}  // namespace vantu::ui
