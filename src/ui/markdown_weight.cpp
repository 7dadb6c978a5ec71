#include "ui/markdown_weight.hpp"

#include <algorithm>
#include <cctype>

namespace vantu::ui {

namespace {

// Bytes of layout and printing, measured on long runs of each mark laid out at
// 80 columns:
// every byte shows in a row; a line end may start a row (a list item's, a
// table's; a blank line only parts blocks), and a line of code a row padded to
// the width in coloured spans; a
// mark that makes inline nodes (a bracket, an emphasis or code run, a tag, an
// escape, an entity, a link written out) makes a node, a span and a delimiter
// or bracket entry; a table cell a cell whatever it holds. Within a fence
// marks make no nodes.
constexpr std::size_t kByte = 32;
// A line laid out as one paragraph is copied whole on its way to rows and to
// the screen, so past a few kilobytes its bytes weigh three times as much.
constexpr std::size_t kLongLine = 4096;
constexpr std::size_t kLongLineByte = 64;
constexpr std::size_t kLineEnd = 500;
constexpr std::size_t kBlankLine = 100;
constexpr std::size_t kCodeLine = 1600;
constexpr std::size_t kCell = 1200;
constexpr std::size_t kOpenBracket = 250;
constexpr std::size_t kCloseBracket = 600;
constexpr std::size_t kRun = 400;
constexpr std::size_t kTag = 400;
constexpr std::size_t kEscape = 350;
constexpr std::size_t kEntity = 320;
constexpr std::size_t kBlockMarker = 200;
constexpr std::size_t kLink = 1200;  // "www." or "://"
// An e-mail address is found after the line is parsed, by splitting the text
// node it stands in, and each split costs about as much as the text before it
// on the line: a line of addresses costs in proportion to its square.
constexpr std::size_t kAddress = 200;

bool block_marker(char c) {
    return c == '>' || c == '-' || c == '+' || c == '#' || c == '=' || c == '.' || c == ')' || (c >= '0' && c <= '9') ||
           c == ' ' || c == '\t' || c == '*';
}

bool ends_with(std::string_view text, std::size_t end, std::string_view tail) {
    return end >= tail.size() && text.substr(end - tail.size(), tail.size()) == tail;
}

// Whether the scheme that ends before the ":" at `colon` starts a link's
// destination ("](http", "<http"), which is no text to find a link in.
bool link_destination(std::string_view text, std::size_t colon) {
    std::size_t start = colon;
    while (start > 0 && colon - start < 16 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    return start > 0 && (text[start - 1] == '(' || text[start - 1] == '<');
}

// The weight of the marks outside code.
std::size_t mark_weight(std::string_view text, std::size_t at, bool run, std::size_t line_begin) {
    switch (text[at]) {
        case '*':
        case '_':
        case '`':
        case '~':
            return run ? 0 : kRun;
        case '[':
            return kOpenBracket;
        case ']':
            return kCloseBracket;
        case '<':
            return kTag;
        case '\\':
        case '!':
            return kEscape;
        case '&':
            return kEntity;
        case '@':
            return kAddress + (at - line_begin);
        case '.':
            return ends_with(text, at, "www") ? kLink : 0;
        case '/':
            return ends_with(text, at, ":/") && !link_destination(text, at - 2) ? kLink : 0;
        default:
            return 0;
    }
}

// A fence's opening or closing run at the start of a line: a line of code is
// told from text by it, as near as a weight needs.
class Fences {
public:
    bool in_code() const { return mark_ != 0; }

    // A run of `c` starts at `at` at the start of a line (after blanks and
    // quote markers); it opens or closes a fence when three or more long.
    void see_run(std::string_view text, std::size_t at) {
        const char c = text[at];
        if (c != '`' && c != '~') return;
        std::size_t length = 0;
        while (at + length < text.size() && text[at + length] == c) ++length;
        if (length < 3) return;
        if (mark_ == 0) {
            mark_ = c;
            length_ = length;
        } else if (c == mark_ && length >= length_) {
            mark_ = 0;
        }
    }

private:
    char mark_ = 0;
    std::size_t length_ = 0;
};

// The weight of a text read a byte at a time, its state carried from one text
// to the next.
class LayoutWeigher {
public:
    // Weighs `text` from its start up to `most` bytes while the weight stays
    // within `most_weight`; how far it got.
    std::size_t weigh(std::string_view text, std::size_t most, std::size_t most_weight) {
        for (std::size_t at = 0; at < most; ++at) {
            step(text, at);
            if (weight_ > most_weight) return at;
        }
        return most;
    }

private:
    void step(std::string_view text, std::size_t at) {
        const char c = text[at];
        const bool run = c == previous_;
        weight_ += kByte + (at >= line_begin_ + kLongLine ? kLongLineByte : 0);
        if (c == '\r' || (c == '\n' && previous_ != '\r')) {
            const std::size_t cells = table_.end_line();
            weight_ += fences_.in_code() ? kCodeLine : blank_ ? kBlankLine : kLineEnd + kCell * cells;
            line_begin_ = at + 1;
        } else if (c == '\n') {
            line_begin_ = at + 1;
        } else if (!fences_.in_code()) {
            table_.see(c);
        }
        previous_ = c;
        if (line_start_ && (c == '`' || c == '~')) fences_.see_run(text, at);
        if (!fences_.in_code()) {
            weight_ += mark_weight(text, at, run, std::min(line_begin_, at));
            // Each quote a line opens prefixes every row of it with a bar.
            if (line_start_ && (c == '>' || (!marked_ && c != ' ' && c != '\t' && block_marker(c)))) {
                weight_ += kBlockMarker;
                marked_ = true;
            }
        }
        line_start_ = c == '\n' || c == '\r' || (line_start_ && block_marker(c));
        if (c == '\n' || c == '\r') marked_ = false;
        blank_ = c == '\n' || c == '\r' || (blank_ && (c == ' ' || c == '\t'));
    }

    std::size_t weight_ = 0;
    bool line_start_ = true;
    bool marked_ = false;  // the line's start has been weighed as a block's
    bool blank_ = true;    // the line holds nothing but blanks so far
    std::size_t line_begin_ = 0;
    char previous_ = '\0';
    TableRows table_;
    Fences fences_;
};

}  // namespace

std::size_t layout_front_length(std::string_view markdown, std::size_t most_weight, std::size_t most_bytes,
                                std::string_view carried) {
    LayoutWeigher weigher;
    if (weigher.weigh(carried, carried.size(), most_weight) < carried.size()) return 0;
    return weigher.weigh(markdown, std::min(markdown.size(), most_bytes), most_weight);
}

}  // namespace vantu::ui
