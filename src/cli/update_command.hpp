#pragma once
// `vantu update`: reinstalls vantu from npm, makes sure the browser engine is
// installed and checks the vantu on the search path; styled on a terminal,
// plain lines otherwise.
#include <functional>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace vantu::ui {
class Console;
}

namespace vantu::cli {

struct UpdateCommandServices {
    // info.version of the package index record within the time limit; none on any failure.
    std::function<std::optional<std::string>(double timeout_seconds)> released_version;
    // The one registry vantu-cli is installed from; throws when it cannot be had.
    std::function<std::string()> package_registry;
    // Runs a child with its output captured (the npm install, `vantu --version`).
    std::function<common::ProcessResult(const common::ProcessOptions&)> run;
    // The browser engine's install; throws when it cannot be started (not root).
    std::function<common::ProcessResult()> install_browser;
    std::function<bool()> styled;  // standard output is a terminal
    std::function<void(double seconds)> pause;
    bool is_macos = false;
    ui::Console* console = nullptr;  // where the styled form is drawn; none: standard output
};
UpdateCommandServices default_update_command_services();

// The package is installed only when the index announced a plain release
// version, and then exactly that one from the registry of `package_registry`.
// 0 when that install succeeded (and, styled, the installed vantu answers with
// the released version); 1 after a failed update.
int cli_update(const UpdateCommandServices& services = default_update_command_services());

}  // namespace vantu::cli
