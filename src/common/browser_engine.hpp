#pragma once
// The browser engine every browser feature runs: Debian's Chromium. Finding it,
// installing it (as root, through apt-get) and the flags every start needs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace vantu::common {

// What a caller that is not root is told instead of an install.
inline constexpr const char* kChromiumNeedsRoot = "Installing Chromium needs root: sudo apt-get install chromium";

// The full path of `chromium`, else of `chromium-browser`, on the search path;
// nothing when neither is there.
std::optional<std::string> find_browser_engine();

// Runs `apt-get install -y --no-install-recommends chromium` (no shell), its output
// captured. Throws std::runtime_error(kChromiumNeedsRoot) at once when not root;
// otherwise answers the installer's result for the caller to judge and show.
// `timeout_seconds`, when given, ends the installer's whole process group when reached.
// On the interrupt thread the user's interrupt ends that group too and throws UserInterrupt.
ProcessResult install_browser_engine(std::optional<double> timeout_seconds = std::nullopt);

// The flags every start of the engine carries: no first-run dialogs, no traffic of
// its own, and --no-sandbox as root (Chromium refuses to run as root without it).
std::vector<std::string> browser_engine_flags();

// Whether this process runs as root; tests replace the answer.
bool running_as_root();
void set_running_as_root_for_tests(std::function<bool()> probe);  // empty: the real answer

}  // namespace vantu::common
