#pragma once
// Layout pieces the renderer draws with: anything that can be laid out at a
// width (a Renderable), left margins, framed panels, rules, tables and the spinner.
#include <functional>
#include <string>
#include <vector>

#include "ui/style.hpp"

namespace vantu::ui {

// Lays itself out as styled lines at a given width; evaluated only when drawn.
using Renderable = std::function<Lines(int width)>;

Renderable text_renderable(Line line);     // wrapped at the width
Renderable lines_renderable(Lines lines);  // as they are

// `left` blank columns in front of every line; the inner width shrinks by as much.
Renderable with_left_margin(Renderable inner, int left);

struct PanelSpec {
    std::string title;  // shown in the top border, left-aligned; none when empty
    Style title_style;
    Style border_style;
    int pad_top = 1;
    int pad_bottom = 1;
    int pad_left = 2;
    int pad_right = 2;
};
// A rounded frame across the whole width around `body`; body lines wider than
// the inside are wrapped, the title is cropped.
Renderable panel(Renderable body, PanelSpec spec);
// A panel's parts at `width`, for a body laid out a piece at a time: the top
// border and the padding under it; body lines framed (laid out at the inner
// width); the padding above the bottom border and the border.
int panel_inner_width(const PanelSpec& spec, int width);
Lines panel_top(const PanelSpec& spec, int width);
Lines panel_body(const Lines& body, const PanelSpec& spec, int width);
Lines panel_bottom(const PanelSpec& spec, int width);

// A horizontal line across the width with an optional centred title.
Renderable rule(std::string title, Style style);

struct TableColumn {
    std::string header;
    Style style;  // of the column's cells
    Justify justify = Justify::Left;
    int width = 0;  // fixed content width; 0 lets the content decide
    int min_width = 0;
    int ratio = 0;  // columns with a ratio share the width the others leave
};

struct TableSpec {
    std::vector<TableColumn> columns;
    std::vector<std::vector<Line>> rows;
    bool show_header = true;
    Style header_style;
    Style border_style;
    int pad_left = 1;
    int pad_right = 1;
};
// Heavy header frame, light body frame; cells wrap inside their columns.
Renderable table(TableSpec spec);

// The same table written a row at a time, so that no more than one row is laid
// out at once: its columns are as wide as the header alone makes them.
struct TableParts {
    Renderable top;  // the frame's top and the header
    std::function<Renderable(std::vector<Line> cells)> row;
    Renderable bottom;
};
TableParts table_parts(TableSpec spec);

// The "dots" spinner: the frame for `seconds` since it started.
std::string spinner_frame(double seconds);

}  // namespace vantu::ui
