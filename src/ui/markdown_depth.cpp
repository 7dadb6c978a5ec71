#include "ui/markdown_depth.hpp"

#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace vantu::ui {

namespace {

bool ends_list_marker(std::string_view line, std::size_t at) {
    return at >= line.size() || line[at] == ' ' || line[at] == '\t';
}

// Where the list or quote marker starting at `line[at]` has the character whose
// escape makes it text (its only character, or an ordered item's "." or ")"),
// and its length; a length of 0 when no marker starts there.
struct Marker {
    std::size_t escape_at = 0;
    std::size_t length = 0;
};

Marker marker_at(std::string_view line, std::size_t at) {
    const char c = line[at];
    if (c == '>') return {at, 1};
    if ((c == '-' || c == '+' || c == '*') && ends_list_marker(line, at + 1)) return {at, 1};
    std::size_t end = at;
    while (end < line.size() && end - at < 9 && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > at && end < line.size() && (line[end] == '.' || line[end] == ')') && ends_list_marker(line, end + 1))
        return {end, end - at + 1};
    return {};
}

// The backstop that holds whatever the reading of the blocks below gets wrong:
// where the line's markers pass `max_levels`, counting every marker and every
// two columns of indentation as a level (the least a nested item takes), so no
// line, however it continues the lines above it, opens a container deeper.
std::size_t backstop_escape(std::string_view line, int max_levels) {
    int levels = 0;
    int column = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t') {
            const int run_start = column;
            for (; at < line.size() && (line[at] == ' ' || line[at] == '\t'); ++at)
                column = line[at] == '\t' ? (column / 4 + 1) * 4 : column + 1;
            levels += (column - run_start) / 2;
            continue;
        }
        const Marker marker = marker_at(line, at);
        if (marker.length == 0) break;
        if (levels >= max_levels) return marker.escape_at;
        ++levels;
        at += marker.length;
        column += static_cast<int>(marker.length);
    }
    return std::string_view::npos;
}

constexpr int kTabStop = 4;
// The backstop's bound, in levels of the bound (the default one at least): wide
// enough for every line of an answer nested within it, item markers and their
// blanks included, and still shallow enough for the layout to lay out.
constexpr int kBackstopFactor = 4;
constexpr int kCodeIndent = 4;

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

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
// that would open a container past the bound gets that marker escaped.
class BlockReader {
public:
    explicit BlockReader(int max_levels) : max_levels_(max_levels) {}

    // Where `line`'s marker is escaped, or npos.
    std::size_t read(std::string_view line);
    // No container and no block is open: what follows starts afresh.
    bool between_blocks() const { return open_.empty() && leaf_ == Leaf::None; }

private:
    // The block left open inside the deepest container. HTML blocks are read as
    // paragraphs; where a paragraph may have become a table (a line that may be a
    // table's delimiter row came after it), any marker opens and text goes on
    // lazily, so the reading never nests less than the parser does.
    enum class Leaf { None, Paragraph, MaybeTable, Fence, IndentedCode };
    struct Container {
        bool quote = false;
        int content_columns = 0;  // an item's: what a line must be indented to go on in it
        bool holds_content = false;
    };
    // What the line's start opened: a block other than a container (a fence, a
    // heading, a rule), else text; and where a marker past the bound is escaped.
    struct Opened {
        std::optional<Leaf> leaf;
        std::size_t escape = std::string_view::npos;
    };

    std::size_t match_open_containers(LineCursor& cursor) const;
    bool in_open_code(LineCursor& cursor, bool containers_matched);
    Opened open_new_blocks(LineCursor& cursor, bool in_paragraph, bool maybe_lazy);
    void open_item(LineCursor& cursor, int marker_indent, std::size_t marker_end, int marker_length);
    void open_container(Container container);
    bool thematic_break(std::string_view line, std::size_t at);
    int depth() const { return static_cast<int>(opened_ ? open_.size() : matched_); }

    int max_levels_;
    std::vector<Container> open_;
    Leaf leaf_ = Leaf::None;
    char fence_mark_ = 0;
    std::size_t fence_length_ = 0;
    // Per line: the containers it went on in, whether it opened one, and where
    // a scan for a thematic break is known to fail from.
    std::size_t matched_ = 0;
    bool opened_ = false;
    std::size_t no_break_before_ = 0;
};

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
        if (length >= fence_length_ && only_blanks_from(cursor.line(), at + length)) leaf_ = Leaf::None;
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
void BlockReader::open_item(LineCursor& cursor, int marker_indent, std::size_t marker_end, int marker_length) {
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
    open_container(Container{false, marker_indent + padding, false});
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
            return {Leaf::Fence};
        } else if (!indented && ((in_paragraph && setext_underline(line, at)) || thematic_break(line, at))) {
            return {Leaf::None};
        } else if (const Marker marker = indented ? Marker{} : list_marker(cursor, at, in_paragraph);
                   marker.length > 0) {
            if (full) return {std::nullopt, marker.escape_at};
            open_item(cursor, cursor.indent, at + marker.length, static_cast<int>(marker.length));
        } else if (indented && !maybe_lazy && !cursor.blank) {
            return {Leaf::IndentedCode};
        } else {
            return {};
        }
        in_paragraph = false;
        maybe_lazy = false;
    }
}

std::size_t BlockReader::read(std::string_view line) {
    LineCursor cursor(line);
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
        return opened.escape;
    }
    if (!opened_) open_.resize(matched_);
    leaf_ = opened.leaf ? *opened.leaf : text ? text_leaf : Leaf::None;
    if ((opened.leaf || text) && !open_.empty()) open_.back().holds_content = true;
    return opened.escape;
}

bool is_inline_container(cmark_node* node) {
    return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE &&
           cmark_node_first_child(node) != nullptr;
}

using IterPtr = std::unique_ptr<cmark_iter, void (*)(cmark_iter*)>;

std::string plain_text_of(cmark_node* root) {
    std::string text;
    IterPtr iter(cmark_iter_new(root), cmark_iter_free);
    for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter.get())) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter.get());
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_SOFTBREAK:
                text += ' ';
                break;
            case CMARK_NODE_LINEBREAK:
                text += '\n';
                break;
            default:
                if (const char* literal = cmark_node_get_literal(node)) text += literal;
        }
    }
    return text;
}

}  // namespace

std::string bound_markdown_nesting(std::string_view markdown, int max_levels) {
    std::string out;
    out.reserve(markdown.size());
    BlockReader reader(max_levels);
    const int backstop_levels = kBackstopFactor * std::max(max_levels, kMaxMarkdownNesting);
    std::size_t start = 0;
    while (start <= markdown.size()) {
        std::size_t end = markdown.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = markdown.size();
        const std::string_view line = markdown.substr(start, end - start);
        const std::size_t escape = std::min(reader.read(line), backstop_escape(line, backstop_levels));
        if (escape == std::string_view::npos) {
            out.append(line);
        } else {
            out.append(line.substr(0, escape));
            out += '\\';
            out.append(line.substr(escape));
        }
        if (end == markdown.size()) break;
        // A carriage return and line feed end one line.
        const std::size_t line_end = markdown.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        out.append(markdown.substr(end, line_end));
        start = end + line_end;
    }
    return out;
}

std::size_t markdown_piece_length(std::string_view markdown, std::size_t most) {
    if (markdown.size() <= most) return markdown.size();
    BlockReader reader(kMaxMarkdownNesting);
    std::size_t between_blocks = 0;
    std::size_t last_line_end = 0;
    // Line ends are looked for within the piece only, so a line longer than any
    // piece is not read to its end once a piece.
    const std::string_view window = markdown.substr(0, most);
    for (std::size_t start = 0; start < most;) {
        const std::size_t end = window.find_first_of("\r\n", start);
        if (end == std::string_view::npos) break;
        reader.read(markdown.substr(start, end - start));
        start = end + (markdown.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (start > most) break;
        last_line_end = start;
        if (reader.between_blocks()) between_blocks = start;
    }
    if (between_blocks > 0) return between_blocks;
    if (last_line_end > 0) return last_line_end;
    // One line longer than a piece: cut between characters.
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(markdown[cut]) & 0xC0) == 0x80) --cut;
    return cut > 0 ? cut : most;
}

void flatten_deep_inlines(cmark_node* root, int max_depth, cmark_mem* mem) {
    std::vector<cmark_node*> too_deep;
    int depth = 0;
    IterPtr iter(cmark_iter_new(root), cmark_iter_free);
    for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter.get())) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (!is_inline_container(node)) continue;
        if (event == CMARK_EVENT_EXIT) {
            --depth;
            continue;
        }
        if (depth == max_depth) too_deep.push_back(node);
        ++depth;
    }
    iter.reset();
    for (cmark_node* node : too_deep) {
        cmark_node* text =
            mem != nullptr ? cmark_node_new_with_mem(CMARK_NODE_TEXT, mem) : cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(text, plain_text_of(node).c_str());
        cmark_node_insert_before(node, text);
        cmark_node_free(node);  // unlinks it; the library frees a subtree without recursing
    }
}

}  // namespace vantu::ui
