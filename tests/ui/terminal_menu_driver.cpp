// Shows one menu on its terminal and prints what it returned, for the menu tests.
//
//   ui_terminal_menu_driver [--status] [--preview] entries...
//
// --status adds a status bar "at <entry>", --preview a pane "Details" with
// "about <entry>". "BEFORE" is printed above the menu, then "CHOSEN <n>",
// "CHOSEN NONE" or "INTERRUPTED" (exit status 130).
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "ui/terminal.hpp"
#include "ui/terminal_menu.hpp"

int main(int argc, char** argv) {
    using namespace vantu;
    common::install_signal_handlers();
    ui::TerminalMenuOptions options;
    options.title = "Pick one";
    options.cursor_style = {"fg_cyan", "bold"};
    options.highlight_style = {"fg_cyan", "bold"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--status") {
            options.status_bar = [](const std::string& item) { return "at " + item; };
            options.status_bar_style = {"fg_yellow"};
        } else if (arg == "--preview") {
            options.preview = [](const std::string& item) { return "about " + item; };
            options.preview_title = "Details";
            options.preview_size = 0.5;
        } else {
            options.entries.push_back(arg);
        }
    }
    ui::print_out("BEFORE\n");
    try {
        const auto chosen = ui::TerminalMenu(std::move(options)).show();
        ui::print_out("CHOSEN " + (chosen ? std::to_string(*chosen) : std::string("NONE")) + "\n");
    } catch (const common::UserInterrupt&) {
        ui::print_out("INTERRUPTED\n");
        return 130;
    }
    return 0;
}
