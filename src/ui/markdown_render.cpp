/*
 * Turns Markdown into rows of styled spans by parsing it with cmark-gfm and walking the tree. Both
 * public functions go through lay_out_pieces, which parses and lays out the text whole or piece by
 * piece and passes the rows to a callback. Within a piece, render_block and render_blocks call
 * each other down through quotes and list items, narrowing the width as they indent, while inline
 * content is gathered into a single Line and then wrapped. The pieces share one arena for their
 * trees, so a piece's tree must be gone before the arena is reset for the next.
 */
#include "ui/markdown_render.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ui/markdown_depth.hpp"
#include "ui/markdown_pieces.hpp"
#include "ui/markdown_references.hpp"
#include "ui/markdown_weight.hpp"
#include "ui/parse_arena.hpp"
#include "ui/syntax.hpp"
#include "ui/widgets.hpp"

namespace vantu::ui {

namespace {

// Overlays laid on top of the surrounding style with Style::with, so emphasis inside a heading or
// a link keeps both looks. The heading array is indexed by level minus one.
struct Styles {
    Style heading[6] = {parse_style("bold underline"), parse_style("bold"),      parse_style("bold italic"),
                        parse_style("bold dim"),       parse_style("underline"), parse_style("italic")};
    Style emphasis = parse_style("italic");
    Style strong = parse_style("bold");
    Style strike = parse_style("strike");
    Style code = parse_style("bold cyan on black");
    Style link = parse_style("bright_blue");
    Style link_url = parse_style("underline blue");
    Style bullet = parse_style("bold");
    Style quote_bar = parse_style("magenta");
    Style rule = parse_style("dim");
    Style code_background = parse_style(std::string("on ") + std::string(kMonokaiBackground));
    Style table_header = parse_style("bold");
};

const Styles& styles() {
    // Built on the first call and kept until the program ends, so the style strings are parsed
    // once and callers may hold the reference.
    static const Styles s;
    return s;
}

// Extension nodes (table, strikethrough, tasklist) get their type values when the extensions are
// registered, so they can't be case labels and are told apart by this name. A null name becomes an
// empty string, which matches none of them.
std::string type_name(cmark_node* node) {
    const char* name = cmark_node_get_type_string(node);
    return name == nullptr ? std::string() : std::string(name);
}

std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text == nullptr ? std::string() : std::string(text);
}

// Joins text to the last span when the styles agree: "a", " " and "b" in one style end as the
// single span "a b". Empty text is dropped, so no empty span is made here.
void add(Line& line, std::string text, const Style& style) {
    if (text.empty()) return;
    if (!line.empty() && line.back().style == style) line.back().text += text;
    else line.push_back(Span{std::move(text), style});
}

void collect_inlines(cmark_node* parent, const Style& style, Line& out);

// Adds one inline node to `out`, with `style` carrying what its ancestors set. The recursion goes
// as deep as the tree does, so it counts on the nesting limits that parse applies first.
void collect_inline(cmark_node* node, const Style& style, Line& out) {
    const Styles& s = styles();
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            add(out, literal(node), style);
            return;
        case CMARK_NODE_SOFTBREAK:
            // A line end in the source is just a blank in a paragraph; as a space it lets
            // wrap_line refill the text to the terminal's width.
            add(out, " ", style);
            return;
        case CMARK_NODE_LINEBREAK:
            add(out, "\n", style);
            return;
        case CMARK_NODE_CODE:
            add(out, literal(node), style.with(s.code));
            return;
        case CMARK_NODE_EMPH:
            collect_inlines(node, style.with(s.emphasis), out);
            return;
        case CMARK_NODE_STRONG:
            collect_inlines(node, style.with(s.strong), out);
            return;
        case CMARK_NODE_LINK: {
            // Gathered apart from `out`, so that the shown text of this link alone can be compared
            // with its url below.
            Line text;
            collect_inlines(node, style.with(s.link), text);
            std::string url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
            std::string shown = plain_text(text);
            out.insert(out.end(), text.begin(), text.end());
            // The url is written out where the text doesn't already show it. An autolinked address
            // repeats its url, and an autolinked mail address differs from it just by the
            // "mailto:" in front, so neither is printed twice.
            if (!url.empty() && url != shown && "mailto:" + shown != url)
                add(out, " (" + url + ")", style.with(s.link_url));
            return;
        }
        case CMARK_NODE_IMAGE:
            // The children of an image are its alternative text, which stands in for the picture;
            // the url isn't shown.
            collect_inlines(node, style.with(s.link), out);
            return;
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            add(out, "[^" + literal(node) + "]", style);
            return;
        default:
            break;
    }
    if (type_name(node) == "strikethrough") {
        collect_inlines(node, style.with(s.strike), out);
        return;
    }
    // A node of another kind shows its own text if it has some, otherwise its children, so content
    // inside an unfamiliar wrapper still appears.
    std::string text = literal(node);
    if (!text.empty()) add(out, text, style);
    else collect_inlines(node, style, out);
}

void collect_inlines(cmark_node* parent, const Style& style, Line& out) {
    for (cmark_node* child = cmark_node_first_child(parent); child != nullptr; child = cmark_node_next(child)) {
        collect_inline(child, style, out);
    }
}

Lines render_blocks(cmark_node* parent, int width, bool tight);
Lines render_block(cmark_node* node, int width);

void append(Lines& out, Lines more) {
    for (Line& line : more) out.push_back(std::move(line));
}

// Each level of nesting copies the rows inside it once more; a prefix joins the
// row's first span when their styles agree, so a row nested deep keeps few spans.
Lines prefixed(Lines body, const Line& first, const Line& rest) {
    Lines out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Blank rows of the body get the prefix too, which keeps the bar of a quote unbroken
        // between its paragraphs.
        Line line = i == 0 ? first : rest;
        for (Span& span : body[i]) add(line, std::move(span.text), span.style);
        out.push_back(std::move(line));
    }
    // An empty list item still shows its marker. A caller that wants nothing for an empty body
    // must check before calling, as the quote case does.
    if (body.empty()) out.push_back(first);
    return out;
}

// A quote or list item is indented only while its body keeps this many
// columns; deeper ones are laid out at the width they are given, so deep
// nesting in a narrow terminal never folds its text a few columns at a time.
constexpr int kMinNestedWidth = 20;

Lines render_code_block(cmark_node* node, int width) {
    std::string info = cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "";
    // The language is what stands before the first blank, tab or brace: "python{1,3}" gives
    // "python". An empty info string gives an empty language.
    std::string language = info.substr(0, info.find_first_of(" \t{"));
    const Style& background = styles().code_background;
    // One column on each side is kept for the margin. At width 1 or 2 the inner width stays 1, so
    // the rows come out three columns wide rather than folding at zero or less.
    const int inner = std::max(1, width - 2);
    Lines out;
    for (const Line& source : highlight_code(literal(node), language)) {
        Line coloured;
        for (const Span& span : source) coloured.push_back(Span{span.text, span.style.with(background)});
        for (const Line& piece : fold_line(coloured, inner)) {
            Line line{Span{" ", background}};
            Line padded = pad_line(piece, inner, background);
            line.insert(line.end(), padded.begin(), padded.end());
            line.push_back(Span{" ", background});
            out.push_back(std::move(line));
        }
    }
    // Without this row an empty code block would yield no lines, and render_blocks would drop it.
    if (out.empty()) out.push_back(Line{Span{std::string(static_cast<std::size_t>(inner + 2), ' '), background}});
    return out;
}

Lines render_table(cmark_node* node, int width) {
    TableSpec spec;
    spec.header_style = styles().table_header;
    // Turned on below once a header row is met. That row fills the column headers, and the others
    // become body rows.
    spec.show_header = false;
    uint16_t count = cmark_gfm_extensions_get_table_columns(node);
    uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
    for (uint16_t c = 0; c < count; ++c) {
        TableColumn column;
        // The parser gives a letter for each column, or zero where no alignment was set; whatever
        // isn't 'r' or 'c' falls to the left.
        char align = alignments ? static_cast<char>(alignments[c]) : 0;
        column.justify = align == 'r' ? Justify::Right : align == 'c' ? Justify::Center : Justify::Left;
        spec.columns.push_back(column);
    }
    for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
        std::vector<Line> cells;
        for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
            Line text;
            collect_inlines(cell, {}, text);
            cells.push_back(std::move(text));
        }
        if (cmark_gfm_extensions_get_table_row_is_header(row) && !spec.show_header) {
            spec.show_header = true;
            // Bounded by both counts, as the row and the column list are separate sizes. The
            // header goes in as plain text, so inline styles in it give way to header_style.
            for (std::size_t c = 0; c < spec.columns.size() && c < cells.size(); ++c) {
                spec.columns[c].header = plain_text(cells[c]);
            }
            continue;
        }
        spec.rows.push_back(std::move(cells));
    }
    return table(std::move(spec))(width);
}

// `least_number_width`: the digits of the widest number of the whole list, when
// it is cut across pieces.
Lines render_list(cmark_node* list, int width, int least_number_width = 0) {
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(list) != 0;
    int number = cmark_node_get_list_start(list);
    int items = 0;
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item)) ++items;
    // Numbers rise from the start, so the last one is the widest. A list of three starting at 8
    // ends at 10, giving width 2: the markers are "  8. " and " 10. ", and their stops line up.
    const int number_width =
        std::max(least_number_width, static_cast<int>(std::to_string(number + std::max(0, items - 1)).size()));
    Lines out;
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item), ++number) {
        std::string marker;
        if (ordered) {
            std::string digits = std::to_string(number);
            // number_width must be at least the digit count, or this unsigned subtraction would
            // wrap round to a huge length. The width taken from the last number above ensures it.
            marker = std::string(static_cast<std::size_t>(number_width) - digits.size() + 1, ' ') + digits + ". ";
        } else {
            marker = " • ";
        }
        // The box joins the marker before it is measured, so the item's later rows are indented
        // past the box as well.
        if (type_name(item) == "tasklist") marker += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "☑ " : "☐ ";
        // Measured in columns, not bytes: the bullet alone takes three bytes in UTF-8.
        const int indent = text_width(marker);
        if (!out.empty() && !tight) out.emplace_back();
        // With a marker three columns wide, width 23 leaves 20 and the item is indented; width 22
        // leaves 19, so the body keeps the full 22 under its marker.
        if (width - indent < kMinNestedWidth) {
            // No room to indent: the marker takes a line of its own above the body.
            out.push_back(Line{Span{marker, styles().bullet}});
            append(out, render_blocks(item, width, tight));
            continue;
        }
        append(out, prefixed(render_blocks(item, width - indent, tight), Line{Span{marker, styles().bullet}},
                             Line{Span{std::string(static_cast<std::size_t>(indent), ' '), {}}}));
    }
    return out;
}

Lines render_block(cmark_node* node, int width) {
    const Styles& s = styles();
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH: {
            Line text;
            collect_inlines(node, {}, text);
            return wrap_line(text, width);
        }
        case CMARK_NODE_HEADING: {
            // Keeps the index into the six heading styles within 0 to 5.
            int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
            Line text;
            collect_inlines(node, s.heading[level - 1], text);
            return wrap_line(text, width);
        }
        case CMARK_NODE_CODE_BLOCK:
            return render_code_block(node, width);
        case CMARK_NODE_HTML_BLOCK: {
            // Raw HTML is shown as its source text. Its closing line feeds are taken off first so
            // they don't become blank rows under the block.
            std::string html = literal(node);
            while (!html.empty() && html.back() == '\n') html.pop_back();
            return wrap_line(Line{Span{html, {}}}, width);
        }
        case CMARK_NODE_THEMATIC_BREAK:
            return rule("", s.rule)(width);
        case CMARK_NODE_BLOCK_QUOTE: {
            const Line bar{Span{"▌ ", s.quote_bar}};
            // Too narrow for the bar: the quote is laid out without one, at the full width.
            if (width - text_width("▌ ") < kMinNestedWidth) return render_blocks(node, width, false);
            Lines body = render_blocks(node, width - text_width("▌ "), false);
            // Must come before prefixed, which would turn an empty quote into a lone bar.
            if (body.empty()) return body;
            return prefixed(std::move(body), bar, bar);
        }
        case CMARK_NODE_LIST:
            return render_list(node, width);
        default:
            break;
    }
    if (type_name(node) == "table") return render_table(node, width);
    return render_blocks(node, width, false);
}

Lines render_blocks(cmark_node* parent, int width, bool tight) {
    Lines out;
    bool first = true;
    for (cmark_node* child = cmark_node_first_child(parent); child != nullptr; child = cmark_node_next(child)) {
        Lines block = render_block(child, width);
        // Skipped before the spacing is decided, so a block that shows nothing doesn't leave two
        // blank rows together.
        if (block.empty()) continue;
        if (!first && !tight) out.emplace_back();
        first = false;
        append(out, std::move(block));
    }
    return out;
}

// Lets unique_ptr hand the parser back to cmark on each way out of parse.
struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// Returns the tree, or null if the parser gives none. Its nodes live in `arena`, so the caller
// must let go of it before resetting the arena.
std::unique_ptr<cmark_node, NodeDeleter> parse(std::string_view markdown, ParseArena& arena) {
    // A static initialiser runs once even when several threads arrive together, so the
    // registration isn't repeated for each piece.
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    (void)registered;
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, arena.mem()));
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
        // The extensions have to be attached before the text is fed in. One that isn't found is
        // passed over, and its syntax is then read as ordinary Markdown.
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), extension);
        }
    }
    // Block nesting is limited in the text before parsing, and inline nesting on the finished tree
    // below. The layout functions recurse over that tree, so its depth is their stack depth.
    const std::string bounded = bound_markdown_nesting(markdown);
    cmark_parser_feed(parser.get(), bounded.data(), bounded.size());
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (document) flatten_deep_inlines(document.get(), kMaxMarkdownNesting, arena.mem());
    return document;
}

// The blocks of a piece: an ordered list it goes on with numbered from where
// the piece before left it, and a list cut at either end with the markers of
// the whole list's widest number.
Lines render_document(cmark_node* document, int width, const MarkdownPiece& piece) {
    cmark_node* first = cmark_node_first_child(document);
    cmark_node* last = cmark_node_last_child(document);
    Lines out;
    for (cmark_node* child = first; child != nullptr; child = cmark_node_next(child)) {
        Lines block;
        // A cut can fall inside the first or last block of a piece, so just an ordered list in
        // those places needs numbers from outside; others take the plain path.
        if (cmark_node_get_type(child) == CMARK_NODE_LIST && cmark_node_get_list_type(child) == CMARK_ORDERED_LIST &&
            (child == first || child == last)) {
            int least_width = 0;
            if (child == first && piece.first_number > 0) {
                // Markdown lets a list be written "1." on each item. Cut after two items, the rest
                // would start again at 1 unless the start is set to 3 here, before render_list
                // reads it.
                cmark_node_set_list_start(child, piece.first_number);
                least_width = piece.first_number_width;
            }
            // One list may be both first and last in its piece, so the wider need wins. If the
            // whole list runs to 120, the part ending at 9 still pads its numbers to three digits.
            if (child == last) least_width = std::max(least_width, piece.last_number_width);
            block = render_list(child, width, least_width);
        } else {
            block = render_block(child, width);
        }
        if (block.empty()) continue;
        if (!out.empty()) out.emplace_back();
        append(out, std::move(block));
    }
    return out;
}

// The piece's tree lives in `arena`, taken back once the piece is laid out; the
// definitions its links may name from elsewhere in the text go before it.
Lines render_piece(std::string_view text, const MarkdownPiece& piece, const LinkDefinitions& definitions, int width,
                   ParseArena& arena) {
    Lines lines;
    std::string with_definitions = definitions.used_by(text);
    // Definitions leave no nodes in the finished tree, so putting them in front adds no rows, and
    // the piece's own first block stays the document's first child, which render_document relies
    // on.
    if (!with_definitions.empty()) with_definitions.append(text);
    const std::string_view markdown = with_definitions.empty() ? text : std::string_view(with_definitions);
    // The tree is freed when this statement ends, before the reset below takes back its memory.
    // The lines outlive both because the spans hold their own copies of the text.
    if (auto document = parse(markdown, arena)) lines = render_document(document.get(), std::max(1, width), piece);
    arena.reset();
    return lines;
}

// Lays out `markdown` a piece at a time, each piece's lines handed to `each`
// until it answers false. The link definitions of the whole text are gathered
// first, unless only its first rows are laid out (a live view, laid out anew at
// each redraw, which so stays in proportion to what it shows).
void lay_out_pieces(std::string_view markdown, int width, std::size_t piece_weight, bool whole_text,
                    const std::function<bool(Lines, bool)>& each) {
    ParseArena arena;
    // The SIZE_MAX test comes first and spares the weighing. Text that fits in one piece is parsed
    // whole, so its definitions are already in it and none need gathering.
    if (piece_weight == SIZE_MAX || layout_front_length(markdown, piece_weight, SIZE_MAX) == markdown.size()) {
        each(render_piece(markdown, {}, {}, width, arena), false);
        return;
    }
    const LinkDefinitions definitions = whole_text ? LinkDefinitions(markdown) : LinkDefinitions();
    bool goes_on = false;
    weighed_markdown_pieces(markdown, piece_weight, [&](const MarkdownPiece& piece) {
        // `goes_on` still holds the previous piece's answer here, which is what tells the receiver
        // whether these rows continue that block. It must be updated after the call, not before.
        const bool more = each(render_piece(piece.text, piece, definitions, width, arena), goes_on);
        goes_on = piece.goes_on;
        return more;
    });
}

}  // namespace

void render_markdown_pieces(std::string_view markdown, int width, const std::function<void(Lines, bool)>& each,
                            std::size_t piece_weight) {
    // Answers true each time, so the layout isn't stopped early. Blank rows between pieces are
    // left to the receiver, which gets `goes_on` to decide.
    lay_out_pieces(markdown, width, piece_weight, true, [&each](Lines lines, bool goes_on) {
        each(std::move(lines), goes_on);
        return true;
    });
}

Lines render_markdown(std::string_view markdown, int width, std::size_t most_rows, std::size_t piece_weight) {
    Lines out;
    // The count is checked after a whole piece is added, so the result may run past most_rows.
    // With a limit of 40 and pieces of 30 and 25 rows, it returns 56, counting the blank row
    // between them.
    lay_out_pieces(markdown, width, piece_weight, most_rows == SIZE_MAX, [&](Lines lines, bool goes_on) {
        // A piece without rows adds no separator, so blank rows don't gather at the start or the
        // end.
        if (!lines.empty() && !out.empty() && !goes_on) out.emplace_back();
        append(out, std::move(lines));
        return out.size() < most_rows;
    });
    return out;
}

}  // namespace vantu::ui
