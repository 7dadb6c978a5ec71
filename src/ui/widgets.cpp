/*
 * Builds Renderables: closures that own their content and lay it out afresh at each width they are
 * called with. A panel's top, body and bottom each derive the frame from the same spec and width,
 * which is why they line up even when drawn separately. Tables first settle the content width of
 * the columns in column_widths, then border_line and add_row draw with those numbers. table
 * measures all its rows, while table_parts measures the header alone, so its rows can be drawn one
 * at a time.
 */
#include "ui/widgets.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>

namespace vantu::ui {

namespace {

// Width of the longest run without a space or newline, measured within each span. column_widths
// uses it as the width below which a column is not shrunk at first.
int longest_word(const Line& line) {
    int longest = 0;
    for (const Span& span : line) {
        std::size_t start = 0;
        // The bound includes size(), so an empty rest is measured once as width 0; start then
        // passes the end and the loop stops.
        while (start <= span.text.size()) {
            std::size_t end = span.text.find_first_of(" \n", start);
            if (end == std::string::npos) end = span.text.size();
            longest = std::max(longest, text_width(std::string_view(span.text).substr(start, end - start)));
            start = end + 1;
        }
    }
    return longest;
}

// Lays the line out at 1048576 columns, which ordinary text does not reach, so the result is the
// width it takes without being wrapped to fit.
int natural_width(const Line& line) {
    int widest = 0;
    for (const Line& piece : wrap_line(line, 1 << 20)) widest = std::max(widest, line_width(piece));
    return widest;
}

}  // namespace

Renderable text_renderable(Line line) {
    return [line = std::move(line)](int width) { return wrap_line(line, width); };
}

Renderable lines_renderable(Lines lines) {
    return [lines = std::move(lines)](int) { return lines; };
}

Renderable with_left_margin(Renderable inner, int left) {
    return [inner = std::move(inner), left](int width) {
        // At width 80 with a margin of 4 the inner part gets 76. A margin as wide as the screen
        // still leaves it one column.
        Lines lines = inner(std::max(1, width - left));
        for (Line& line : lines) {
            // Empty lines stay empty: no trailing blanks in copied text.
            if (!line.empty()) line.insert(line.begin(), Span{std::string(static_cast<std::size_t>(left), ' '), {}});
        }
        return lines;
    };
}

namespace {

// The 3 is two borders and one column of content, so the inside is never narrower than 1. With the
// default padding the smallest panel is 7 wide.
int panel_width(const PanelSpec& spec, int width) { return std::max(width, spec.pad_left + spec.pad_right + 3); }

// Padding the content to exactly `inner` puts the right border in the same column on every line.
// Callers pass content that is no wider than that.
Line framed(const Line& content, const PanelSpec& spec, int inner) {
    Line line{Span{"│", spec.border_style}};
    Line padded = pad_line(content, inner);
    line.push_back(Span{std::string(static_cast<std::size_t>(spec.pad_left), ' '), {}});
    line.insert(line.end(), padded.begin(), padded.end());
    line.push_back(Span{std::string(static_cast<std::size_t>(spec.pad_right), ' '), {}});
    line.push_back(Span{"│", spec.border_style});
    return line;
}

}  // namespace

// At width 80 with the default padding this is 80 - 2 - 2 - 2 = 74. Bodies laid out in pieces
// should use this width, or panel_body wraps them again.
int panel_inner_width(const PanelSpec& spec, int width) {
    return panel_width(spec, width) - 2 - spec.pad_left - spec.pad_right;
}

Lines panel_top(const PanelSpec& spec, int width) {
    width = panel_width(spec, width);
    Lines out;
    Line top{Span{"╭─", spec.border_style}};
    int used = 2;
    if (!spec.title.empty()) {
        // Cropping to width - 4 leaves room for the two columns on the left, at least one dash and
        // the corner. The title "Plan" at width 20 takes 6 columns with its blanks, so 11 dashes
        // follow: 2 + 6 + 11 + 1 = 20.
        Line title = crop_line(Line{Span{" " + spec.title + " ", spec.title_style}}, width - 4);
        used += line_width(title);
        top.insert(top.end(), title.begin(), title.end());
    }
    top.push_back(Span{repeat("─", width - 1 - used) + "╮", spec.border_style});
    out.push_back(std::move(top));
    for (int i = 0; i < spec.pad_top; ++i) out.push_back(framed({}, spec, panel_inner_width(spec, width)));
    return out;
}

Lines panel_body(const Lines& body, const PanelSpec& spec, int width) {
    const int inner = panel_inner_width(spec, width);
    Lines out;
    // A body line wider than the frame (a command to copy, a long path) is
    // wrapped inside it: cropped, it could read as a different text.
    for (const Line& line : body) {
        // A line that fits is framed as it is and does not go through wrap_line.
        if (line_width(line) <= inner) {
            out.push_back(framed(line, spec, inner));
            continue;
        }
        for (const Line& piece : wrap_line(line, inner)) out.push_back(framed(piece, spec, inner));
    }
    return out;
}

Lines panel_bottom(const PanelSpec& spec, int width) {
    width = panel_width(spec, width);
    Lines out;
    for (int i = 0; i < spec.pad_bottom; ++i) out.push_back(framed({}, spec, panel_inner_width(spec, width)));
    out.push_back(Line{Span{"╰" + repeat("─", width - 2) + "╯", spec.border_style}});
    return out;
}

Renderable panel(Renderable body, PanelSpec spec) {
    // The body is asked for its lines at the inner width, while the three parts take the outer
    // width and work out the inner one themselves.
    return [body = std::move(body), spec = std::move(spec)](int width) {
        Lines out = panel_top(spec, width);
        for (Line& line : panel_body(body(panel_inner_width(spec, width)), spec, width)) out.push_back(std::move(line));
        for (Line& line : panel_bottom(spec, width)) out.push_back(std::move(line));
        return out;
    };
}

Renderable rule(std::string title, Style style) {
    return [title = std::move(title), style](int width) {
        if (title.empty()) return Lines{Line{Span{repeat("─", width), style}}};
        // Two columns are kept free so that a dash stands on each side of the title. An odd
        // remainder goes to the right: "Log" at width 20 takes 5, leaving 7 dashes on the left and
        // 8 on the right.
        Line label = crop_line(Line{Span{" " + title + " ", style}}, std::max(0, width - 2));
        int rest = width - line_width(label);
        int left = rest / 2;
        Line line{Span{repeat("─", left), style}};
        line.insert(line.end(), label.begin(), label.end());
        line.push_back(Span{repeat("─", rest - left), style});
        return Lines{line};
    };
}

namespace {

// Returns the content width of each column, without padding or borders. Three columns with the
// default padding use 4 borders and 6 blanks, so a width of 80 leaves a budget of 70.
std::vector<int> column_widths(const TableSpec& spec, int width) {
    const int n = static_cast<int>(spec.columns.size());
    const int overhead = (n + 1) + n * (spec.pad_left + spec.pad_right);
    const int budget = std::max(n, width - overhead);
    std::vector<int> widths(n, 0), minimum(n, 1);
    bool has_ratio = false;
    for (int c = 0; c < n; ++c) {
        const TableColumn& column = spec.columns[c];
        // A fixed width is its own minimum too, so the shrinking below touches it only after the
        // flexible columns have reached theirs.
        if (column.width > 0) {
            widths[c] = column.width;
            minimum[c] = column.width;
            continue;
        }
        int natural = spec.show_header ? natural_width(Line{Span{column.header, {}}}) : 0;
        int word = longest_word(Line{Span{column.header, {}}});
        for (const auto& row : spec.rows) {
            // Rows may have fewer cells than there are columns.
            if (c < static_cast<int>(row.size())) {
                natural = std::max(natural, natural_width(row[c]));
                word = std::max(word, longest_word(row[c]));
            }
        }
        widths[c] = std::max({natural, column.min_width, 1});
        // The longest word should stay whole, but only up to 12 columns; otherwise one long path
        // could keep its column from shrinking.
        minimum[c] = std::max(1, std::min(word, 12));
        has_ratio |= column.ratio > 0;
    }
    if (has_ratio) {
        int fixed = 0, ratios = 0;
        for (int c = 0; c < n; ++c) {
            if (spec.columns[c].ratio > 0) ratios += spec.columns[c].ratio;
            else fixed += widths[c];
        }
        int left = budget - fixed;
        for (int c = 0; c < n; ++c) {
            const TableColumn& column = spec.columns[c];
            // The share replaces the natural width. With a budget of 70, 30 taken by the others
            // and ratios 1 and 3, the columns get 10 and 30. A min_width above the share wins, and
            // the loop below then takes back what exceeds the budget.
            if (column.ratio > 0) widths[c] = std::max(column.min_width, left * column.ratio / ratios);
        }
    }
    // Too wide for the screen: take columns from the widest first, fixed ones last.
    int total = std::accumulate(widths.begin(), widths.end(), 0);
    while (total > budget) {
        int widest = -1;
        for (int c = 0; c < n; ++c) {
            // The strict comparison gives ties to the leftmost column. Widths 40 and 20 with a
            // budget of 50 end as 30 and 20 if the first column's minimum allows it.
            if (widths[c] > minimum[c] && (widest < 0 || widths[c] > widths[widest])) widest = c;
        }
        // Every column is at its minimum and the table is still too wide, so words are broken and
        // fixed columns give way, down to a width of 1.
        if (widest < 0) {
            for (int c = 0; c < n; ++c) {
                if (widths[c] > 1 && (widest < 0 || widths[c] > widths[widest])) widest = c;
            }
        }
        if (widest < 0) break;
        --widths[widest];
        --total;
    }
    return widths;
}

struct BoxRow {
    std::string_view left, fill, cross, right;
};

// The fill covers content and padding. Widths 3 and 5 with a pad of 2 give runs of 5 and 7, which
// with three junctions make 15 columns, as wide as a row from add_row.
Line border_line(const BoxRow& box, const std::vector<int>& widths, int pad, const Style& style) {
    std::string text(box.left);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        text += repeat(box.fill, widths[c] + pad);
        text += c + 1 < widths.size() ? box.cross : box.right;
    }
    return Line{Span{text, style}};
}

// Wraps each cell in its own column; the tallest cell sets the row's height and shorter ones are
// filled with blank lines. Missing cells are drawn empty, and cells beyond the last column are
// ignored.
void add_row(Lines& out, const std::vector<Line>& cells, const TableSpec& spec, const std::vector<int>& widths,
             std::string_view edge, const Style& cell_base) {
    std::vector<Lines> wrapped;
    std::size_t height = 1;
    for (std::size_t c = 0; c < widths.size(); ++c) {
        Line cell = c < cells.size() ? cells[c] : Line{};
        // The styles are layered from the general to the particular: row base, column, then the
        // span's own.
        for (Span& span : cell) span.style = cell_base.with(spec.columns[c].style).with(span.style);
        Lines lines = cell.empty() ? Lines{Line{}} : wrap_line(cell, widths[c]);
        height = std::max(height, lines.size());
        wrapped.push_back(std::move(lines));
    }
    for (std::size_t r = 0; r < height; ++r) {
        Line line{Span{std::string(edge), spec.border_style}};
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const Line content = r < wrapped[c].size() ? wrapped[c][r] : Line{};
            line.push_back(Span{std::string(static_cast<std::size_t>(spec.pad_left), ' '), {}});
            Line aligned = align_line(content, widths[c], spec.columns[c].justify);
            line.insert(line.end(), aligned.begin(), aligned.end());
            line.push_back(Span{std::string(static_cast<std::size_t>(spec.pad_right), ' '), {}});
            line.push_back(Span{std::string(edge), spec.border_style});
        }
        out.push_back(std::move(line));
    }
}

}  // namespace

namespace {

void add_table_top(Lines& out, const TableSpec& spec, const std::vector<int>& widths) {
    const int pad = spec.pad_left + spec.pad_right;
    if (!spec.show_header) {
        out.push_back(border_line({"┌", "─", "┬", "┐"}, widths, pad, spec.border_style));
        return;
    }
    out.push_back(border_line({"┏", "━", "┳", "┓"}, widths, pad, spec.border_style));
    std::vector<Line> headers;
    for (const TableColumn& column : spec.columns) headers.push_back(Line{Span{column.header, {}}});
    TableSpec header_spec = spec;
    header_spec.rows.clear();
    // Column styles are cleared in the copy so that they do not mix into the header; alignment and
    // padding still come from the columns.
    for (TableColumn& column : header_spec.columns) column.style = {};
    add_row(out, headers, header_spec, widths, "┃", spec.header_style);
    // This border joins the heavy header above to the light body below.
    out.push_back(border_line({"┡", "━", "╇", "┩"}, widths, pad, spec.border_style));
}

void add_table_bottom(Lines& out, const TableSpec& spec, const std::vector<int>& widths) {
    out.push_back(border_line({"└", "─", "┴", "┘"}, widths, spec.pad_left + spec.pad_right, spec.border_style));
}

}  // namespace

Renderable table(TableSpec spec) {
    return [spec = std::move(spec)](int width) {
        Lines out;
        if (spec.columns.empty()) return out;
        std::vector<int> widths = column_widths(spec, width);
        add_table_top(out, spec, widths);
        for (const auto& row : spec.rows) add_row(out, row, spec, widths, "│", {});
        add_table_bottom(out, spec, widths);
        return out;
    };
}

TableParts table_parts(TableSpec spec) {
    // Without rows, column_widths depends only on the columns and the width, so each part finds
    // the same numbers on its own. The parts must be drawn at one width to line up; a plain column
    // headed "Name" is 4 wide and longer cells wrap.
    spec.rows.clear();
    // The closures outlive this call and share one unchanging spec instead of copying it for each
    // row.
    auto shared = std::make_shared<const TableSpec>(std::move(spec));
    const auto part = [shared](auto add) -> Renderable {
        return [shared, add](int width) {
            Lines out;
            if (!shared->columns.empty()) add(out, column_widths(*shared, width));
            return out;
        };
    };
    return TableParts{
        .top = part([shared](Lines& out, const std::vector<int>& widths) { add_table_top(out, *shared, widths); }),
        .row =
            [shared, part](std::vector<Line> cells) {
                return part([shared, cells = std::move(cells)](Lines& out, const std::vector<int>& widths) {
                    add_row(out, cells, *shared, widths, "│", {});
                });
            },
        .bottom =
            part([shared](Lines& out, const std::vector<int>& widths) { add_table_bottom(out, *shared, widths); }),
    };
}

std::string spinner_frame(double seconds) {
    static constexpr std::array<std::string_view, 10> frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    constexpr double interval = 0.08;
    // Negative times count as 0, which keeps the index in range. At 0.25 s the quotient is 3.125,
    // so the fourth frame shows; a full turn takes 0.8 s.
    long index = static_cast<long>(std::floor(std::max(0.0, seconds) / interval));
    return std::string(frames[static_cast<std::size_t>(index % static_cast<long>(frames.size()))]);
}

}  // namespace vantu::ui
