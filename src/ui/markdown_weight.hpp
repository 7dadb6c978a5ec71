#pragma once
// What laying out a front of a Markdown text will cost, weighed from its marks
// in one pass, so a long text is laid out in pieces of a bounded cost rather
// than of a bounded size: prose is laid out a long way at once, and the marks
// that make many nodes and rows (brackets, emphasis, addresses, table cells)
// take a piece's room sooner.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vantu::ui {

// A table's every row makes a cell for each column of its delimiter row, however
// few it writes, so each line within a table weighs as many cells as there are
// columns (one more than the delimiter row's bars, less a bar at either end).
class TableRows {
public:
    void see(char c) {
        if (c == '|') ++bars_;
        if (c == '-') dash_ = true;
        if (c != '|' && c != '-' && c != ':' && c != ' ' && c != '\t') delimiters_only_ = false;
        if (c == ' ' || c == '\t') return;
        if (blank_) starts_with_bar_ = c == '|';
        ends_with_bar_ = c == '|';
        blank_ = false;
    }

    // The cells of the line that ends here.
    std::size_t end_line() {
        std::size_t cells = 0;
        if (blank_) columns_ = 0;
        else if (delimiters_only_ && dash_ && bars_ > 0)
            columns_ = std::max<std::size_t>(1, bars_ + 1 - starts_with_bar_ - ends_with_bar_);
        else cells = columns_;
        bars_ = 0;
        dash_ = false;
        delimiters_only_ = blank_ = true;
        return cells;
    }

private:
    std::size_t columns_ = 0;  // of the table the lines are in; 0 outside one
    std::size_t bars_ = 0;
    bool dash_ = false;
    bool delimiters_only_ = true;
    bool blank_ = true;
    bool starts_with_bar_ = false;
    bool ends_with_bar_ = false;
};

// About what the terminal layout of `markdown` holds at its peak, in bytes: its
// rows and the parser's tree together. Prose weighs some fifty bytes a byte.
//
// The longest front of `markdown` within `most_bytes` whose layout weighs at
// most `most_weight`, laid out after `carried` (a table's header or a fence
// carried into the piece, weighed with it); linear in the front.
std::size_t layout_front_length(std::string_view markdown, std::size_t most_weight, std::size_t most_bytes,
                                std::string_view carried = {});

}  // namespace vantu::ui
