/*
 * Locates a Chromium binary, installs one through the shared process runner and builds start flags
 * that depend on the user it runs as. The installer and the flags both ask running_as_root(), so a
 * probe set by a test steers the two alike.
 */
#include "common/browser_engine.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "common/process.hpp"

namespace vantu::common {

namespace {

std::mutex& probe_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<bool()>& root_probe() {
    static std::function<bool()> probe;
    return probe;
}

}  // namespace

std::optional<std::string> find_browser_engine() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        if (auto found = find_on_path(name)) return found;
    }
    return std::nullopt;
}

bool running_as_root() {
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> lock(probe_mutex());
        // Copied under the lock but called after it, so a probe that itself sets another probe
        // does not lock the mutex twice.
        probe = root_probe();
    }
    // The effective user id counts, so a process started through sudo is root here.
    return probe ? probe() : ::geteuid() == 0;
}

void set_running_as_root_for_tests(std::function<bool()> probe) {
    std::lock_guard<std::mutex> lock(probe_mutex());
    root_probe() = std::move(probe);
}

ProcessResult install_browser_engine(std::optional<double> timeout_seconds) {
    if (!running_as_root()) throw std::runtime_error(kChromiumNeedsRoot);
    ProcessOptions options;
    options.timeout_seconds = timeout_seconds;
    // A download can take minutes: the user's interrupt ends the installer's
    // whole group at once instead of waiting for it to finish.
    options.interruptible = true;
    options.argv = {"apt-get", "install", "-y", "--no-install-recommends", "chromium"};
    // Keeps debconf from asking questions during the install, whose output is captured rather than
    // shown.
    options.env_set["DEBIAN_FRONTEND"] = "noninteractive";
    return run_process(options);
}

std::vector<std::string> browser_engine_flags() {
    std::vector<std::string> flags = {"--no-first-run", "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync"};
    if (running_as_root()) flags.push_back("--no-sandbox");
    return flags;
}

}  // namespace vantu::common
