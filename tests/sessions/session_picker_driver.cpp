// Runs one picker over the store of $HOME and prints what it returned, for the
// picker tests (in a pseudo-terminal for the menu, with piped input for the
// numbered prompt).
//
//   session_picker_driver sessions [filter]
//   session_picker_driver projects
//   session_picker_driver numbered <title> [items...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_picker.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace {

// Ends without exit handlers: the background title thread may still be inside
// OpenSSL or curl, whose clean-up at exit would pull their state from under it.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantu;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) finish(2);
    common::install_signal_handlers();
    ui::load_theme();
    try {
        if (args[0] == "numbered" && args.size() >= 2) {
            const auto index = sessions::numbered_picker({args.begin() + 2, args.end()}, args[1]);
            ui::print_out("INDEX " + (index ? std::to_string(*index) : std::string("NONE")) + "\n");
            finish(0);
        }
        const sessions::HistoryManager store;
        if (args[0] == "sessions") {
            const auto filter = args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt;
            const auto picked = sessions::show_session_picker(store, filter);
            ui::print_out(picked
                              ? "PICKED " + picked->project_path + "|" + picked->session_id + "|" + picked->title + "\n"
                              : std::string("PICKED NONE\n"));
            finish(0);
        }
        if (args[0] == "projects") {
            const auto project = sessions::show_project_picker(store);
            ui::print_out("PROJECT " + (project ? project->path : std::string("NONE")) + "\n");
            finish(0);
        }
    } catch (const common::UserInterrupt&) {
        ui::print_out("INTERRUPTED\n");
        finish(130);
    }
    finish(2);
}
