#pragma once
// Hooks: the user's shell commands at five agent events. A hook reads the event as
// JSON on its standard input and may answer a decision on its standard output.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace vantu::extensions {

inline constexpr const char* HOOK_SESSION_START = "SessionStart";
inline constexpr const char* HOOK_PRE_TOOL_USE = "PreToolUse";
inline constexpr const char* HOOK_POST_TOOL_USE = "PostToolUse";
inline constexpr const char* HOOK_STOP = "Stop";
inline constexpr const char* HOOK_SESSION_END = "SessionEnd";
inline constexpr std::array<const char*, 5> ALL_HOOK_EVENTS = {HOOK_SESSION_START, HOOK_PRE_TOOL_USE,
                                                               HOOK_POST_TOOL_USE, HOOK_STOP, HOOK_SESSION_END};

inline constexpr double kDefaultHookTimeout = 30.0;

struct HookResult {
    bool success = true;
    std::string decision = "allow";
    std::optional<std::string> reason;
    std::optional<std::string> output;
    std::optional<std::string> error;
};

// The event record handed to a run: a JSON object whose members depend on the event
// (session_id, tool_name, tool_args, tool_result, last_response, ...).
using HookContext = common::Json;

// What the user is asked before a project's hooks file may run anything.
struct HookTrustRequest {
    std::string path;                                           // the hooks file
    std::vector<std::pair<std::string, std::string>> commands;  // (event, command line)
    std::optional<std::string> link_target;                     // where the file really is, when a link leads elsewhere
};
// Answers true when the user trusts the file. Without one, untrusted project hooks
// are skipped with a warning (the non-interactive behaviour).
using HookTrustPrompt = std::function<bool(const HookTrustRequest&)>;
void set_hook_trust_prompt(HookTrustPrompt prompt);
// The question a prompt shows: the file (and where a link leads), one
// "  [Event] command" line per command, and that the scripts they call are not checked.
std::string format_trust_question(const HookTrustRequest& request);

class HooksManager {
public:
    // An absent or empty path means the current working folder.
    explicit HooksManager(std::optional<std::string> project_path = std::nullopt);
    ~HooksManager();
    HooksManager(const HooksManager&) = delete;
    HooksManager& operator=(const HooksManager&) = delete;

    std::string project_path;

    // The entries that apply to the event, global file's groups before the project's.
    std::vector<common::Json> get_hooks_for_event(const std::string& event);
    std::vector<common::Json> get_hooks_for_event(const std::string& event, const HookContext& context);

    // Runs the event's commands one after the other; `timeout` applies to each.
    // A pending user interrupt ends the running command and throws UserInterrupt.
    HookResult run_hooks(const std::string& event);
    HookResult run_hooks(const std::string& event, const HookContext& context, double timeout = kDefaultHookTimeout);
    HookResult run_command_hook(const common::Json& hook, const std::string& input_json, double timeout);

    void reset_stop_hook_flag() { stop_hook_active_ = false; }
    bool stop_hook_active() const { return stop_hook_active_; }

    std::vector<std::string> get_config_paths() const;
    const common::Json& load_config();
    static bool matches(const common::Json& matcher, const HookContext& context);

private:
    std::unique_ptr<common::Json> hooks_config_;
    bool stop_hook_active_ = false;
};

// The process-wide manager; a non-empty path that differs from the current
// manager's makes a new one.
std::shared_ptr<HooksManager> get_hooks_manager(const std::optional<std::string>& project_path = std::nullopt);

HookResult run_hook(const std::string& event);
HookResult run_hook(const std::string& event, const HookContext& context,
                    const std::optional<std::string>& project_path = std::nullopt);

}  // namespace vantu::extensions
