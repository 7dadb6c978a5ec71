#pragma once
// The command's printed face: its colour names, the banner and the help text.
#include <string>

#include "common/terminal_output.hpp"

namespace vantu::ui {
struct Palette;
}

namespace vantu::cli {

// The command line's own colour names, copied from the theme palette once, on
// first use (after the theme has been loaded); names it does not copy are read
// through theme() when needed.
struct Colors {
    common::Style GREEN;   // SUCCESS
    common::Style BLUE;    // INFO
    common::Style YELLOW;  // WARNING
    common::Style RED;     // ERROR
    common::Style CYAN;    // HIGHLIGHT
    common::Style BOLD;
    common::Style ORANGE;       // BANNER_2
    common::Style DEEP_ORANGE;  // BANNER_2
    common::Style RED_ORANGE;   // BANNER_1
    common::Style BRIGHT_RED;   // BANNER_1

    static Colors from(const ui::Palette& palette);
    // The palette itself, read at the time of use.
    static const ui::Palette& theme();
};

const Colors& colors();

// The nine banner lines: art in horizontal colour bands and the status line with
// the version and the two model names.
common::StyledText banner_text(const Colors& colors, const ui::Palette& palette, const std::string& orchestrator_model,
                               const std::string& swarm_model);
std::string help_text();

// Write to standard output; the banner reads the configured model names.
void print_banner();
void print_help();

}  // namespace vantu::cli
