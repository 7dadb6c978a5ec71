#pragma once
// The first run's one-time browser engine set-up.
#include <functional>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace vantu::cli {

struct BrowserSetupServices {
    std::function<std::optional<std::string>()> find;  // the engine's path, when installed
    std::function<common::ProcessResult()> install;    // throws when it cannot start (not root)
};
BrowserSetupServices default_browser_setup_services();

// Nothing when the engine is found; otherwise the set-up line, the install and
// its result line. An install that cannot start ends it silently after the set-up line.
void install_browser_support(const BrowserSetupServices& services = default_browser_setup_services());

}  // namespace vantu::cli
