/*
 * Decides whether the terminal has a light or dark background and builds the palette of styles for
 * that mode. detect_background tries its sources in order and stops at the first usable answer, so
 * the terminal itself is queried only when both environment variables give none. loaded_palette
 * runs that detection once, stores the mode under g_mode_mutex and keeps the palette until the
 * process ends; load_theme, palette and get_mode all go through it. reload replaces the stored
 * mode alone, so get_mode and the palette can differ afterwards.
 */
#include "ui/theme.hpp"

#include <poll.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/fd_write.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/terminal.hpp"

namespace vantu::ui {

namespace {

// One style for each background. make_palette fills it as a brace list, so the light style comes
// first: {fg("32"), fg("92")} means 32 on light and 92 on dark.
struct ModeValue {
    Style light;
    Style dark;
};

Style fg(std::string parameters) { return Style::foreground(std::move(parameters)); }

Style with_background(Style style, std::string parameters) {
    style.bg = std::move(parameters);
    return style;
}

// The member pointer selects which flag to set, so attribute(&Style::dim) is a default style with
// only dim turned on.
Style attribute(bool Style::*which) {
    Style style;
    style.*which = true;
    return style;
}

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty become the same here, which suits both parsers: each gives no mode for empty text.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The result refers into `value`. Callers pass a temporary, which lives until the end of the full
// expression, so the style must be copied there, as the assignments in make_palette do, and not
// bound to a reference.
const Style& pick(bool light, const ModeValue& value) { return light ? value.light : value.dark; }

}  // namespace

// The pointer leads into TOOL_COLORS, so it holds only while this palette exists and the table is
// unchanged.
const Style* Palette::tool_color(std::string_view tool_name) const {
    for (const auto& [name, colour] : TOOL_COLORS) {
        if (name == tool_name) return &colour;
    }
    return nullptr;
}

// The comparison is exact, so "Light" would give the dark palette; the detection functions return
// lower-case names.
Palette make_palette(std::string_view mode) {
    const bool light = mode == "light";
    Palette p;
    p.SUCCESS = pick(light, {fg("32"), fg("92")});
    p.ERROR = pick(light, {fg("31"), fg("91")});
    p.WARNING = pick(light, {fg("33"), fg("93")});
    p.INFO = pick(light, {fg("34"), fg("94")});
    p.ACCENT = pick(light, {fg("35"), fg("95")});
    p.HIGHLIGHT = pick(light, {fg("36"), fg("96")});
    p.MUTED = pick(light, {fg("90"), attribute(&Style::dim)});
    p.TOOL_BASH = pick(light, {fg("34"), fg("94")});
    p.TOOL_READ = pick(light, {fg("33"), fg("93")});
    p.TOOL_WRITE = pick(light, {fg("31"), fg("91")});
    p.TOOL_EDIT = pick(light, {fg("35"), fg("95")});
    p.TOOL_GREP = pick(light, {fg("36"), fg("96")});
    p.TOOL_GLOB = pick(light, {fg("32"), fg("92")});
    p.TOOL_WEB = fg("35");
    p.TOOL_TODO = fg("90");
    p.TOOL_BROWSER = pick(light, {fg("34"), fg("38;5;33")});
    p.TOOL_INTERACT = pick(light, {fg("38;5;166"), fg("38;5;208")});
    p.TOOL_INSPECT = pick(light, {fg("38;5;97"), fg("38;5;141")});
    p.TOOL_EXEC = pick(light, {fg("38;5;55"), fg("38;5;99")});
    p.TOOL_VISION = pick(light, {fg("38;5;169"), fg("38;5;213")});
    p.BANNER_1 = pick(light, {fg("38;5;124"), fg("38;5;196")});
    p.BANNER_2 = pick(light, {fg("38;5;130"), fg("38;5;202")});
    p.INPUT_ACCENT = pick(light, {fg("38;5;166"), fg("38;5;208")});
    p.INPUT_RED = pick(light, {fg("38;5;124"), fg("38;5;196")});
    p.INPUT_TEXT = light ? "#1a1a1a" : "#e0e0e0";
    p.COMPACT_ACCENT = pick(light, {fg("38;5;166"), fg("38;5;208")});
    p.COMPACT_DIM = pick(light, {fg("90"), attribute(&Style::dim)});
    p.MD_HEADER = pick(light, {fg("36"), fg("96")});
    // Sets the text colour as well as the background, so the contrast does not depend on the
    // terminal's own foreground.
    p.MD_CODE_BG =
        pick(light, {with_background(fg("38;5;235"), "48;5;253"), with_background(fg("38;5;252"), "48;5;236")});
    p.MD_LIST = pick(light, {fg("32"), fg("92")});
    p.MD_BOLD = attribute(&Style::bold);
    p.SHIMMER_HIGHLIGHT = light ? Rgb{40, 40, 40} : Rgb{255, 255, 255};
    p.SHIMMER_BASE = light ? Rgb{140, 140, 140} : Rgb{128, 128, 128};

    p.LOG_DEBUG = fg("36");
    p.LOG_INFO = fg("32");
    p.LOG_WARNING = fg("33");
    p.LOG_ERROR = fg("31");
    p.LOG_CRITICAL = fg("35");
    p.BOLD = attribute(&Style::bold);
    p.DIM = attribute(&Style::dim);

    // The entries are copies of the styles, so this table has to be filled after the assignments
    // above; earlier, it would hold default styles.
    p.TOOL_COLORS = {
        {"bash", p.TOOL_BASH},
        {"bash_output", p.TOOL_BASH},
        {"kill_shell", p.TOOL_BASH},
        {"read", p.TOOL_READ},
        {"write", p.TOOL_WRITE},
        {"edit", p.TOOL_EDIT},
        {"multi_edit", p.TOOL_EDIT},
        {"grep", p.TOOL_GREP},
        {"glob", p.TOOL_GLOB},
        {"web_search", p.TOOL_WEB},
        {"tavily_extract", p.TOOL_WEB},
        {"todo_write", p.TOOL_TODO},
        {"browser_goto", p.TOOL_BROWSER},
        {"browser_click", p.TOOL_INTERACT},
        {"browser_type", p.TOOL_INTERACT},
        {"browser_get_dom", p.TOOL_INSPECT},
        {"browser_eval", p.TOOL_EXEC},
        {"analyze_image", p.TOOL_VISION},
        {"screenshot_and_analyze", p.TOOL_VISION},
        {"analyze_video", p.TOOL_VISION},
        {"create_pdf", p.ACCENT},
        {"skill", p.HIGHLIGHT},
        {"delegate_to_swarm", p.INFO},
        {"delegate_to_web_agent", p.INFO},
    };
    p.RICH_TOOL_STYLES = {
        {"bash", "bold blue"},          {"read", "bold yellow"}, {"write", "bold red"},
        {"edit", "bold magenta"},       {"grep", "bold cyan"},   {"glob", "bold green"},
        {"web_search", "bold purple4"}, {"todo_write", "dim"},   {"skill", "bold cyan"},
    };
    return p;
}

// Case is ignored but blanks are not trimmed. Other text, such as "blue", is no error: detection
// moves on to the next source.
std::optional<std::string> mode_from_theme_variable(std::string_view value) {
    std::string lowered = common::to_lower(value);
    if (lowered == "light" || lowered == "dark") return lowered;
    return std::nullopt;
}

namespace {

// Decimal integer text as the language's int() reads it: blanks around, an
// optional sign, digits with single underscores between them.
std::optional<long long> parse_decimal(std::string_view text) {
    std::string trimmed = common::strip(text);
    std::string_view digits = trimmed;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // With underscores ruled out at both ends, the loop only has to catch doubled ones: "1_5"
    // gives 15, "1__5" nothing. A lone sign leaves no digits and fails here too.
    if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
    long long number = 0;
    char previous = '\0';
    for (char c : digits) {
        if (c == '_') {
            if (previous == '_') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            // Checked before the multiplication, so the number stays below about ten to the
            // twelfth and cannot overflow.
            if (number > 100000000000LL) return std::nullopt;
            number = number * 10 + (c - '0');
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    return negative ? -number : number;
}

// Reads at most the first two digits, the high byte of a four-digit channel: "ffff" and "ff" both
// give 255.
std::optional<int> hex_value(std::string_view part) {
    std::string_view head = part.substr(0, 2);
    if (head.empty()) return std::nullopt;
    int value = 0;
    for (char c : head) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// poll rather than select: select cannot watch descriptors numbered 1024 and up.
bool wait_readable(int fd, double seconds) {
    pollfd watched{fd, POLLIN, 0};
    int ready;
    // A signal can interrupt poll; the call is then repeated with the full wait.
    do {
        ready = ::poll(&watched, 1, static_cast<int>(seconds * 1000));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throw std::runtime_error("poll failed");
    // A hang-up or error also wakes poll; without POLLIN it does not count as readable.
    return ready > 0 && (watched.revents & POLLIN) != 0;
}

// The first byte waits longer because the query has to reach the terminal and be answered. After
// that, 50 ms of silence ends the reply.
constexpr double kFirstByteWait = 0.1;
constexpr double kNextByteWait = 0.05;

}  // namespace

// Only the field after the last semicolon counts, so "15;0" and "15;default;0" are both dark and
// "0;15" is light. A last field that is not a number gives nothing.
std::optional<std::string> mode_from_colorfgbg(std::string_view value) {
    std::size_t last = value.rfind(';');
    if (last == std::string_view::npos) return std::nullopt;
    std::optional<long long> number = parse_decimal(value.substr(last + 1));
    if (!number) return std::nullopt;
    return std::string(*number < 8 ? "dark" : "light");
}

std::optional<std::string> parse_background_reply(std::string_view reply) {
    constexpr std::string_view marker = "rgb:";
    std::size_t at = reply.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view colour = reply.substr(at + marker.size());
    // Each cut keeps the whole text when its mark is absent, because find then returns npos.
    // Together they drop a second reply and either terminator, ESC or BEL.
    colour = colour.substr(0, colour.find(marker));
    colour = colour.substr(0, colour.find('\x1b'));
    colour = colour.substr(0, colour.find('\x07'));
    std::vector<std::string> parts = common::split(colour, "/");
    if (parts.size() != 3) return std::nullopt;
    std::optional<int> red = hex_value(parts[0]);
    std::optional<int> green = hex_value(parts[1]);
    std::optional<int> blue = hex_value(parts[2]);
    if (!red || !green || !blue) return std::nullopt;
    // The weights add up to 1, so the result stays between 0 and 255. For "1e1e/1e1e/1e1e" each
    // channel is 30, the luminance is about 30 and the mode is dark.
    double luminance = 0.299 * *red + 0.587 * *green + 0.114 * *blue;
    return std::string(luminance > 128 ? "light" : "dark");
}

std::optional<std::string> query_background(int in_fd, int out_fd) {
    if (!is_terminal(in_fd) || !is_terminal(out_fd)) return std::nullopt;
    try {
        // Outside raw mode the reply would be echoed and held back until a newline. `raw` has to
        // live until the reading is over.
        RawMode raw(in_fd, TerminalMode::Raw, TCSAFLUSH);
        if (!raw.active()) return std::nullopt;
        if (common::write_fully(out_fd, kBackgroundQuery, common::WhenBusy::Retry) != 0) return std::nullopt;
        if (!wait_readable(in_fd, kFirstByteWait)) return std::nullopt;
        // Read one byte at a time so bytes after the reply's end stay unread only
        // when they come later than the gap the reply is allowed.
        std::string reply;
        while (wait_readable(in_fd, kNextByteWait)) {
            char byte;
            ssize_t got = ::read(in_fd, &byte, 1);
            if (got <= 0) break;
            reply.push_back(byte);
        }
        return parse_background_reply(reply);
    } catch (const std::exception&) {
        // Detection is a best effort: a failed poll counts as no answer and the caller falls back.
        return std::nullopt;
    }
}

std::optional<std::string> query_terminal_bg() { return query_background(STDIN_FILENO, STDOUT_FILENO); }

std::string detect_background() {
    if (auto mode = mode_from_theme_variable(env_or_empty("VANTU_THEME"))) return *mode;
    if (auto mode = mode_from_colorfgbg(env_or_empty("COLORFGBG"))) return *mode;
    if (auto mode = query_terminal_bg()) return *mode;
    return "dark";
}

namespace {

// The mode may be changed by reload() while others read it; the palette never changes.
std::mutex g_mode_mutex;
std::string g_mode = "dark";

// The static's initialiser runs once even when threads race for it; the others wait. The palette
// is never freed, so references to it stay valid during shutdown too.
const Palette& loaded_palette() {
    static const Palette* palette = [] {
        std::string mode = detect_background();
        {
            std::lock_guard lock(g_mode_mutex);
            g_mode = mode;
        }
        return new Palette(make_palette(mode));
    }();
    return *palette;
}

}  // namespace

void load_theme() { loaded_palette(); }

const Palette& palette() { return loaded_palette(); }

// Returns a copy made under the lock, since reload may replace the string at any moment.
std::string get_mode() {
    load_theme();
    std::lock_guard lock(g_mode_mutex);
    return g_mode;
}

bool is_light() { return get_mode() == "light"; }

void reload() {
    // Without this, a later first use of the palette would detect again and overwrite the mode
    // stored here.
    load_theme();
    // Detection may wait for the terminal, so it runs before the lock is taken and readers are not
    // held up.
    std::string mode = detect_background();
    std::lock_guard lock(g_mode_mutex);
    g_mode = mode;
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            // At least one digit or semicolon must stand before the "m". "\x1b[1;31mhi\x1b[0m"
            // becomes "hi", while "\x1b[2K" is copied through byte by byte.
            if (j > i + 2 && j < text.size() && text[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Follows the current mode, so it changes after reload, unlike the palette.
std::map<std::string, std::string> get_rich_theme_dict() {
    if (is_light()) {
        return {{"muted", "grey50"}, {"accent", "dark_orange"}, {"error", "red3"}, {"success", "green4"}};
    }
    return {{"muted", "grey62"}, {"accent", "orange1"}, {"error", "bright_red"}, {"success", "bright_green"}};
}

}  // namespace vantu::ui
