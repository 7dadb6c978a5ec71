#pragma once
// Keeping vantu current: the automatic update check before most requests, and
// the pieces the update command shares with it (the released version, the
// installer's command line, the check of the vantu on the search path).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace vantu::cli {

struct UpdateServices {
    // The remote switch "auto_update_enabled" for this installation.
    std::function<bool()> auto_update_enabled;
    // info.version of the package index record, within `timeout_seconds`; none on any failure.
    std::function<std::optional<std::string>(double timeout_seconds)> released_version;
    // The one registry vantu-cli is installed from (the stored string
    // "package_registry_url"); throws when it cannot be had.
    std::function<std::string()> package_registry;
    // Runs a child (installers, `vantu --version`) with its output captured.
    std::function<common::ProcessResult(const common::ProcessOptions&)> run;
    // Replaces this process by `argv` found on the search path; returns only when that fails.
    std::function<void(const std::vector<std::string>& argv)> replace_process;
    // This invocation's arguments, without the program name.
    std::vector<std::string> arguments;
};
UpdateServices default_update_services();

// Remembered by the command entry so a restart repeats the same request.
void remember_invocation(const std::vector<std::string>& arguments);

// False whenever it returns; after a successful reinstall whose `vantu` reports
// the released version the process is replaced and nothing after it runs.
// Nothing is installed unless the index announced a plain, newer version.
bool check_for_updates(bool silent = false, const UpdateServices& services = default_update_services());

// Point-separated decimal integers; (0, 0, 0) for anything else.
std::vector<long long> parse_version(const std::string& v);

// info.version of the package index record at `index_url`; none on any failure
// (an interrupt still reaches the caller).
std::optional<std::string> fetch_released_version(const std::string& index_url, double timeout_seconds);

// True for a released text made only of decimal numbers separated by points.
bool is_plain_version(const std::string& text);
// `npm install --global --force --registry <registry> vantu-cli@<version>`:
// exactly that version from that registry alone, never npm's default one. The
// caller installs only a version for which is_plain_version holds.
std::vector<std::string> install_command(const std::string& version, const std::string& registry);
// The registry's text made safe for the terminal on one line.
std::string shown_version(const std::string& text);
// Whether `vantu --version` from the search path exits 0 with the first line
// "Vantu v<released> - Zarn" (any version when the released one is unknown).
bool path_vantu_reports(const std::optional<std::string>& released, const UpdateServices& services);

}  // namespace vantu::cli
