#include "search/markdown_html.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/directory_walk.hpp"
#include "ui/markdown_depth.hpp"
#include "ui/syntax.hpp"

namespace vantu::search {

namespace {

// Raw HTML stays: the HTML content kind passes through unchanged anyway, so
// filtering it here would protect nothing.
constexpr int kOptions = CMARK_OPT_UNSAFE;

// Each level of a quote or list is indented on the page; past this many the
// text column of an A4 page would be too narrow to read, and a page renderer
// would spend minutes setting text a few letters a line.
constexpr int kMaxPageNesting = 10;

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct CharDeleter {
    void operator()(char* text) const { std::free(text); }
};

std::string take_text(char* text) {
    std::unique_ptr<char, CharDeleter> owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string hex_colour(int r, int g, int b) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", r & 0xff, g & 0xff, b & 0xff);
    return buffer;
}

// The xterm 256-colour chart: 16 system colours, a 6x6x6 cube, 24 greys.
std::string xterm_colour(int index) {
    static constexpr std::array<std::array<int, 3>, 16> kSystem = {{{0, 0, 0},
                                                                    {128, 0, 0},
                                                                    {0, 128, 0},
                                                                    {128, 128, 0},
                                                                    {0, 0, 128},
                                                                    {128, 0, 128},
                                                                    {0, 128, 128},
                                                                    {192, 192, 192},
                                                                    {128, 128, 128},
                                                                    {255, 0, 0},
                                                                    {0, 255, 0},
                                                                    {255, 255, 0},
                                                                    {0, 0, 255},
                                                                    {255, 0, 255},
                                                                    {0, 255, 255},
                                                                    {255, 255, 255}}};
    if (index < 16) return hex_colour(kSystem[index][0], kSystem[index][1], kSystem[index][2]);
    if (index < 232) {
        const int cube = index - 16;
        auto level = [](int step) { return step == 0 ? 0 : 55 + 40 * step; };
        return hex_colour(level(cube / 36), level(cube / 6 % 6), level(cube % 6));
    }
    const int grey = 8 + 10 * (index - 232);
    return hex_colour(grey, grey, grey);
}

std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text == nullptr ? std::string() : std::string(text);
}

// Puts raw HTML where `node` was and frees the node.
void replace_with_html(cmark_node* node, const std::string& html) {
    cmark_node* block = cmark_node_new(CMARK_NODE_HTML_BLOCK);
    cmark_node_set_literal(block, html.c_str());
    cmark_node_insert_before(node, block);
    cmark_node_unlink(node);
    cmark_node_free(node);
}

std::string code_block_html(cmark_node* node) {
    const char* info_text = cmark_node_get_fence_info(node);
    const std::string info = info_text == nullptr ? std::string() : std::string(info_text);
    const std::string language = info.substr(0, info.find_first_of(" \t{"));
    std::string html =
        language.empty() ? "<pre><code>" : "<pre><code class=\"language-" + escape_html(language) + "\">";
    for (const ui::Line& line : ui::highlight_code(literal(node), language)) {
        for (const ui::Span& span : line) {
            const std::string colour = css_colour_of_sgr(span.style.fg);
            if (colour.empty()) html += escape_html(span.text);
            else html += "<span style=\"color: " + colour + "\">" + escape_html(span.text) + "</span>";
        }
        html += "\n";
    }
    return html + "</code></pre>\n";
}

struct Heading {
    int level = 1;
    std::string id;
    std::string text;
};

// The ids given so far, and for each name the last suffix it took.
struct HeadingIds {
    std::unordered_set<std::string> used;
    std::unordered_map<std::string, std::size_t> last_suffix;

    // `slug` when it is free, else the first free of "<slug>_1", "<slug>_2", ...
    // Every suffix up to the last one a name took is in use (ids stay used), so
    // the search goes on from there: each id is passed over once in all.
    std::string unique_id(const std::string& slug) {
        if (used.insert(slug).second) return slug;
        std::size_t& suffix = last_suffix[slug];
        std::string id;
        do {
            id = slug + "_" + std::to_string(++suffix);
        } while (!used.insert(id).second);
        return id;
    }
};

// Between two steps of the conversion: the user's interrupt, and the deadline.
void check_progress(std::optional<Deadline> deadline) {
    check_search_interrupt();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) throw DeadlinePassed("the deadline passed");
}

// "<h2>" becomes "<h2 id=\"...\">" in the heading's own rendering.
std::string heading_html(cmark_node* node, cmark_llist* extensions, const std::string& id) {
    std::string html = take_text(cmark_render_html(node, kOptions, extensions));
    const std::size_t close = html.find('>');
    if (close == std::string::npos) return html;
    return html.substr(0, close) + " id=\"" + escape_html(id) + "\"" + html.substr(close);
}

// Every node of one type, in document order, collected before any is replaced.
std::vector<cmark_node*> nodes_of_type(cmark_node* root, cmark_node_type type) {
    std::vector<cmark_node*> found;
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(root), cmark_iter_free);
    for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter.get())) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == type) found.push_back(node);
    }
    return found;
}

std::vector<Heading> number_headings(cmark_node* root, cmark_llist* extensions, std::optional<Deadline> deadline) {
    std::vector<Heading> headings;
    HeadingIds ids;
    for (cmark_node* node : nodes_of_type(root, CMARK_NODE_HEADING)) {
        check_progress(deadline);
        Heading heading;
        heading.level = cmark_node_get_heading_level(node);
        heading.text = common::strip(take_text(cmark_render_plaintext(node, CMARK_OPT_DEFAULT, 0)));
        std::string slug = heading_slug(heading.text);
        heading.id = ids.unique_id(slug.empty() ? "section" : slug);
        replace_with_html(node, heading_html(node, extensions, heading.id));
        headings.push_back(std::move(heading));
    }
    return headings;
}

bool is_toc_marker(cmark_node* paragraph) {
    std::string text;
    for (cmark_node* child = cmark_node_first_child(paragraph); child != nullptr; child = cmark_node_next(child)) {
        if (cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
        text += literal(child);
    }
    return common::strip(text) == "[TOC]";
}

// Each heading nests under the nearest earlier heading of a smaller level.
void append_toc_items(const std::vector<Heading>& headings, std::size_t& index, int parent_level, std::string& html) {
    html += "<ul>\n";
    while (index < headings.size() && headings[index].level > parent_level) {
        const Heading& heading = headings[index++];
        html += "<li><a href=\"#" + escape_html(heading.id) + "\">" + escape_html(heading.text) + "</a>";
        if (index < headings.size() && headings[index].level > heading.level) {
            html += "\n";
            append_toc_items(headings, index, heading.level, html);
        }
        html += "</li>\n";
    }
    html += "</ul>\n";
}

std::string toc_html(const std::vector<Heading>& headings) {
    std::string html = "<div class=\"toc\">\n";
    std::size_t index = 0;
    while (index < headings.size()) append_toc_items(headings, index, 0, html);
    if (headings.empty()) html += "<ul></ul>\n";
    return html + "</div>\n";
}

void attach_extensions(cmark_parser* parser) {
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    (void)registered;
    if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
        cmark_parser_attach_syntax_extension(parser, table);
    }
}

}  // namespace

std::string css_colour_of_sgr(std::string_view sgr) {
    const std::vector<std::string> parts = common::split(sgr, ";");
    std::vector<int> numbers;
    for (const std::string& part : parts) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return "";
        numbers.push_back(std::atoi(part.c_str()));
    }
    if (numbers.size() == 3 && numbers[0] == 38 && numbers[1] == 5 && numbers[2] <= 255)
        return xterm_colour(numbers[2]);
    if (numbers.size() == 5 && numbers[0] == 38 && numbers[1] == 2)
        return hex_colour(numbers[2], numbers[3], numbers[4]);
    if (numbers.size() == 1 && numbers[0] >= 30 && numbers[0] <= 37) return xterm_colour(numbers[0] - 30);
    if (numbers.size() == 1 && numbers[0] >= 90 && numbers[0] <= 97) return xterm_colour(numbers[0] - 90 + 8);
    return "";
}

std::string heading_slug(std::string_view text) {
    std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> folded(
        utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>(std::string(text).c_str())), std::free);
    const std::string decomposed = folded ? reinterpret_cast<const char*>(folded.get()) : std::string(text);
    std::string kept;
    for (unsigned char c : decomposed) {
        if (c >= 0x80) continue;  // accents and letters without an ASCII form drop out
        if (std::isalnum(c) || c == '_' || c == '-' || std::isspace(c)) kept += static_cast<char>(std::tolower(c));
    }
    std::string slug;
    bool in_separator_run = false;
    for (char c : common::strip(kept)) {
        const bool separator = c == '-' || std::isspace(static_cast<unsigned char>(c));
        if (!separator) slug += c;
        else if (!in_separator_run) slug += '-';
        in_separator_run = separator;
    }
    return slug;
}

std::string markdown_to_html(std::string_view markdown) { return markdown_to_html(markdown, std::nullopt); }

std::string markdown_to_html(std::string_view markdown, std::optional<Deadline> deadline) {
    check_progress(deadline);
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
    attach_extensions(parser.get());
    const std::string bounded = ui::bound_markdown_nesting(markdown, kMaxPageNesting);
    cmark_parser_feed(parser.get(), bounded.data(), bounded.size());
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
    ui::flatten_deep_inlines(root.get());
    cmark_llist* extensions = cmark_parser_get_syntax_extensions(parser.get());

    for (cmark_node* node : nodes_of_type(root.get(), CMARK_NODE_CODE_BLOCK)) {
        check_progress(deadline);
        replace_with_html(node, code_block_html(node));
    }
    const std::vector<Heading> headings = number_headings(root.get(), extensions, deadline);
    for (cmark_node* node : nodes_of_type(root.get(), CMARK_NODE_PARAGRAPH)) {
        check_progress(deadline);
        if (is_toc_marker(node)) replace_with_html(node, toc_html(headings));
    }
    check_progress(deadline);
    return take_text(cmark_render_html(root.get(), kOptions, extensions));
}

}  // namespace vantu::search
