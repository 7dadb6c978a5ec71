#include "ui/markdown_pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "ui/markdown_blocks.hpp"
#include "ui/markdown_depth.hpp"
#include "ui/markdown_weight.hpp"

namespace vantu::ui {

namespace {

using Leaf = BlockReader::Leaf;

// How many rows' worth of cells a piece keeps for rows when a table's header is
// repeated in it; a wider table goes on as text rather than reparse its header.
constexpr std::size_t kRowsAfterARepeatedHeader = 16;

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// The number an ordered item's line is written with (0 for a bullet).
int written_number(std::string_view line) {
    std::size_t at = line.find_first_not_of(" \t");
    int number = 0;
    for (int digits = 0; at < line.size() && digits < 9 && line[at] >= '0' && line[at] <= '9'; ++at, ++digits)
        number = number * 10 + (line[at] - '0');
    return number;
}

int digits_of(int number) { return static_cast<int>(std::to_string(number).size()); }

// The length of the line `text` starts with at `at`, its end not included, and
// where the next line starts.
std::pair<std::size_t, std::size_t> line_at(std::string_view text, std::size_t at) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) return {text.size(), text.size()};
    return {end, end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1)};
}

// How many items the list at the top that `text` starts with an item of has
// from that item on: read to its end.
int rest_of_list(std::string_view text) {
    BlockReader reader(kMaxMarkdownNesting);
    int items = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto [end, after] = line_at(text, at);
        reader.read(text.substr(at, end - at));
        if (items > 0 && (reader.at_top() || (reader.started_outer_item() && !reader.same_list()))) break;
        if (reader.started_outer_item()) ++items;
        at = after;
    }
    return items;
}

}  // namespace

// The reading of one piece: where it has got to and the cuts seen so far.
struct MarkdownPieces::Scan {
    BlockReader reader{kMaxMarkdownNesting};
    std::size_t at = 0;
    std::size_t between = 0;  // after a line where no block is open
    std::size_t item = 0;     // before an item of the list at the top
    bool item_goes_on = false;
    int item_number = 0;  // that item's in its list, when the list is ordered
    // The ordered list at the top being read: its first number in the whole
    // list and the items read of it; `continued` the number of the first item
    // of a list the piece goes on with.
    int list_start = 0;
    int list_items = 0;
    int continued = 0;
    bool list_continued = false;  // the list being read is the one gone on with
    bool item_continued = false;  // so is the list `item` is in
    std::size_t line_end = 0;
    bool last_blank = true;
    // A table's every row gets a cell for each of its columns, however few it
    // writes, so its cost is counted in cells rather than bytes.
    std::size_t cells = 0;
    std::size_t columns = 0;
    std::size_t rows = 0;             // of the open table in this piece
    std::size_t row_bytes = 0;        // their bytes
    const char* delimiter = nullptr;  // the row `columns` was counted from

    void count_cells(std::size_t line_bytes) {
        if (reader.leaf() != Leaf::MaybeTable) return;
        const std::string_view row = reader.table_delimiter();
        if (row.data() != delimiter) {
            delimiter = row.data();
            columns = static_cast<std::size_t>(std::count(row.begin(), row.end(), '|')) + 1;
            rows = row_bytes = 0;
        }
        cells += columns;
        ++rows;
        row_bytes += line_bytes;
    }

    // The table's rows write about a cell's bar each, as every written-out row
    // does: its cells then cost in proportion to its bytes, and a header
    // repeated in the next piece keeps that so. Rows that leave most cells out
    // would cost the columns for every short line.
    bool rows_write_their_cells() const { return rows > 0 && columns <= row_bytes / rows; }

    // Reads the lines of `text` from `at` that end within `limit` (all of the
    // text when it ends there), each line once, while `go_on` holds after it.
    template <typename GoOn>
    void read(std::string_view text, std::size_t limit, GoOn go_on) {
        // Line ends are looked for within the limit only, so a line longer than
        // a piece is not read to its end once a piece.
        const std::string_view window = text.substr(0, limit);
        while (at < limit) {
            std::size_t end = window.find_first_of("\r\n", at);
            std::size_t after = 0;
            if (end == std::string_view::npos) {
                if (limit < text.size()) return;
                end = after = text.size();
            } else {
                after = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
                if (after > limit) return;
            }
            const std::string_view line = text.substr(at, end - at);
            reader.read(line);
            count_cells(line.size());
            if (reader.started_outer_item()) {
                if (!reader.same_list()) {
                    list_continued = at == 0 && continued > 0;
                    list_start = list_continued ? continued : written_number(line);
                    list_items = 0;
                }
                const int number = reader.ordered_outer_list() ? list_start + list_items++ : 0;
                if (at > 0) {
                    item = at;
                    item_goes_on = reader.same_list() && !last_blank;
                    item_number = number;
                    item_continued = list_continued;
                }
            }
            last_blank = blank_line(line);
            const std::size_t start = at;
            at = line_end = after;
            if (reader.between_blocks() || at == text.size()) between = at;
            if (!go_on(start)) return;
        }
    }
};

MarkdownPiece MarkdownPieces::next() {
    if (reopen_.size() + rest_.size() <= most_) return cut(rest_.size(), false);
    Scan scan;
    for (std::size_t at = 0; at < reopen_.size();) {
        const std::size_t end = reopen_.find('\n', at);
        scan.reader.read(std::string_view(reopen_).substr(at, end - at));
        at = end + 1;
    }
    scan.last_blank = reopen_.empty();
    scan.continued = next_number_;
    // What is carried is kept below half a piece, so a piece always moves on.
    const std::size_t limit = std::min(rest_.size(), most_ - reopen_.size());
    scan.read(rest_, limit, [&](std::size_t) { return scan.cells <= most_; });
    if (scan.between > 0) return cut(scan.between, false);
    if (scan.item > 0) return cut_before_item(scan);
    const Leaf leaf = scan.reader.leaf();
    if (leaf == Leaf::Fence || leaf == Leaf::IndentedCode || leaf == Leaf::MaybeTable) return extend(scan);
    return cut(scan.line_end > 0 ? scan.line_end : within_line(limit), false);
}

// A code block or table open at the end of the piece: the piece goes on to its
// end within the cap, then to the last cut within a piece past it; past the cap
// the block is carried into the next piece.
MarkdownPiece MarkdownPieces::extend(Scan& scan) {
    const Leaf leaf = scan.reader.leaf();
    const std::size_t cap = most_ * (leaf == Leaf::MaybeTable ? table_pieces_ : code_pieces_);
    std::size_t block_end = 0;
    std::size_t code_line = 0;  // before the last line of indented code that is not blank
    const std::size_t limit = std::min(rest_.size(), cap);
    scan.read(rest_, limit, [&](std::size_t start) {
        if (scan.reader.leaf() == leaf && scan.cells > most_) return false;  // carried on instead
        if (scan.reader.leaf() == leaf) {
            if (leaf == Leaf::IndentedCode && !scan.last_blank && start > 0) code_line = start;
            return true;
        }
        block_end = scan.reader.closed_fence() ? scan.at : start;
        return false;
    });
    if (block_end == 0) return carry(scan, limit, code_line);
    scan.read(rest_, std::min(rest_.size(), scan.at + most_), [](std::size_t) { return true; });
    if (scan.between > 0) return cut(scan.between, false);
    if (scan.item > 0) return cut_before_item(scan);
    return cut(block_end, false);
}

// Past the cap: a fence at the top or in quotes is closed at the cut and opened
// again, its info string kept, in the next piece; indented code is cut before a
// line of code, which stays code at the start of a piece; a table at the top has
// its header and delimiter rows repeated. Elsewhere the last line end.
MarkdownPiece MarkdownPieces::carry(const Scan& scan, std::size_t limit, std::size_t code_line) {
    const BlockReader& reader = scan.reader;
    const std::size_t at = scan.line_end > 0 ? scan.line_end : within_line(limit);
    const std::string_view opening = reader.fence_line();
    if (reader.leaf() == Leaf::Fence && reader.only_quotes() && opening.size() < most_ / 2) {
        std::string close(scan.line_end > 0 ? "" : "\n");
        close.append(opening.substr(0, reader.fence_at()));
        close.append(reader.fence_length(), reader.fence_mark());
        return cut(at, true, close + "\n", std::string(opening) + "\n");
    }
    if (reader.leaf() == Leaf::IndentedCode && reader.at_top() && code_line > 0) return cut(code_line, true);
    const std::string_view header = reader.table_header();
    const std::string_view delimiter = reader.table_delimiter();
    // A header is repeated only where it leaves a piece room for many rows, and
    // for rows that cost what they write.
    if (reader.leaf() == Leaf::MaybeTable && reader.at_top() && scan.line_end > 0 &&
        header.size() + delimiter.size() < most_ / 2 && scan.columns * kRowsAfterARepeatedHeader <= most_ &&
        scan.rows_write_their_cells())
        return cut(at, true, {}, std::string(header) + "\n" + std::string(delimiter) + "\n");
    return cut(at, false);
}

// Before an item of the list at the top: an ordered list goes on in the next
// piece from the number it has reached, its markers as wide as its widest,
// which is read ahead for once when the list is first cut.
MarkdownPiece MarkdownPieces::cut_before_item(const Scan& scan) {
    MarkdownPiece piece = cut(scan.item, scan.item_goes_on);
    if (scan.item_number <= 0) return piece;
    if (!scan.item_continued) {
        const int items = rest_of_list(rest_);
        number_width_ = digits_of(scan.item_number + items - 1);
    }
    next_number_ = scan.item_number;
    piece.last_number_width = number_width_;
    return piece;
}

MarkdownPiece MarkdownPieces::cut(std::size_t at, bool goes_on, const std::string& close, std::string reopen) {
    MarkdownPiece piece;
    if (next_number_ > 0) {
        piece.first_number = next_number_;
        piece.first_number_width = number_width_;
        next_number_ = 0;
    }
    piece.text.reserve(reopen_.size() + at + close.size());
    piece.text.append(reopen_).append(rest_.substr(0, at)).append(close);
    taken_ = at;
    rest_.remove_prefix(at);
    reopen_ = rest_.empty() ? std::string() : std::move(reopen);
    piece.goes_on = goes_on && !rest_.empty();
    return piece;
}

// One line longer than a piece: cut after the last blank within the piece, so
// no word is parted, else between characters.
std::size_t MarkdownPieces::within_line(std::size_t at) const {
    const std::size_t blank = rest_.substr(0, at).find_last_of(" \t");
    if (blank != std::string_view::npos && blank > 0) return blank + 1;
    std::size_t cut = at;
    while (cut > 0 && (static_cast<unsigned char>(rest_[cut]) & 0xC0) == 0x80) --cut;
    return cut > 0 ? cut : at;
}

void weighed_markdown_pieces(std::string_view markdown, std::size_t most_weight,
                             const std::function<bool(MarkdownPiece)>& each) {
    MarkdownPieces pieces(markdown, markdown.size());
    // The weight bounds code and tables as it bounds the rest.
    pieces.block_caps(1, 1);
    while (!pieces.done()) {
        pieces.limit(pieces.carried().size() +
                     layout_front_length(pieces.rest(), most_weight, SIZE_MAX, pieces.carried()));
        if (!each(pieces.next())) return;
    }
}

std::size_t markdown_piece_length(std::string_view markdown, std::size_t most) {
    MarkdownPieces pieces(markdown, most);
    pieces.next();
    return pieces.taken();
}

}  // namespace vantu::ui
