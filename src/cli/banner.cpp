/*
 * Builds the banner and the help as text and sends both to standard output. Colour names are
 * filled from the theme palette once and shared by later callers, while banner_text takes its
 * colours, palette and model names as arguments and so reads no global state itself. print_banner
 * joins the two by fetching the shared colours, the live palette and the current settings.
 */
#include "cli/banner.hpp"

#include "cli/output.hpp"
#include "cli/version.hpp"
#include "engine/config.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {

namespace {

// One string per row of the art. banner_text indexes rows 0 to 5 by a fixed bound, so a row added
// or removed here needs that bound changed too.
constexpr const char* kArt[] = {
    "██╗   ██╗ █████╗ ███╗   ██╗████████╗██╗   ██╗", "██║   ██║██╔══██╗████╗  ██║╚══██╔══╝██║   ██║",
    "██║   ██║███████║██╔██╗ ██║   ██║   ██║   ██║", "╚██╗ ██╔╝██╔══██║██║╚██╗██║   ██║   ██║   ██║",
    " ╚████╔╝ ██║  ██║██║ ╚████║   ██║   ╚██████╔╝", "  ╚═══╝  ╚═╝  ╚═╝╚═╝  ╚═══╝   ╚═╝    ╚═════╝",
};

// A closing parenthesis directly followed by a double quote would end this raw string early, so
// the text must not contain that pair.
constexpr const char* kHelp = R"(How to use Vantu Interactive:

1. Start with a task:
   vantu --"Your task description"

2. Account:
   vantu login               # Sign in to Vantu
   vantu logout              # Sign out
   vantu whoami              # Show current user
   vantu update              # Update to latest version

3. Web mode (terminal in browser):
   vantu --host              # Start web server on port 8000
   vantu --host 9000         # Use custom port
   vantu --tunnel            # Web server + Cloudflare tunnel (default port 8000)

4. Session management:
   vantu --continue          # Resume last session
   vantu --new               # Start fresh session
   vantu --projects          # List all projects
   vantu --project NAME      # Jump to project
   vantu ls                  # List recent sessions

5. During conversation:
   - Answer questions naturally
   - Type 'done' when satisfied
   - Press Ctrl+C to stop anytime
   - Press Ctrl+C twice to force quit

6. Example tasks:
   - "Help me build a new feature"
   - "Review and refactor this codebase"
   - "Search for best practices and implement them"
   - "Create a Python script for data processing"

Web Mode: Access Vantu from your phone, tablet, or any browser!
The agent will guide you through the process step-by-step!
)";

}  // namespace

Colors Colors::from(const ui::Palette& palette) {
    Colors c;
    c.GREEN = palette.SUCCESS;
    c.BLUE = palette.INFO;
    c.YELLOW = palette.WARNING;
    c.RED = palette.ERROR;
    c.CYAN = palette.HIGHLIGHT;
    c.BOLD = palette.BOLD;
    c.ORANGE = palette.BANNER_2;
    c.DEEP_ORANGE = palette.BANNER_2;
    c.RED_ORANGE = palette.BANNER_1;
    c.BRIGHT_RED = palette.BANNER_1;
    return c;
}

const ui::Palette& Colors::theme() { return ui::palette(); }

// The first call fixes the values for the rest of the run, so the theme has to be loaded before
// it. The object is never deleted, which keeps the reference valid even during program exit.
const Colors& colors() {
    static const Colors* copied = new Colors(Colors::from(ui::palette()));
    return *copied;
}

common::StyledText banner_text(const Colors& colors, const ui::Palette& palette, const std::string& orchestrator_model,
                               const std::string& swarm_model) {
    common::StyledText text{common::Span{"\n", {}}};
    for (int line = 0; line < 6; ++line) {
        // The middle two of the six rows, 2 and 3, get the second banner colour; rows 0, 1, 4 and
        // 5 get the first.
        const ui::Style& band = (line == 2 || line == 3) ? colors.DEEP_ORANGE : colors.RED_ORANGE;
        text = text + colors.BOLD.with(band)(kArt[line]) + "\n";
    }
    // The model names are settings from outside: text, never styling.
    text = text + palette.DIM(std::string("v") + kVersion) + "  " + palette.HIGHLIGHT("⚡ " + orchestrator_model) +
           "  " + palette.DIM("swarm: " + swarm_model) + "\n";
    return text + "\n";
}

std::string help_text() { return std::string("\n") + kHelp + "\n"; }

void print_banner() {
    const engine::Settings& settings = engine::settings();
    out(banner_text(colors(), Colors::theme(), settings.ORCHESTRATOR_MODEL, settings.SWARM_MODEL));
}

void print_help() { out(help_text()); }

}  // namespace vantu::cli
