#include "ui/markdown_simple.hpp"

#include <utf8proc.h>

#include <vector>

#include "common/utf8.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {

namespace {

// Replaces every `fence` inner `fence` span (inner: one or more characters other
// than the fence character) by `open` inner `close`, left to right, not overlapping.
std::string replace_spans(std::string_view text, std::string_view fence, const std::string& open,
                          const std::string& close) {
    const char fence_char = fence.front();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, fence.size()) == fence) {
            std::size_t j = i + fence.size();
            while (j < text.size() && text[j] != fence_char) ++j;
            if (j > i + fence.size() && text.substr(j, fence.size()) == fence) {
                out += open;
                out.append(text.substr(i + fence.size(), j - i - fence.size()));
                out += close;
                i = j + fence.size();
                continue;
            }
        }
        out.push_back(text[i]);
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

std::string format_line(const std::string& line, const Palette& p) {
    for (std::string_view marker : {"### ", "## ", "# "}) {
        if (common::starts_with(line, marker)) return p.MD_HEADER + p.BOLD + line.substr(marker.size()) + p.RESET;
    }
    const std::string trimmed = common::strip(line);
    if (common::starts_with(trimmed, "- ") || common::starts_with(trimmed, "* ")) {
        return "  " + p.MD_LIST + "•" + p.RESET + " " + trimmed.substr(2);
    }
    if (is_numbered_item(trimmed)) {
        std::size_t stop = trimmed.find('.');
        return "  " + p.MD_LIST + trimmed.substr(0, stop + 1) + p.RESET + trimmed.substr(stop + 1);
    }
    return line;
}

}  // namespace

std::string format_markdown_simple(std::string_view text) {
    const Palette& p = palette();
    std::vector<std::string> lines;
    // The text is the model's: its controls are made visible before the colours go in.
    for (const std::string& line : common::split_lines_lf(common::terminal_safe(text)))
        lines.push_back(format_line(line, p));
    std::string joined = common::join(lines, "\n");
    joined = replace_spans(joined, "**", p.BOLD, p.RESET);
    return replace_spans(joined, "`", p.MD_CODE_BG, p.RESET);
}

void print_with_padding(std::string_view text, int left_padding, int /*right_padding*/) {
    const std::string pad(left_padding > 0 ? static_cast<std::size_t>(left_padding) : 0, ' ');
    std::string out;
    for (const std::string& piece : common::split_lines_lf(text)) out += pad + piece + "\n";
    print_out(out);
}

}  // namespace vantu::ui
