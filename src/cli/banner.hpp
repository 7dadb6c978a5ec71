#pragma once
// The command's printed face: its colour names, the banner and the help text.
#include <string>

namespace vantu::ui {
struct Palette;
}

namespace vantu::cli {

// The command line's own colour names, copied from the theme palette once, on
// first use (after the theme has been loaded); names it does not copy are read
// through theme() when needed.
struct Colors {
    std::string GREEN;   // SUCCESS
    std::string BLUE;    // INFO
    std::string YELLOW;  // WARNING
    std::string RED;     // ERROR
    std::string CYAN;    // HIGHLIGHT
    std::string BOLD;
    std::string RESET;
    std::string ORANGE;       // BANNER_2
    std::string DEEP_ORANGE;  // BANNER_2
    std::string RED_ORANGE;   // BANNER_1
    std::string BRIGHT_RED;   // BANNER_1

    static Colors from(const ui::Palette& palette);
    // The palette itself, read at the time of use.
    static const ui::Palette& theme();
};

const Colors& colors();

// The nine banner lines: art in horizontal colour bands and the status line with
// the version and the two model names.
std::string banner_text(const Colors& colors, const ui::Palette& palette, const std::string& orchestrator_model,
                        const std::string& swarm_model);
std::string help_text();

// Write to standard output; the banner reads the configured model names.
void print_banner();
void print_help();

}  // namespace vantu::cli
