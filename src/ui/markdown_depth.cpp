#include "ui/markdown_depth.hpp"

#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ui/markdown_blocks.hpp"

namespace vantu::ui {

namespace {

bool ends_list_marker(std::string_view line, std::size_t at) {
    return at >= line.size() || line[at] == ' ' || line[at] == '\t';
}

// The list or quote marker starting at `line[at]`, if any.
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

// The backstop's bound, in levels of the bound (the default one at least): wide
// enough for every line of an answer nested within it, item markers and their
// blanks included, and still shallow enough for the layout to lay out.
constexpr int kBackstopFactor = 4;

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
