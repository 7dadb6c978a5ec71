#pragma once
// The registry that tool modules fill at start-up, and the dispatcher that runs
// every tool call of a conversation (the vocabulary is in tool_definitions.hpp).
#include <array>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tools/tool_definitions.hpp"

namespace vantu::tools {

// ---- Registry ----

enum class ArgType { Any, String, Integer, Number, Boolean, Array, Object };

struct ToolParameter {
    std::string name;
    ArgType type = ArgType::Any;  // Any: the tool checks the value itself
    bool required = false;
};

// Receives the call's arguments as an object holding only accepted names; an
// optional argument given as null is passed through for the tool to default.
using ToolFunction = std::function<Json(const Json& args)>;

struct ToolRegistration {
    std::string name;
    std::vector<ToolParameter> parameters;  // every argument the function accepts
    ToolFunction function;
    // For a tool whose record carries an argument whole (the todo list): run with
    // arguments the caller gives up, it moves that argument into its record
    // instead of copying it.
    std::function<Json(Json& args)> taking_function{};
};

// Called by each tool module at start-up. Throws std::invalid_argument for a
// name outside the vocabulary. Registering a name again replaces the entry.
void register_tool(ToolRegistration registration);
bool is_tool_registered(std::string_view name);

// Thrown by a tool function for an argument it cannot work with; the dispatcher
// answers it with its parameter-error record.
class ToolArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The desktop module registers the snapshot of its user-input monitor, taken
// before pointer and keyboard actions. Failures of the hook are ignored.
void set_desktop_snapshot_hook(std::function<void()> hook);

// The desktop module registers its full-screen screenshot (answering the file's
// path), so that other tool modules can take one without linking it. Empty
// while no desktop module is registered.
void set_desktop_screenshot_hook(std::function<std::string()> hook);
std::function<std::string()> desktop_screenshot_hook();

// Runs one tool call: routing by name, argument binding, the desktop snapshot and
// the usage report. Argument errors become a failed result; other errors thrown
// by a tool reach the caller. `session_cwd`, when non-empty, is handed to `bash`.
Json execute_tool(const std::string& tool_name, const Json& arguments,
                  const std::optional<std::string>& session_cwd = std::nullopt);
// The same for a caller that gives the arguments up: a tool with a taking
// function may move an argument out of them into its record.
Json execute_tool_taking(const std::string& tool_name, Json& arguments,
                         const std::optional<std::string>& session_cwd = std::nullopt);

// Calls a registered tool directly, as the worker swarm does from its threads:
// the arguments are bound by the dispatcher's rules (an argument the tool does
// not take, a missing or mistyped one throws ToolArgumentError with the
// dispatcher's text), without normalisation, analytics or desktop snapshot.
// A tool of the vocabulary that this build lacks answers its "not available in
// this build" record; a name outside the vocabulary throws std::invalid_argument.
Json call_tool_direct(const std::string& tool_name, const Json& arguments);

// The conversation a delegated batch belongs to: the agent sets it before it
// dispatches a tool that runs other tools (the swarm reads it for its hooks).
struct CurrentSession {
    std::optional<std::string> session_id;
    std::optional<std::string> project_path;
};
void set_current_session(CurrentSession session);
CurrentSession current_session();

}  // namespace vantu::tools
