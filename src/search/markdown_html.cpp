#include "search/markdown_html.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/directory_walk.hpp"
#include "ui/markdown_depth.hpp"
#include "ui/markdown_pieces.hpp"
#include "ui/markdown_references.hpp"
#include "ui/markdown_weight.hpp"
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

// The headings met so far, for a table of contents. A long document has a
// great many, so they are kept packed: each is its level as one byte, then its
// id and its text, each ended by a NUL (the parser turns a NUL in the Markdown
// into U+FFFD, so neither holds one).
struct Headings {
    std::string entries;

    void add(int level, std::string_view id, std::string_view text) {
        entries += static_cast<char>(level);
        entries.append(id);
        entries += '\0';
        entries.append(text);
        entries += '\0';
    }
};

struct HeadingView {
    int level = 1;
    std::string_view id;
    std::string_view text;
    std::size_t next = 0;  // where the next heading's entry begins
};

HeadingView heading_at(std::string_view entries, std::size_t at) {
    HeadingView heading;
    heading.level = static_cast<unsigned char>(entries[at]);
    const std::size_t id_end = entries.find('\0', at + 1);
    const std::size_t text_end = entries.find('\0', id_end + 1);
    heading.id = entries.substr(at + 1, id_end - at - 1);
    heading.text = entries.substr(id_end + 1, text_end - id_end - 1);
    heading.next = text_end + 1;
    return heading;
}

// A set of ids packed for a long document's many: the ids in one text, each
// ended by a NUL (a slug holds none), found through an open table of offsets.
class IdSet {
public:
    // False when `id` was in already.
    bool insert(std::string_view id) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        std::size_t& slot = slot_of(id);
        if (slot != 0) return false;
        slot = ids_.size() + 1;
        ids_.append(id);
        ids_ += '\0';
        ++count_;
        return true;
    }

private:
    // Slots hold an id's offset plus one; 0 is a free slot.
    std::string_view id_at(std::size_t slot) const { return std::string_view(ids_.data() + slot - 1); }

    std::size_t& slot_of(std::string_view id) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t index = std::hash<std::string_view>{}(id)&mask;
        while (slots_[index] != 0 && id_at(slots_[index]) != id) index = (index + 1) & mask;
        return slots_[index];
    }

    void grow() {
        const std::vector<std::size_t> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(16, 2 * old.size()), 0);
        for (std::size_t slot : old) {
            if (slot != 0) slot_of(id_at(slot)) = slot;
        }
    }

    std::string ids_;
    std::vector<std::size_t> slots_;
    std::size_t count_ = 0;
};

// The ids given so far, and for each name the last suffix it took.
struct HeadingIds {
    IdSet used;
    std::unordered_map<std::string, std::size_t> last_suffix;

    // `slug` when it is free, else the first free of "<slug>_1", "<slug>_2", ...
    // Every suffix up to the last one a name took is in use (ids stay used), so
    // the search goes on from there: each id is passed over once in all.
    std::string unique_id(const std::string& slug) {
        if (used.insert(slug)) return slug;
        std::size_t& suffix = last_suffix[slug];
        std::string id;
        do {
            id = slug + "_" + std::to_string(++suffix);
        } while (!used.insert(id));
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

// Numbers the headings of one document (or one piece of it) on from `ids`,
// adding them to `headings`.
void number_headings(cmark_node* root, cmark_llist* extensions, std::optional<Deadline> deadline, HeadingIds& ids,
                     Headings& headings) {
    for (cmark_node* node : nodes_of_type(root, CMARK_NODE_HEADING)) {
        check_progress(deadline);
        const int level = cmark_node_get_heading_level(node);
        const std::string text = common::strip(take_text(cmark_render_plaintext(node, CMARK_OPT_DEFAULT, 0)));
        std::string slug = heading_slug(text);
        const std::string id = ids.unique_id(slug.empty() ? "section" : slug);
        replace_with_html(node, heading_html(node, extensions, id));
        headings.add(level, id, text);
    }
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
void append_toc_items(std::string_view entries, std::size_t& at, int parent_level, std::string& html) {
    auto level_at = [&](std::size_t offset) { return static_cast<unsigned char>(entries[offset]); };
    html += "<ul>\n";
    while (at < entries.size() && level_at(at) > parent_level) {
        const HeadingView heading = heading_at(entries, at);
        at = heading.next;
        html += "<li><a href=\"#" + escape_html(heading.id) + "\">" + escape_html(heading.text) + "</a>";
        if (at < entries.size() && level_at(at) > heading.level) {
            html += "\n";
            append_toc_items(entries, at, heading.level, html);
        }
        html += "</li>\n";
    }
    html += "</ul>\n";
}

std::string toc_html(const Headings& headings) {
    std::string html = "<div class=\"toc\">\n";
    std::size_t at = 0;
    while (at < headings.entries.size()) append_toc_items(headings.entries, at, 0, html);
    if (headings.entries.empty()) html += "<ul></ul>\n";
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

// A document past this size, or one whose tree would pass kWholeTreeBytes, is
// converted in pieces cut where no block is open, one piece parsed and rendered
// at a time, each piece within both bounds, so the parser's tree (many times
// the text it holds) stays bounded. A link defined in one piece is not seen
// from another, so an ordinary document below them converts whole, and a larger
// one is cut as seldom as the bounds allow.
constexpr std::size_t kWholeDocumentBytes = 1024 * 1024;
// The HTML and headings so far of a document past kWholeDocumentBytes grow with
// it, so its pieces are kept small as well.
constexpr std::size_t kPieceBytes = 64 * 1024;
// The parser makes a node, a delimiter or a bracket entry only where the text
// holds one of a few marks: a line end, an emphasis or code run, a bracket, a
// tag, an escape, an entity, a table's bar, or a block's marker at the start of
// a line. Weighed as parser_front_length does, no text takes more than about
// 240 bytes of tree for each unit of weight (1 MB of "[" would take 218 MiB
// whole); a megabyte of prose weighs a few thousand units.
constexpr std::size_t kTreeBytesPerWeight = 256;
constexpr std::size_t kWholeTreeBytes = 20 * 1024 * 1024;
constexpr std::size_t kMostWeight = kWholeTreeBytes / kTreeBytesPerWeight;
// A document converted in pieces holds its HTML and headings so far beside a
// piece's tree, so a piece's tree is kept to half of a whole document's.
constexpr std::size_t kMostPieceWeight = kMostWeight / 2;

// What may start a block at the start of a line (after blanks and markers).
bool is_block_marker(char c) {
    return c == '>' || c == '-' || c == '+' || c == '#' || c == '=' || c == '.' || c == ')' || (c >= '0' && c <= '9') ||
           c == ' ' || c == '\t' || c == '*';
}

// How much of `markdown` the parser may take at once: the longest front within
// `most_bytes` that weighs at most `most_weight`, each mark
// weighed about what the parser makes of it, in units of kTreeBytesPerWeight
// (a run of one mark, such as emphasis, a code span's backticks or blank lines,
// makes one entry). Linear in the front.
std::size_t parser_front_length(std::string_view markdown, std::size_t most_weight,
                                std::size_t most_bytes = kWholeDocumentBytes) {
    std::size_t weight = 0;
    bool line_start = true;
    char previous = '\0';
    ui::TableRows table;
    const std::size_t most = std::min(markdown.size(), most_bytes);
    for (std::size_t at = 0; at < most; ++at) {
        const char c = markdown[at];
        const bool run = c == previous;
        if (c == '\r' || (c == '\n' && previous != '\r')) weight += table.end_line();
        else if (c != '\n') table.see(c);
        previous = c;
        switch (c) {
            case '\n':
            case '\r':
            case '*':
            case '_':
            case '`':
            case '~':
                if (!run) weight += 2;
                break;
            case '<':
            case ']':
                weight += 2;
                break;
            case '[':
            case '!':
            case '\\':
            case '&':
            case '|':
                weight += 1;
                break;
            case '>':
                if (line_start) weight += 2;
                break;
            case '-':
            case '#':
            case '=':
                if (line_start && !run) weight += 1;
                break;
            case '+':
            case '.':
            case ')':
                if (line_start) weight += 1;
                break;
            default:
                break;
        }
        if (weight > most_weight) return at;
        line_start = c == '\n' || c == '\r' || (line_start && is_block_marker(c));
    }
    return most;
}

// A piece that begins within a line goes on with text: the blanks it starts
// with are dropped (a paragraph drops them too) and a mark that would open a
// block there is escaped (a backslash opens none, and may escape already), so
// the piece opens no quote, list, heading or code block the whole would not.
std::string start_within_a_line(std::string_view piece) {
    std::size_t at = piece.find_first_not_of(" \t");
    if (at == std::string_view::npos) return "";
    std::string out(piece.substr(at));
    std::size_t digits = 0;
    while (digits < out.size() && digits < 10 && out[digits] >= '0' && out[digits] <= '9') ++digits;
    if (digits > 0 && digits < out.size() && (out[digits] == '.' || out[digits] == ')')) {
        out.insert(digits, 1, '\\');
    } else if (std::ispunct(static_cast<unsigned char>(out[0])) && out[0] != '\\') {
        out.insert(0, 1, '\\');
    }
    return out;
}

// What goes on from one piece to the next: the ids given, the headings for a
// table of contents, the HTML so far, and where a table of contents goes in it.
struct Conversion {
    HeadingIds ids;
    Headings headings;
    std::string html;
    // Empty when the document converts whole: a "[TOC]" is then filled in at once.
    std::string toc_mark;
    std::vector<std::size_t> toc_offsets;
};

// A comment no document can foresee, standing for a table of contents in a
// piece's HTML until the headings of the later pieces are known. A comment in
// the HTML comes only from raw HTML written in the Markdown, so the mark is
// looked for in the piece's Markdown too before it is trusted there.
std::string toc_mark() {
    std::random_device random;
    std::string mark = "<!--toc ";
    for (int i = 0; i < 4; ++i) mark += std::to_string(random()) + " ";
    // The line end keeps the lines around it as a table of contents leaves them.
    return mark + "-->\n";
}

// Takes every copy of `mark` out of `html`, noting where each was (plus `base`).
std::string cut_marks(std::string_view html, const std::string& mark, std::size_t base,
                      std::vector<std::size_t>& offsets) {
    std::string out;
    out.reserve(html.size());
    for (std::size_t at = html.find(mark); at != std::string_view::npos; at = html.find(mark)) {
        out.append(html.substr(0, at));
        offsets.push_back(base + out.size());
        html.remove_prefix(at + mark.size());
    }
    out.append(html);
    return out;
}

// What a piece is converted with: the link definitions of the whole document
// its links may name, and the number its first item has when it goes on with an
// ordered list.
struct PieceContext {
    const ui::LinkDefinitions* definitions = nullptr;
    int first_number = 0;
};

void convert_piece(std::string_view markdown, std::optional<Deadline> deadline, Conversion& conversion,
                   PieceContext context = {}) {
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
    attach_extensions(parser.get());
    {
        std::string bounded = ui::bound_markdown_nesting(markdown, kMaxPageNesting);
        if (context.definitions != nullptr) bounded.insert(0, context.definitions->used_by(bounded));
        cmark_parser_feed(parser.get(), bounded.data(), bounded.size());
    }
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
    ui::flatten_deep_inlines(root.get());
    cmark_node* first = cmark_node_first_child(root.get());
    if (context.first_number > 0 && first != nullptr && cmark_node_get_type(first) == CMARK_NODE_LIST &&
        cmark_node_get_list_type(first) == CMARK_ORDERED_LIST)
        cmark_node_set_list_start(first, context.first_number);
    cmark_llist* extensions = cmark_parser_get_syntax_extensions(parser.get());

    for (cmark_node* node : nodes_of_type(root.get(), CMARK_NODE_CODE_BLOCK)) {
        check_progress(deadline);
        replace_with_html(node, code_block_html(node));
    }
    number_headings(root.get(), extensions, deadline, conversion.ids, conversion.headings);
    std::string& mark = conversion.toc_mark;
    // Up to its line end, which the parser may write differently.
    while (!mark.empty() && markdown.find(std::string_view(mark).substr(0, mark.size() - 1)) != std::string_view::npos)
        mark = toc_mark();
    for (cmark_node* node : nodes_of_type(root.get(), CMARK_NODE_PARAGRAPH)) {
        check_progress(deadline);
        if (is_toc_marker(node)) replace_with_html(node, mark.empty() ? toc_html(conversion.headings) : mark);
    }
    check_progress(deadline);
    const std::string html = take_text(cmark_render_html(root.get(), kOptions, extensions));
    // The tree goes before the HTML so far grows to take this piece's.
    root.reset();
    parser.reset();
    if (mark.empty()) conversion.html += html;
    else conversion.html += cut_marks(html, mark, conversion.html.size(), conversion.toc_offsets);
}

// Whether the first `length` bytes of `text` end a line.
bool ends_a_line(std::string_view text, std::size_t length) {
    return length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r');
}

// The length of the line `text` starts with, its line end included.
std::size_t line_length(std::string_view text, std::size_t from) {
    const std::size_t end = text.find_first_of("\r\n", from);
    if (end == std::string_view::npos) return text.size();
    return text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
}

// `markdown` a piece at a time, each within `piece_bytes` and kMostPieceWeight
// (a code block or a table may take more, or go on in the next piece with its
// fence or header again). A line longer than a piece is bounded whole before it
// is cut, so a front of it that looks like a rule or a heading still nests no
// deeper than the line.
void convert_in_pieces(std::string_view markdown, std::size_t piece_bytes, std::optional<Deadline> deadline,
                       Conversion& conversion, const ui::LinkDefinitions& definitions, bool lines_bounded = false) {
    bool within_a_line = false;
    ui::MarkdownPieces pieces(markdown, piece_bytes);
    while (!pieces.done()) {
        const std::string_view rest = pieces.rest();
        pieces.limit(parser_front_length(rest, kMostPieceWeight, piece_bytes));
        const ui::MarkdownPiece piece = pieces.next();
        const std::size_t length = pieces.taken();
        if (!lines_bounded && !ends_a_line(rest, length)) {
            const std::size_t line = line_length(rest, length);
            const std::string bounded = ui::bound_markdown_nesting(rest.substr(0, line), kMaxPageNesting);
            convert_in_pieces(bounded, piece_bytes, deadline, conversion, definitions, true);
            pieces = ui::MarkdownPieces(rest.substr(line), piece_bytes);
            continue;
        }
        const PieceContext context{&definitions, piece.first_number};
        if (within_a_line) convert_piece(start_within_a_line(piece.text), deadline, conversion, context);
        else convert_piece(piece.text, deadline, conversion, context);
        within_a_line = !ends_a_line(rest, length);
    }
}

// The converted pieces with the table of contents, of every heading, put in
// where each "[TOC]" stood.
std::string insert_tocs(Conversion& conversion) {
    if (conversion.toc_offsets.empty()) return std::move(conversion.html);
    const std::string toc = toc_html(conversion.headings);
    const std::string_view html = conversion.html;
    std::string out;
    out.reserve(html.size() + toc.size() * conversion.toc_offsets.size());
    std::size_t done = 0;
    for (std::size_t offset : conversion.toc_offsets) {
        out.append(html.substr(done, offset - done));
        out += toc;
        done = offset;
    }
    out.append(html.substr(done));
    return out;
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
    Conversion conversion;
    if (parser_front_length(markdown, kMostWeight) == markdown.size()) {
        convert_piece(markdown, deadline, conversion);
        return std::move(conversion.html);
    }
    conversion.toc_mark = toc_mark();
    const ui::LinkDefinitions definitions(markdown);
    convert_in_pieces(markdown, markdown.size() > kWholeDocumentBytes ? kPieceBytes : kWholeDocumentBytes, deadline,
                      conversion, definitions);
    check_progress(deadline);
    return insert_tocs(conversion);
}

}  // namespace vantu::search
