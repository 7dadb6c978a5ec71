#pragma once
// The shell tool and its background commands.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/search_budget.hpp"

namespace vantu::tools {

// Runs `command` with /bin/sh in the session working directory. A leading
// `cd <dir>` moves the session directory; what follows a `;` after it then runs
// there. `interruptible`: a pending user interrupt kills the command and throws
// common::UserInterrupt (for the agent's own thread only).
Json bash(const std::string& command, double timeout = 30, bool run_in_background = false,
          const std::optional<std::string>& session_cwd = std::nullopt, bool interruptible = false);

// Recognises a directory change at the start of a command.
struct CdCommand {
    bool is_cd = false;
    std::optional<std::string> target;  // home-expanded
    std::string remainder;              // what followed the first ";", stripped
};
CdCommand parse_cd_command(const std::string& command);

// Starts `command` in the background in `bg_cwd`; ids bash_1, bash_2, ...
Json start_background_command(const std::string& command, const std::string& bg_cwd);
// New output lines of a background command, optionally filtered by a regular
// expression. Lines the engine gives up on (the pattern costs too much there),
// and those left unsearched once it gave up on too many or the time budget ran
// out, are left out and told of in `given_up_lines` and `given_up_note`. Throws
// common::UserInterrupt when Ctrl+C comes while the filter runs.
Json bash_output(const std::string& bash_id, const std::optional<std::string>& filter = std::nullopt);
Json bash_output(const std::string& bash_id, const std::optional<std::string>& filter, common::SearchBudget& budget);
// Stops a background command's whole process group (SIGTERM, then SIGKILL) and forgets it.
Json kill_shell(const std::string& shell_id);

}  // namespace vantu::tools
