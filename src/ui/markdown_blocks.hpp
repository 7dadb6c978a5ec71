#pragma once
// Markdown read line by line as the block parser reads it, without building the
// tree: which containers and which block each line leaves open. The nesting
// bound and the cutting of long texts into pieces both steer by it.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vantu::ui {

class LineCursor;

// Where a list or quote marker has the character whose escape makes it text (its
// only character, or an ordered item's "." or ")"), and its length; a length of
// 0 when there is no marker.
struct Marker {
    std::size_t escape_at = 0;
    std::size_t length = 0;
};

// Reads a Markdown text line by line as the block parser does, as far as the
// containers go: the quotes and list items open (each item with the columns its
// content takes), and the block left open inside the deepest of them, so a code
// line, fenced or indented, is told from a continuation of nested items. A line
// that would open a container past the bound gets that marker escaped.
class BlockReader {
public:
    // The block left open inside the deepest container. HTML blocks are read as
    // paragraphs; where a paragraph may have become a table (a line that may be a
    // table's delimiter row came after it), any marker opens and text goes on
    // lazily, so the reading never nests less than the parser does.
    enum class Leaf { None, Paragraph, MaybeTable, Fence, IndentedCode };

    explicit BlockReader(int max_levels) : max_levels_(max_levels) {}

    // Where `line`'s marker is escaped, or npos.
    std::size_t read(std::string_view line);
    // No container and no block is open: what follows starts afresh.
    bool between_blocks() const { return open_.empty() && leaf_ == Leaf::None; }
    Leaf leaf() const { return leaf_; }
    // No container is open but quotes, which a line's own markers reopen.
    bool only_quotes() const;
    bool at_top() const { return open_.empty(); }
    // The last line started an item of a list at the top (not inside a quote or
    // item), and, by `same_list`, one that goes on the list of the item before.
    bool started_outer_item() const { return started_outer_item_; }
    bool same_list() const { return same_list_; }
    // The list at the top is an ordered one.
    bool ordered_outer_list() const {
        return !open_.empty() && !open_[0].quote && (open_[0].marker == '.' || open_[0].marker == ')');
    }
    // Where the last line's text starts when it is paragraph text (npos when it
    // is not), and whether it began the paragraph.
    std::size_t text_at() const { return text_at_; }
    bool began_paragraph() const { return began_paragraph_; }
    // The last line closed the fenced code block it was in.
    bool closed_fence() const { return closed_fence_; }
    // The open fence's opening line and where the fence starts in it.
    std::string_view fence_line() const { return fence_line_; }
    std::size_t fence_at() const { return fence_at_; }
    std::size_t fence_length() const { return fence_length_; }
    char fence_mark() const { return fence_mark_; }
    // The rows that made the open paragraph a table: its header and delimiter.
    std::string_view table_header() const { return table_header_; }
    std::string_view table_delimiter() const { return table_delimiter_; }

private:
    struct Container {
        bool quote = false;
        int content_columns = 0;  // an item's: what a line must be indented to go on in it
        bool holds_content = false;
        char marker = 0;  // an item's bullet, or its number's "." or ")"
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
    void open_item(LineCursor& cursor, int marker_indent, std::size_t marker_end, int marker_length, char marker);
    void open_container(Container container);
    bool thematic_break(std::string_view line, std::size_t at);
    int depth() const { return static_cast<int>(opened_ ? open_.size() : matched_); }
    std::size_t read_line(std::string_view line);

    int max_levels_;
    std::vector<Container> open_;
    Leaf leaf_ = Leaf::None;
    char fence_mark_ = 0;
    std::size_t fence_length_ = 0;
    std::string_view fence_line_;
    std::size_t fence_at_ = 0;
    std::string_view last_line_;
    std::string_view table_header_;
    std::string_view table_delimiter_;
    // Per line: the containers it went on in, whether it opened one, and where
    // a scan for a thematic break is known to fail from.
    std::size_t matched_ = 0;
    bool opened_ = false;
    std::size_t no_break_before_ = 0;
    bool started_outer_item_ = false;
    bool same_list_ = false;
    bool closed_fence_ = false;
    std::size_t text_at_ = std::string_view::npos;
    bool began_paragraph_ = false;
};

}  // namespace vantu::ui
