#pragma once
// Requests that work on the stored sessions of every project: `vantu ls
// [filter]` picks any session and resumes it, `--projects` lists the projects,
// `--project NAME` resumes the newest session of a project found by name.
#include <functional>
#include <optional>
#include <string>

#include "cli/options.hpp"
#include "sessions/session_picker.hpp"

namespace vantu::cli {

struct SessionCommandServices {
    std::function<std::optional<sessions::PickedSession>(sessions::HistoryManager& history,
                                                         const std::optional<std::string>& filter)>
        show_session_picker;
    // How long ago a stored time was; none for a project without one.
    std::function<std::string(const std::optional<std::string>& iso_timestamp)> format_time_ago;
    // Runs the stored conversation to its end; gives the run's exit status.
    // `project_id` is the stored folder id of the entry it was chosen from, which
    // names its folder where two projects' paths store alike.
    std::function<int(const std::string& project_path, const std::string& session_id, const std::string& project_id)>
        resume_session;
};

SessionCommandServices default_session_command_services();

// The exit status of the request that ran, or nullopt when none was given.
// A project that cannot be found, or has no session, ends with status 1.
std::optional<int> handle_session_commands(const Options& args, sessions::HistoryManager& history,
                                           const std::string& current_dir,
                                           const SessionCommandServices& services = default_session_command_services());

}  // namespace vantu::cli
