#include "ui/markdown_simple.hpp"

#include <utf8proc.h>

#include <vector>

#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {

namespace {

// Text with a style for each of its bytes, so spans found in the plain text can
// add their style over what the lines already set.
struct StyledBytes {
    std::string text;
    std::vector<Style> styles;
};

StyledBytes bytes_of(const Line& line) {
    StyledBytes out;
    for (const Span& span : line) {
        out.text += span.text;
        out.styles.insert(out.styles.end(), span.text.size(), span.style);
    }
    return out;
}

Line line_of(const StyledBytes& bytes) {
    Line out;
    for (std::size_t i = 0; i < bytes.text.size(); ++i) {
        if (out.empty() || !(out.back().style == bytes.styles[i])) out.push_back(Span{"", bytes.styles[i]});
        out.back().text.push_back(bytes.text[i]);
    }
    return out;
}

// Every `fence` inner `fence` span (inner: one or more characters other than the
// fence character) loses its fences and takes `style` over its own, left to
// right, not overlapping.
StyledBytes replace_spans(const StyledBytes& in, std::string_view fence, const Style& style) {
    const std::string_view text = in.text;
    const char fence_char = fence.front();
    StyledBytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, fence.size()) == fence) {
            std::size_t j = i + fence.size();
            while (j < text.size() && text[j] != fence_char) ++j;
            if (j > i + fence.size() && text.substr(j, fence.size()) == fence) {
                for (std::size_t k = i + fence.size(); k < j; ++k) {
                    out.text.push_back(text[k]);
                    out.styles.push_back(in.styles[k].with(style));
                }
                i = j + fence.size();
                continue;
            }
        }
        out.text.push_back(text[i]);
        out.styles.push_back(in.styles[i]);
        ++i;
    }
    return out;
}

// One or more decimal digits (any script), a full stop and one whitespace character.
bool is_numbered_item(std::string_view trimmed) {
    std::u32string text = common::to_u32(trimmed);
    std::size_t i = 0;
    while (i < text.size() && utf8proc_category(static_cast<utf8proc_int32_t>(text[i])) == UTF8PROC_CATEGORY_ND) ++i;
    return i > 0 && i + 1 < text.size() && text[i] == U'.' && common::is_unicode_space(text[i + 1]);
}

Line format_line(const std::string& line, const Palette& p) {
    for (std::string_view marker : {"### ", "## ", "# "}) {
        if (common::starts_with(line, marker)) return Line{p.MD_HEADER.with(p.BOLD)(line.substr(marker.size()))};
    }
    const std::string trimmed = common::strip(line);
    if (common::starts_with(trimmed, "- ") || common::starts_with(trimmed, "* ")) {
        return "  " + p.MD_LIST("•") + " " + trimmed.substr(2);
    }
    if (is_numbered_item(trimmed)) {
        std::size_t stop = trimmed.find('.');
        return "  " + p.MD_LIST(trimmed.substr(0, stop + 1)) + trimmed.substr(stop + 1);
    }
    return Line{Span{line, {}}};
}

}  // namespace

Line format_markdown_simple(std::string_view text) {
    const Palette& p = palette();
    Line joined;
    // The text is the model's: its controls are made visible before the colours go in.
    const std::vector<std::string> lines = common::split_lines_lf(common::terminal_safe(text));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined.push_back(Span{"\n", {}});
        const Line formatted = format_line(lines[i], p);
        joined.insert(joined.end(), formatted.begin(), formatted.end());
    }
    StyledBytes bytes = replace_spans(bytes_of(joined), "**", p.BOLD);
    return line_of(replace_spans(bytes, "`", p.MD_CODE_BG));
}

void print_with_padding(std::string_view text, int left_padding, int /*right_padding*/) {
    const std::string pad(left_padding > 0 ? static_cast<std::size_t>(left_padding) : 0, ' ');
    std::string out;
    for (const std::string& piece : common::split_lines_lf(text)) out += pad + piece + "\n";
    print_out(out);
}

}  // namespace vantu::ui
