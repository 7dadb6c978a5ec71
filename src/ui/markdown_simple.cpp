#include "ui/markdown_simple.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {

namespace {

// A byte's style as a small code: the style of its line's part (plain, heading,
// list mark) in the low bits, and the bold and inline-code overlays as flags, in
// place of a whole Style for each byte.
enum StyleCode : unsigned char { kPlain = 0, kHeading = 1, kListMark = 2, kBold = 4, kCode = 8 };
constexpr std::size_t kStyleCodes = 16;

// The joined lines and the style code of each of their bytes.
struct CodedText {
    std::string text;
    std::string codes;

    void add(std::string_view piece, StyleCode code) {
        text.append(piece);
        codes.append(piece.size(), static_cast<char>(code));
    }
};

// One or more decimal digits (any script), a full stop and one whitespace character.
bool is_numbered_item(std::string_view trimmed) {
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const common::Utf8Step step = common::utf8_step(trimmed, pos);
        if (utf8proc_category(static_cast<utf8proc_int32_t>(step.cp)) != UTF8PROC_CATEGORY_ND) break;
        pos += step.length;
    }
    if (pos == 0 || pos + 1 >= trimmed.size() || trimmed[pos] != '.') return false;
    return common::is_unicode_space(common::utf8_step(trimmed, pos + 1).cp);
}

void add_line(std::string_view line, CodedText& out) {
    for (std::string_view marker : {"### ", "## ", "# "}) {
        if (common::starts_with(line, marker)) return out.add(line.substr(marker.size()), kHeading);
    }
    const std::string_view trimmed = common::strip_view(line);
    if (common::starts_with(trimmed, "- ") || common::starts_with(trimmed, "* ")) {
        out.add("  ", kPlain);
        out.add("•", kListMark);
        out.add(" ", kPlain);
        return out.add(trimmed.substr(2), kPlain);
    }
    if (is_numbered_item(trimmed)) {
        const std::size_t stop = trimmed.find('.');
        out.add("  ", kPlain);
        out.add(trimmed.substr(0, stop + 1), kListMark);
        return out.add(trimmed.substr(stop + 1), kPlain);
    }
    out.add(line, kPlain);
}

// The lines of the text made safe to show, each formatted by its kind, joined by line feeds.
CodedText coded_lines(std::string_view text) {
    // The text is the model's: its controls are made visible before the colours go in.
    const std::string safe = common::terminal_safe(text);
    const std::size_t line_count = static_cast<std::size_t>(std::count(safe.begin(), safe.end(), '\n')) + 1;
    CodedText out;
    // A line grows by at most four bytes (a bullet "- " becomes "  • ").
    out.text.reserve(safe.size() + 4 * line_count);
    out.codes.reserve(safe.size() + 4 * line_count);
    const std::string_view all = safe;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = all.find('\n', start);
        add_line(all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), out);
        if (end == std::string_view::npos) break;
        out.add("\n", kPlain);
        start = end + 1;
    }
    return out;
}

// Every `fence` inner `fence` span (inner: one or more characters other than the
// fence character) loses its fences and takes `flag` over its own, left to
// right, not overlapping. The text only shrinks, so it is rewritten in place;
// each search for a closing fence ends before the next opening one can begin,
// so every byte is read a bounded number of times.
void overlay_spans(CodedText& in, std::string_view fence, StyleCode flag) {
    std::string& text = in.text;
    std::string& codes = in.codes;
    const std::string_view view = text;
    const char fence_char = fence.front();
    std::size_t write = 0;
    auto keep = [&](std::size_t from, unsigned char add) {
        text[write] = text[from];
        codes[write] = static_cast<char>(static_cast<unsigned char>(codes[from]) | add);
        ++write;
    };
    std::size_t i = 0;
    while (i < view.size()) {
        if (view.substr(i, fence.size()) == fence) {
            const std::size_t inner = i + fence.size();
            const std::size_t j = std::min(view.find(fence_char, inner), view.size());
            if (j > inner && view.substr(j, fence.size()) == fence) {
                for (std::size_t k = inner; k < j; ++k) keep(k, flag);
                i = j + fence.size();
                continue;
            }
        }
        keep(i++, 0);
    }
    text.resize(write);
    codes.resize(write);
}

// The Style of each code, and for each code the first code of an equal Style, so
// neighbouring bytes whose Styles are equal join one span whatever their codes.
struct StyleTable {
    std::array<Style, kStyleCodes> styles;
    std::array<unsigned char, kStyleCodes> first_equal{};

    explicit StyleTable(const Palette& p) {
        const Style bases[] = {Style{}, p.MD_HEADER.with(p.BOLD), p.MD_LIST, Style{}};
        for (std::size_t code = 0; code < kStyleCodes; ++code) {
            Style style = bases[code & 3];
            if ((code & kBold) != 0) style = style.with(p.BOLD);
            if ((code & kCode) != 0) style = style.with(p.MD_CODE_BG);
            styles[code] = style;
            first_equal[code] = static_cast<unsigned char>(code);
            for (std::size_t earlier = 0; earlier < code; ++earlier) {
                if (styles[earlier] == style) {
                    first_equal[code] = static_cast<unsigned char>(earlier);
                    break;
                }
            }
        }
    }
    unsigned char key(char code) const { return first_equal[static_cast<unsigned char>(code)]; }
};

// The coded text as spans, one for each run of bytes of equal Style; the spans are
// counted first so the line holds no spare room.
Line spans_of(const CodedText& in, const StyleTable& table) {
    const std::size_t size = in.text.size();
    std::size_t runs = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 0 || table.key(in.codes[i]) != table.key(in.codes[i - 1])) ++runs;
    }
    Line out;
    out.reserve(runs);
    std::size_t start = 0;
    for (std::size_t i = 1; i <= size; ++i) {
        if (i < size && table.key(in.codes[i]) == table.key(in.codes[start])) continue;
        out.push_back(Span{in.text.substr(start, i - start), table.styles[table.key(in.codes[start])]});
        start = i;
    }
    return out;
}

}  // namespace

Line format_markdown_simple(std::string_view text) {
    const Palette& p = palette();
    CodedText coded = coded_lines(text);
    overlay_spans(coded, "**", kBold);
    overlay_spans(coded, "`", kCode);
    // The fences taken out leave room the spans can use while they are made.
    coded.text.shrink_to_fit();
    coded.codes.shrink_to_fit();
    return spans_of(coded, StyleTable(p));
}

void print_with_padding(std::string_view text, int left_padding, int /*right_padding*/) {
    const std::string pad(left_padding > 0 ? static_cast<std::size_t>(left_padding) : 0, ' ');
    std::string out;
    for (const std::string& piece : common::split_lines_lf(text)) out += pad + piece + "\n";
    print_out(out);
}

}  // namespace vantu::ui
