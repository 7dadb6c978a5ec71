#include "ui/style.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "common/shown_text.hpp"
#include "common/terminal_output.hpp"
#include "common/utf8.hpp"
#include "ui/graphemes.hpp"

namespace vantu::ui {

namespace {

struct NamedColour {
    std::string_view name;
    int sgr;       // 30..37 / 90..97 for the sixteen colours, else -1
    int index256;  // xterm chart index when sgr is -1
};

constexpr std::array<NamedColour, 29> kNamedColours{{
    {"black", 30, 0},         {"red", 31, 0},
    {"green", 32, 0},         {"yellow", 33, 0},
    {"blue", 34, 0},          {"magenta", 35, 0},
    {"cyan", 36, 0},          {"white", 37, 0},
    {"bright_black", 90, 0},  {"bright_red", 91, 0},
    {"bright_green", 92, 0},  {"bright_yellow", 93, 0},
    {"bright_blue", 94, 0},   {"bright_magenta", 95, 0},
    {"bright_cyan", 96, 0},   {"bright_white", 97, 0},
    {"grey", 90, 0},          {"purple4", -1, 55},
    {"purple", -1, 129},      {"dark_violet", -1, 128},
    {"magenta1", -1, 201},    {"orange1", -1, 214},
    {"dark_orange", -1, 208}, {"grey50", -1, 244},
    {"grey62", -1, 247},      {"red3", -1, 160},
    {"green4", -1, 28},       {"grey30", -1, 239},
    {"grey70", -1, 249},
}};

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' '; }

void append_span(Line& line, std::string_view text, const Style& style) {
    if (text.empty()) return;
    if (!line.empty() && line.back().style == style) {
        line.back().text.append(text);
    } else {
        line.push_back(Span{std::string(text), style});
    }
}

// A run of text in one style that is either all blanks or holds none.
struct Piece {
    std::string_view text;
    const Style* style;
    bool blank;
    int width;
};

// Calls `fn` with each Piece of a text in one style, in order.
template <typename Fn>
void for_each_piece(std::string_view text, const Style& style, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        const bool blank = is_blank(text[i]);
        const std::size_t start = i;
        while (i < text.size() && is_blank(text[i]) == blank) ++i;
        const std::string_view piece = text.substr(start, i - start);
        fn(Piece{piece, &style, blank, text_width(piece)});
    }
}

// Control characters would move the cursor behind the layout's back (a carriage
// return from a CRLF file, a bell) or send the terminal a command: tabs become
// blanks and every other control, a colour sequence too, shows in its visible
// form. A span's text is only text: its colour is its style.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A tab is a single byte, so the pieces between tabs stay whole characters.
        const std::size_t next = std::min(text.find('\t', pos), text.size());
        out += common::terminal_safe(text.substr(pos, next - pos));
        if (next == text.size()) break;
        out += "    ";
        pos = next + 1;
    }
    return out;
}

Line printable(const Line& line) {
    Line out;
    for (const Span& span : line) append_span(out, printable(span.text), span.style);
    return out;
}

bool is_printable(std::string_view text) {
    return text.find('\t') == std::string_view::npos && common::is_terminal_safe(text);
}

// The line as printable() makes it, which is the line itself when it has no empty
// span, no two neighbours in one style and nothing to show otherwise; a long plain
// line is then read where it is, not copied.
const Line& printable(const Line& line, Line& made) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const bool as_is =
            !line[i].text.empty() && (i == 0 || !(line[i - 1].style == line[i].style)) && is_printable(line[i].text);
        if (!as_is) {
            made = printable(line);
            return made;
        }
    }
    return line;
}

// Appends as much of `text` as fits in `room` columns, as the screen shows it;
// returns the bytes taken. Characters shown together are taken together, and a
// control whole, so what is taken fits the room; and nothing of no width follows
// the room's last column, where a terminal can take it for the start of the next
// row (libvterm does), so a cluster ending in a mark or selector stops short of it.
std::size_t take_columns(std::string_view text, int room, int& taken_width) {
    std::size_t pos = 0;
    taken_width = 0;
    while (pos < text.size() && taken_width < room) {
        const Cluster cluster = cluster_at(text, pos, room - taken_width);
        const int reached = taken_width + cluster.width;
        if (reached > room || (reached == room && cluster.ends_without_width)) break;
        taken_width = reached;
        pos += cluster.length;
    }
    return pos;
}

// What of a cluster no row holds whole (a run of Hangul leading jamo, emoji
// joined without end) goes into the `room` left of a row: as many of its
// characters as fit, those of no width at the cut dropped, as a terminal would
// take one after the last column for the start of the next row. A character
// wider than an empty row (a wide one in a row of one column) shows as marks
// filling it. Appends to `line`; returns the bytes of `text` used, 0 for none.
std::size_t take_characters(std::string_view text, int room, bool row_empty, Line& line, const Style& style,
                            int& taken_width) {
    std::size_t pos = 0;
    taken_width = 0;
    while (pos < text.size()) {
        const common::ShownChar shown = common::shown_char_at(text, pos);
        if (taken_width + shown.width > room || (taken_width == room && shown.width == 0)) break;
        taken_width += shown.width;
        pos += shown.length;
    }
    if (pos > 0) {
        append_span(line, text.substr(0, pos), style);
        std::size_t used = pos;
        while (used < text.size()) {
            const common::ShownChar shown = common::shown_char_at(text, used);
            if (shown.width != 0) break;
            used += shown.length;
        }
        return used;
    }
    if (!row_empty) return 0;
    taken_width = room;
    append_span(line, std::string(static_cast<std::size_t>(room), '?'), style);
    return common::shown_char_at(text, 0).length;
}

// Appends to `line` what of `text` goes into the `room` left of a row `width`
// columns wide; returns the bytes used, 0 when the row is done.
std::size_t take_row(std::string_view text, int width, int used, Line& line, const Style& style, int& taken_width) {
    std::size_t taken = take_columns(text, width - used, taken_width);
    if (taken > 0) {
        append_span(line, text.substr(0, taken), style);
        return taken;
    }
    const Cluster cluster = cluster_at(text, 0, width);
    if (cluster.width > width) return take_characters(text, width - used, used == 0, line, style, taken_width);
    if (used > 0) return 0;
    // A cluster that fills an empty row and ends in a mark: nothing else could.
    taken_width = cluster.width;
    append_span(line, text.substr(0, cluster.length), style);
    return cluster.length;
}

// The columns each row of a wrapped text may take: the first row of the whole
// text can be given a width of its own.
struct Widths {
    int first;
    int rest;
    int of(const Lines& out) const { return out.size() == 1 ? first : rest; }
};

// A finished row gives back the room its spans grew into while it was built: a
// long text makes many rows, and all of them are kept.
void finish_row(Line& row) {
    for (Span& span : row) span.text.shrink_to_fit();
    row.shrink_to_fit();
}

void start_row(Lines& out) {
    finish_row(out.back());
    out.emplace_back();
}

// Appends `text` to the last of `out`, going on to new lines whenever the width is full.
void append_folded(Lines& out, int& used, std::string_view text, const Style& style, Widths widths) {
    while (!text.empty()) {
        int taken_width = 0;
        const std::size_t taken = take_row(text, widths.of(out), used, out.back(), style, taken_width);
        if (taken == 0) {
            start_row(out);
            used = 0;
            continue;
        }
        used += taken_width;
        text.remove_prefix(taken);
    }
}

// Drops the blanks that end a row.
void trim_row_end(Line& row) {
    while (!row.empty()) {
        std::string& text = row.back().text;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (!text.empty()) break;
        row.pop_back();
    }
}

// The rows of a text wrapped at blanks, built a piece at a time as the text is read.
struct Wrapping {
    Widths widths;
    Lines out = Lines(1);
    std::size_t line_start = 0;  // the row the text's current line began in
    int current = 0;             // columns taken in the last row

    void add(const Piece& piece) {
        const int width = widths.of(out);
        if (piece.blank) {
            // Blanks at the start of a wrapped line are dropped; at the start of the text they stay.
            if (current == 0 && out.size() - line_start > 1) return;
            if (current + piece.width <= width) {
                append_span(out.back(), piece.text, *piece.style);
                current += piece.width;
            } else {
                start_row(out);
                current = 0;
            }
            return;
        }
        if (current + piece.width > width && current > 0) {
            trim_row_end(out.back());
            start_row(out);
            current = 0;
        }
        append_folded(out, current, piece.text, *piece.style, widths);
    }

    void next_line() {
        start_row(out);
        line_start = out.size() - 1;
        current = 0;
    }
};

}  // namespace

std::string colour_parameters(std::string_view name, bool background) {
    for (const NamedColour& colour : kNamedColours) {
        if (colour.name != name) continue;
        if (colour.sgr >= 0) return std::to_string(colour.sgr + (background ? 10 : 0));
        return std::string(background ? "48;5;" : "38;5;") + std::to_string(colour.index256);
    }
    if (name.size() > 7 && name.substr(0, 6) == "color(" && name.back() == ')') {
        std::string digits(name.substr(6, name.size() - 7));
        char* end = nullptr;
        long index = std::strtol(digits.c_str(), &end, 10);
        if (end != digits.c_str() && *end == '\0' && index >= 0 && index <= 255) {
            return std::string(background ? "48;5;" : "38;5;") + std::to_string(index);
        }
        return "";
    }
    if (name.size() == 7 && name[0] == '#') {
        int rgb[3];
        for (int i = 0; i < 3; ++i) {
            int hi = hex_digit(name[1 + 2 * i]);
            int lo = hex_digit(name[2 + 2 * i]);
            if (hi < 0 || lo < 0) return "";
            rgb[i] = hi * 16 + lo;
        }
        return std::string(background ? "48;2;" : "38;2;") + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) +
               ";" + std::to_string(rgb[2]);
    }
    return "";
}

Style parse_style(std::string_view words) {
    Style style;
    std::vector<std::string_view> list = words_of(words);
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string_view word = list[i];
        if (word == "bold") style.bold = true;
        else if (word == "dim") style.dim = true;
        else if (word == "italic") style.italic = true;
        else if (word == "underline") style.underline = true;
        else if (word == "strike") style.strike = true;
        else if (word == "reverse") style.reverse = true;
        else if (word == "on" && i + 1 < list.size()) style.bg = colour_parameters(list[++i], true);
        else if (std::string fg = colour_parameters(word); !fg.empty()) style.fg = fg;
    }
    return style;
}

int text_width(std::string_view text) { return static_cast<int>(common::display_width(text)); }

int line_width(const Line& line) {
    int width = 0;
    for (const Span& span : line) width += text_width(span.text);
    return width;
}

Lines wrap_line(const Line& line, int width) { return wrap_line(line, width, width); }

Lines wrap_line(const Line& line, int first_width, int width) {
    Wrapping wrapping{Widths{std::max(1, first_width), std::max(1, width)}};
    Line made;
    const Line& shown = printable(line, made);
    // Every line feed starts a row: room for those rows is taken at once, not doubled into.
    std::size_t feeds = 0;
    for (const Span& span : shown) {
        feeds += static_cast<std::size_t>(std::count(span.text.begin(), span.text.end(), '\n'));
    }
    wrapping.out.reserve(feeds + 1);
    for (const Span& span : shown) {
        std::string_view text = span.text;
        while (true) {
            const std::size_t nl = text.find('\n');
            for_each_piece(text.substr(0, nl), span.style, [&](const Piece& piece) { wrapping.add(piece); });
            if (nl == std::string_view::npos) break;
            wrapping.next_line();
            text.remove_prefix(nl + 1);
        }
    }
    finish_row(wrapping.out.back());
    return std::move(wrapping.out);
}

Line crop_line(const Line& line, int width) {
    Line out;
    int used = 0;
    for (const Span& span : line) {
        int taken_width = 0;
        std::size_t taken = take_columns(span.text, width - used, taken_width);
        append_span(out, std::string_view(span.text).substr(0, taken), span.style);
        used += taken_width;
        if (taken < span.text.size()) break;
    }
    return out;
}

Lines fold_line(const Line& line, int width) {
    if (width < 1) width = 1;
    Lines out(1);
    int used = 0;
    for (const Span& span : line) {
        const std::string made = is_printable(span.text) ? std::string() : printable(span.text);
        append_folded(out, used, made.empty() ? std::string_view(span.text) : made, span.style, Widths{width, width});
    }
    finish_row(out.back());
    return out;
}

Line pad_line(const Line& line, int width, const Style& style) {
    Line out = crop_line(line, width);
    int missing = width - line_width(out);
    if (missing > 0) append_span(out, std::string(static_cast<std::size_t>(missing), ' '), style);
    return out;
}

namespace {

int blanks_on_the_left(Justify justify, int missing) {
    switch (justify) {
        case Justify::Left:
            return 0;
        case Justify::Center:
            return missing / 2;
        case Justify::Right:
            return missing;
    }
    return 0;
}

}  // namespace

Line align_line(const Line& line, int width, Justify justify, const Style& style) {
    Line cropped = crop_line(line, width);
    int missing = width - line_width(cropped);
    if (missing <= 0) return cropped;
    int left = blanks_on_the_left(justify, missing);
    Line out;
    if (left > 0) append_span(out, std::string(static_cast<std::size_t>(left), ' '), style);
    for (const Span& span : cropped) append_span(out, span.text, span.style);
    if (missing - left > 0) append_span(out, std::string(static_cast<std::size_t>(missing - left), ' '), style);
    return out;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    if (times <= 0) return out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out.append(piece);
    return out;
}

}  // namespace vantu::ui
