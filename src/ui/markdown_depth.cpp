#include "ui/markdown_depth.hpp"

#include <cmark-gfm.h>

#include <memory>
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

void bound_line(std::string_view line, int max_levels, std::string& out) {
    int levels = 0;
    int column = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t') {
            // A run of indentation continues at most one list item per two columns.
            const int run_start = column;
            for (; at < line.size() && (line[at] == ' ' || line[at] == '\t'); ++at)
                column = line[at] == '\t' ? (column / 4 + 1) * 4 : column + 1;
            levels += (column - run_start) / 2;
            continue;
        }
        const Marker marker = marker_at(line, at);
        if (marker.length == 0) break;
        if (levels >= max_levels) {
            out.append(line.substr(0, marker.escape_at));
            out += '\\';
            out.append(line.substr(marker.escape_at));
            return;
        }
        ++levels;
        at += marker.length;
        column += static_cast<int>(marker.length);
    }
    out.append(line);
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
    std::size_t start = 0;
    while (true) {
        std::size_t end = markdown.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = markdown.size();
        bound_line(markdown.substr(start, end - start), max_levels, out);
        if (end == markdown.size()) break;
        out += markdown[end];
        start = end + 1;
    }
    return out;
}

void flatten_deep_inlines(cmark_node* root, int max_depth) {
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
        cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(text, plain_text_of(node).c_str());
        cmark_node_insert_before(node, text);
        cmark_node_free(node);  // unlinks it; the library frees a subtree without recursing
    }
}

}  // namespace vantu::ui
