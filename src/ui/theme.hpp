#pragma once
// The colour theme: light or dark background, decided once at start, and the
// palette of styles every printing component colours its text with.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/style.hpp"

namespace vantu::ui {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};

using NamedValues = std::vector<std::pair<std::string, std::string>>;

using ToolStyles = std::vector<std::pair<std::string, Style>>;

// vantu's own colours, as styles: text takes one by being put in a span
// (palette().SUCCESS("done")), never by being joined to a sequence.
struct Palette {
    // Values that depend on the colour mode.
    Style SUCCESS, ERROR, WARNING, INFO, ACCENT, HIGHLIGHT, MUTED;
    Style TOOL_BASH, TOOL_READ, TOOL_WRITE, TOOL_EDIT, TOOL_GREP, TOOL_GLOB, TOOL_WEB, TOOL_TODO;
    Style TOOL_BROWSER, TOOL_INTERACT, TOOL_INSPECT, TOOL_EXEC, TOOL_VISION;
    Style BANNER_1, BANNER_2, INPUT_ACCENT, INPUT_RED;
    std::string INPUT_TEXT;  // "#rrggbb" for the line editor
    Style COMPACT_ACCENT, COMPACT_DIM;
    Style MD_HEADER, MD_CODE_BG, MD_LIST, MD_BOLD;
    Rgb SHIMMER_HIGHLIGHT, SHIMMER_BASE;
    // Same in both modes.
    Style LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERROR, LOG_CRITICAL;
    Style BOLD, DIM;
    // Tool name to colour, in a fixed order; tools without an entry are absent.
    ToolStyles TOOL_COLORS;
    NamedValues RICH_TOOL_STYLES;

    // The colour of a tool, or nullptr when the table has no entry for it.
    const Style* tool_color(std::string_view tool_name) const;
};

// The palette for "light" or (anything else) "dark".
Palette make_palette(std::string_view mode);

// Detects the mode and fills the palette, once; later calls do nothing.
// main calls it before handling options; palette() calls it on first use otherwise.
void load_theme();
// The palette chosen at load; it never changes afterwards.
const Palette& palette();

std::string get_mode();
bool is_light();
// Detects the mode again; the palette keeps its values.
void reload();

// "light" or "dark": VANTU_THEME, then COLORFGBG, then the terminal, then dark.
std::string detect_background();
// Asks the terminal on standard input/output; empty when it cannot or does not answer.
std::optional<std::string> query_terminal_bg();

// The pieces of detection, separately testable.
std::optional<std::string> mode_from_theme_variable(std::string_view value);
std::optional<std::string> mode_from_colorfgbg(std::string_view value);
std::optional<std::string> parse_background_reply(std::string_view reply);
// Writes the background query to `out_fd` and reads the reply from `in_fd`, which
// must be a terminal; its attributes are restored in every case.
std::optional<std::string> query_background(int in_fd, int out_fd);

inline constexpr std::string_view kBackgroundQuery = "\x1b]11;?\x1b\\";

// Removes every SGR sequence (ESC "[" digits-or-";" "m"); other sequences stay.
std::string strip_ansi(std::string_view text);

// Renderer colour names for the current mode; a fresh map at every call.
std::map<std::string, std::string> get_rich_theme_dict();

}  // namespace vantu::ui
