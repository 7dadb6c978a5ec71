#include "ui/markdown_blocks.hpp"

#include <algorithm>

namespace vantu::ui {

namespace {

constexpr int kTabStop = 4;
constexpr int kCodeIndent = 4;

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// A line read as the Markdown parser reads it: an offset into it and the column
// that offset stands at, tabs reaching to the next stop of four, a tab partly
// taken as indentation counting its columns left.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : line_(line) {}

    std::string_view line() const { return line_; }
    std::size_t offset() const { return offset_; }
    int column() const { return column_; }
    bool at_end(std::size_t at) const { return at >= line_.size(); }
    char peek(std::size_t at) const { return at < line_.size() ? line_[at] : '\n'; }

    // The first character that is not a blank from the offset on; `indent` its columns past the offset.
    void find_first_nonspace() {
        first_nonspace_ = offset_;
        first_nonspace_column_ = column_;
        int to_tab = kTabStop - column_ % kTabStop;
        for (; first_nonspace_ < line_.size(); ++first_nonspace_) {
            if (line_[first_nonspace_] == ' ') {
                ++first_nonspace_column_;
                to_tab = to_tab == 1 ? kTabStop : to_tab - 1;
            } else if (line_[first_nonspace_] == '\t') {
                first_nonspace_column_ += to_tab;
                to_tab = kTabStop;
            } else {
                break;
            }
        }
        indent = first_nonspace_column_ - column_;
        blank = first_nonspace_ >= line_.size();
    }
    std::size_t first_nonspace() const { return first_nonspace_; }

    // Moves on `count` columns (a tab may be taken in part) or, by `columns` false, characters.
    void advance(int count, bool columns) {
        while (count > 0 && offset_ < line_.size()) {
            if (line_[offset_] == '\t') {
                const int to_tab = kTabStop - column_ % kTabStop;
                if (columns) {
                    const bool partial = to_tab > count;
                    const int taken = std::min(count, to_tab);
                    column_ += taken;
                    offset_ += partial ? 0 : 1;
                    count -= taken;
                } else {
                    column_ += to_tab;
                    ++offset_;
                    --count;
                }
            } else {
                ++offset_;
                ++column_;
                --count;
            }
        }
    }
    void advance_to(std::size_t at) { advance(static_cast<int>(at - offset_), false); }

    int indent = 0;
    bool blank = false;

private:
    std::string_view line_;
    std::size_t offset_ = 0;
    int column_ = 0;
    std::size_t first_nonspace_ = 0;
    int first_nonspace_column_ = 0;
};

namespace {

// The length of a run of `c` from `at`.
std::size_t run_of(std::string_view line, std::size_t at, char c) {
    std::size_t end = at;
    while (end < line.size() && line[end] == c) ++end;
    return end - at;
}

bool only_blanks_from(std::string_view line, std::size_t at) {
    for (; at < line.size(); ++at)
        if (!space_or_tab(line[at])) return false;
    return true;
}

// An opening code fence at `at`: its length, or 0.
std::size_t opening_fence(std::string_view line, std::size_t at) {
    if (at >= line.size() || (line[at] != '`' && line[at] != '~')) return 0;
    const std::size_t length = run_of(line, at, line[at]);
    if (length < 3) return 0;
    // A backtick fence's info string holds no backtick.
    if (line[at] == '`' && line.find('`', at + length) != std::string_view::npos) return 0;
    return length;
}

// Whether the line from `at` may be a table's delimiter row: dashes, colons,
// pipes and blanks only.
bool maybe_table_delimiter(std::string_view line, std::size_t at) {
    const std::string_view rest = line.substr(std::min(at, line.size()));
    return rest.find('-') != std::string_view::npos && rest.find_first_not_of("|-: \t") == std::string_view::npos;
}

bool atx_heading(std::string_view line, std::size_t at) {
    const std::size_t hashes = run_of(line, at, '#');
    return hashes >= 1 && hashes <= 6 && (at + hashes >= line.size() || space_or_tab(line[at + hashes]));
}

bool setext_underline(std::string_view line, std::size_t at) {
    if (at >= line.size() || (line[at] != '=' && line[at] != '-')) return false;
    return only_blanks_from(line, at + run_of(line, at, line[at]));
}

bool marker_ends(const LineCursor& cursor, std::size_t at) {
    const char c = cursor.peek(at);
    return c == '\n' || c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// A list item's marker at `at`: its length (0 when none) and where its escape
// goes. An item that would interrupt a paragraph must hold text, and an ordered
// one must start at 1.
Marker list_marker(const LineCursor& cursor, std::size_t at, bool interrupts_paragraph) {
    const std::string_view line = cursor.line();
    if (at >= line.size()) return {};
    std::size_t end = at;
    std::size_t escape_at = at;
    const char c = line[at];
    if (c == '-' || c == '+' || c == '*') {
        end = at + 1;
    } else if (c >= '0' && c <= '9') {
        int number = 0;
        for (; end < line.size() && end - at < 9 && line[end] >= '0' && line[end] <= '9'; ++end)
            number = number * 10 + (line[end] - '0');
        if (end >= line.size() || (line[end] != '.' && line[end] != ')')) return {};
        if (interrupts_paragraph && number != 1) return {};
        escape_at = end++;
    } else {
        return {};
    }
    if (!marker_ends(cursor, end)) return {};
    if (interrupts_paragraph && only_blanks_from(line, end)) return {};
    return {escape_at, end - at};
}

// Reads a Markdown text line by line as the block parser does, as far as the
// containers go: the quotes and list items open (each item with the columns its
// content takes), and the block left open inside the deepest of them, so a code
// line, fenced or indented, is told from a continuation of nested items. A line
}  // namespace

std::size_t BlockReader::match_open_containers(LineCursor& cursor) const {
    std::size_t matched = 0;
    for (; matched < open_.size(); ++matched) {
        const Container& container = open_[matched];
        cursor.find_first_nonspace();
        if (container.quote) {
            if (cursor.indent > 3 || cursor.peek(cursor.first_nonspace()) != '>') break;
            cursor.advance(cursor.indent + 1, true);
            if (space_or_tab(cursor.peek(cursor.offset()))) cursor.advance(1, true);
        } else if (cursor.indent >= container.content_columns) {
            cursor.advance(container.content_columns, true);
        } else if (cursor.blank && container.holds_content) {
            cursor.advance_to(cursor.first_nonspace());
        } else {
            break;
        }
    }
    return matched;
}

// Whether the line belongs to the code block left open (its closing fence too).
bool BlockReader::in_open_code(LineCursor& cursor, bool containers_matched) {
    if (leaf_ != Leaf::Fence && leaf_ != Leaf::IndentedCode) return false;
    if (!containers_matched) {
        leaf_ = Leaf::None;
        return false;
    }
    cursor.find_first_nonspace();
    if (leaf_ == Leaf::IndentedCode) {
        if (cursor.indent >= kCodeIndent || cursor.blank) return true;
        leaf_ = Leaf::None;
        return false;
    }
    const std::size_t at = cursor.first_nonspace();
    if (cursor.indent <= 3 && cursor.peek(at) == fence_mark_) {
        const std::size_t length = run_of(cursor.line(), at, fence_mark_);
        closed_fence_ = length >= fence_length_ && only_blanks_from(cursor.line(), at + length);
        if (closed_fence_) leaf_ = Leaf::None;
    }
    return true;
}

bool BlockReader::thematic_break(std::string_view line, std::size_t at) {
    // A scan that failed at some character fails from every start before it too.
    if (at < no_break_before_ || at >= line.size()) return false;
    const char mark = line[at];
    if (mark != '-' && mark != '*' && mark != '_') return false;
    int count = 0;
    std::size_t end = at;
    for (; end < line.size(); ++end) {
        if (line[end] == mark) ++count;
        else if (!space_or_tab(line[end])) break;
    }
    if (end == line.size() && count >= 3) return true;
    no_break_before_ = std::max(end, at + 1);
    return false;
}

void BlockReader::open_container(Container container) {
    if (!opened_) open_.resize(matched_);  // the containers the line did not go on in are closed
    opened_ = true;
    if (!open_.empty()) open_.back().holds_content = true;
    open_.push_back(container);
}

// The item's content starts after the marker and one to four blanks; with none,
// or five or more (an indented code block inside it), one column past the marker.
void BlockReader::open_item(LineCursor& cursor, int marker_indent, std::size_t marker_end, int marker_length,
                            char marker) {
    cursor.advance_to(marker_end);
    const int marker_end_column = cursor.column();
    LineCursor spaces = cursor;
    while (spaces.column() - marker_end_column <= 5 && space_or_tab(spaces.peek(spaces.offset())))
        spaces.advance(1, true);
    const int blanks = spaces.column() - marker_end_column;
    int padding = marker_length + blanks;
    if (blanks >= 5 || blanks < 1 || spaces.at_end(spaces.offset())) {
        padding = marker_length + 1;
        if (blanks > 0) cursor.advance(1, true);
    } else {
        cursor = spaces;
    }
    open_container(Container{false, marker_indent + padding, false, marker});
}

BlockReader::Opened BlockReader::open_new_blocks(LineCursor& cursor, bool in_paragraph, bool maybe_lazy) {
    const std::string_view line = cursor.line();
    while (true) {
        cursor.find_first_nonspace();
        const std::size_t at = cursor.first_nonspace();
        const bool indented = cursor.indent >= kCodeIndent;
        const bool full = depth() >= max_levels_;
        if (!indented && cursor.peek(at) == '>') {
            if (full) return {std::nullopt, at};
            cursor.advance_to(at + 1);
            if (space_or_tab(cursor.peek(cursor.offset()))) cursor.advance(1, true);
            open_container(Container{true, 0, false});
        } else if (!indented && atx_heading(line, at)) {
            return {Leaf::None};
        } else if (const std::size_t fence = indented ? 0 : opening_fence(line, at); fence > 0) {
            fence_mark_ = line[at];
            fence_length_ = fence;
            fence_line_ = line;
            fence_at_ = at;
            return {Leaf::Fence};
        } else if (!indented && ((in_paragraph && setext_underline(line, at)) || thematic_break(line, at))) {
            return {Leaf::None};
        } else if (const Marker marker = indented ? Marker{} : list_marker(cursor, at, in_paragraph);
                   marker.length > 0) {
            if (full) return {std::nullopt, marker.escape_at};
            open_item(cursor, cursor.indent, at + marker.length, static_cast<int>(marker.length),
                      line[marker.escape_at]);
        } else if (indented && !maybe_lazy && !cursor.blank) {
            return {Leaf::IndentedCode};
        } else {
            return {};
        }
        in_paragraph = false;
        maybe_lazy = false;
    }
}

bool BlockReader::only_quotes() const {
    return std::all_of(open_.begin(), open_.end(), [](const Container& container) { return container.quote; });
}

std::size_t BlockReader::read(std::string_view line) {
    const char outer_marker = open_.empty() || open_[0].quote ? 0 : open_[0].marker;
    closed_fence_ = false;
    const std::size_t escape = read_line(line);
    started_outer_item_ = opened_ && matched_ == 0 && !open_.empty() && !open_[0].quote;
    same_list_ = started_outer_item_ && open_[0].marker == outer_marker;
    if (leaf_ == Leaf::MaybeTable && table_delimiter_.empty()) {
        table_header_ = last_line_;
        table_delimiter_ = line;
    } else if (leaf_ != Leaf::MaybeTable) {
        table_header_ = table_delimiter_ = {};
    }
    last_line_ = line;
    return escape;
}

std::size_t BlockReader::read_line(std::string_view line) {
    LineCursor cursor(line);
    text_at_ = std::string_view::npos;
    began_paragraph_ = false;
    opened_ = false;
    no_break_before_ = 0;
    matched_ = match_open_containers(cursor);
    if (in_open_code(cursor, matched_ == open_.size())) return std::string_view::npos;
    cursor.find_first_nonspace();
    const bool paragraph_open = leaf_ == Leaf::Paragraph || leaf_ == Leaf::MaybeTable;
    const bool in_paragraph = leaf_ == Leaf::Paragraph && matched_ == open_.size() && !cursor.blank;
    const bool table_delimiter =
        in_paragraph && cursor.indent < kCodeIndent && maybe_table_delimiter(line, cursor.first_nonspace());
    const Opened opened = open_new_blocks(cursor, in_paragraph, paragraph_open);
    cursor.find_first_nonspace();
    const bool text = !opened.leaf && (!cursor.blank || opened.escape != std::string_view::npos);
    const Leaf text_leaf = table_delimiter ? Leaf::MaybeTable : Leaf::Paragraph;
    // Text that opens nothing goes on with the open paragraph, in the containers
    // the line did not reach as well: a lazy continuation keeps them open.
    if (text && !opened_ && paragraph_open) {
        if (table_delimiter) leaf_ = text_leaf;
        text_at_ = cursor.first_nonspace();
        return opened.escape;
    }
    if (!opened_) open_.resize(matched_);
    leaf_ = opened.leaf ? *opened.leaf : text ? text_leaf : Leaf::None;
    if (leaf_ == Leaf::Paragraph) {
        text_at_ = cursor.first_nonspace();
        began_paragraph_ = true;
    }
    if ((opened.leaf || text) && !open_.empty()) open_.back().holds_content = true;
    return opened.escape;
}

}  // namespace vantu::ui
