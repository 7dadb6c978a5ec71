#include "cli/tui_launch.hpp"

#include "cli/output.hpp"
#include "common/process.hpp"
#include "engine/config.hpp"

namespace vantu::cli {

int launch_tui(const std::string& project_path) {
    common::ProcessOptions options;
    options.argv = {"vantu-tui", "--project-path", project_path};
    options.use_terminal = true;
    // The terminal application does vantu's own work with its settings: it is handed the keys.
    options.env_set = engine::held_key_variables();
    try {
        common::ChildProcess application(options);
        return application.wait() == 0 ? 0 : 1;
    } catch (const std::exception&) {
        // No package provides the terminal application, so no install command is named.
        out_line("\n[ERROR] TUI not available: vantu-tui not found on the search path");
        return 1;
    }
}

}  // namespace vantu::cli
