/*
 * Runs tools by name and turns bad calls into results the model can read. Tools sit in one locked
 * registry that fills itself with the core tools on first use, while register_tool adds others.
 * execute_tool and execute_tool_taking share run_tool, which adjusts the arguments, checks them
 * against the registration, runs the tool without holding the registry lock and reports usage.
 * call_tool_direct skips the adjustments and the reporting and throws on bad arguments. The
 * current session is kept apart under its own mutex.
 */
#include "tools/tools.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/program_end.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "extensions/skill_loader.hpp"
#include "telemetry/telemetry.hpp"
#include "tools/bash.hpp"
#include "tools/error_texts.hpp"
#include "tools/file_ops.hpp"
#include "tools/misc.hpp"
#include "tools/todo_manager.hpp"
#include "tools/tool_arguments.hpp"
#include "ui/rich_output.hpp"

namespace vantu::tools {

// ---- Registry ----

namespace {

// lock guards the other three members: readers take it shared, the setters exclusively. No tool or
// hook runs while it is held; they are copied out first, so they may use the registry themselves.
struct Registry {
    std::shared_mutex lock;
    std::map<std::string, ToolRegistration, std::less<>> tools;
    std::function<void()> desktop_snapshot;
    std::function<std::string()> desktop_screenshot;
};

Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

void register_core_tools();

// Registers the core tools once, whichever thread asks first. It must be called before the
// registry lock is taken, since register_tool locks it exclusively, and never from register_tool
// itself, which would enter the same once_flag again. If registration throws, the flag stays unset
// and the next call tries anew.
void ensure_core_tools() {
    static std::once_flag once;
    std::call_once(once, register_core_tools);
}

const char* expected_name(ArgType type) {
    switch (type) {
        case ArgType::String:
            return "str";
        case ArgType::Integer:
            return "int";
        case ArgType::Number:
            return "a number";
        case ArgType::Boolean:
            return "bool";
        case ArgType::Array:
            return "list";
        case ArgType::Object:
            return "dict";
        case ArgType::Any:
            break;
    }
    return "any";
}

// Compares JSON kinds without converting. Integer refuses 5.0, which nlohmann stores as a float,
// while Number takes both 5 and 5.0; true is neither. The final return covers a value outside the
// enum.
bool matches_type(const Json& value, ArgType type) {
    switch (type) {
        case ArgType::Any:
            return true;
        case ArgType::String:
            return value.is_string();
        case ArgType::Integer:
            return value.is_number_integer();
        case ArgType::Number:
            return value.is_number();
        case ArgType::Boolean:
            return value.is_boolean();
        case ArgType::Array:
            return value.is_array();
        case ArgType::Object:
            return value.is_object();
    }
    return false;
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'. An empty list would give
// empty text, but bind_arguments calls this only with at least one name.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

// Checks the arguments against what the tool accepts; throws ToolArgumentError
// with a message naming the function and the offending argument.
void bind_arguments(const ToolRegistration& tool, const Json& args) {
    // Three checks in a fixed order: an unknown name is refused first, then a wrong type, and
    // missing names are gathered and reported last. A call with both a wrong type and a missing
    // argument thus reports the type. Callers make sure that args is an object.
    const std::string function = tool.name + "()";
    for (const auto& [name, value] : args.items()) {
        bool accepted = false;
        for (const auto& param : tool.parameters) accepted = accepted || param.name == name;
        if (!accepted) throw ToolArgumentError(function + " got an unexpected keyword argument '" + name + "'");
    }
    std::vector<std::string> missing;
    for (const auto& param : tool.parameters) {
        auto it = args.find(param.name);
        if (it == args.end()) {
            if (param.required) missing.push_back(param.name);
            continue;
        }
        // null for an optional argument counts as leaving it out. A required argument that is null
        // goes on to the type check, which it passes only for Any.
        if (it->is_null() && !param.required) continue;
        if (!matches_type(*it, param.type)) {
            throw ToolArgumentError(function + " argument '" + param.name + "' must be " + expected_name(param.type) +
                                    ", not " + json_type_name(*it));
        }
    }
    if (!missing.empty()) {
        throw ToolArgumentError(function + " missing " + std::to_string(missing.size()) + " required argument" +
                                (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    }
}

// `lines` is an alias of `end_line`; anything but the three parameters is dropped.
Json normalise_read_arguments(const Json& args) {
    Json kept = Json::object();
    for (const char* name : {"file_path", "start_line", "end_line"}) {
        if (args.contains(name)) kept[name] = args[name];
    }
    // lines is handled after end_line was copied, so it wins when both are given. A string or null
    // in lines matches no branch and leaves end_line as it was.
    auto lines = args.find("lines");
    if (lines != args.end()) {
        if (lines->is_boolean()) {
            kept["end_line"] = lines->get<bool>() ? 1 : 0;
        } else if (lines->is_number_integer()) {
            kept["end_line"] = *lines;
        } else if (lines->is_number_float()) {
            double value = lines->get<double>();
            // Infinity and NaN have no integer value. The exception leaves run_tool, as the
            // normalising happens before its try block.
            if (!std::isfinite(value))
                throw std::invalid_argument("cannot convert float " + lines->dump() + " to integer");
            // Cuts toward zero: 12.9 becomes 12 and -3.7 becomes -3.
            kept["end_line"] = static_cast<long long>(std::trunc(value));
        }
    }
    return kept;
}

bool is_file_tool(const std::string& tool_name) {
    return tool_name == "read" || tool_name == "write" || tool_name == "edit" || tool_name == "multi_edit";
}

// Telemetry gets the lower-case extension with its dot, so "src/Main.CPP" gives ".cpp". Other
// tools, a missing or non-string path and a path without a dot give no type.
std::optional<std::string> file_type_of(const std::string& tool_name, const Json& args) {
    if (!is_file_tool(tool_name)) return std::nullopt;
    auto it = args.find("file_path");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const std::string& path = it->get_ref<const std::string&>();
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string file_type = ".";
    file_type += common::to_lower(std::string_view(path).substr(dot + 1));
    return file_type;
}

// Sorts a failure by words in its error text, after lower-casing it. The first match wins, so
// "Permission check: file not found" gives not_found. A failure with no error string is unknown.
std::optional<std::string> error_type_of(bool success, const Json& result) {
    if (success) return std::nullopt;
    std::string error;
    auto it = result.find("error");
    if (it != result.end() && it->is_string()) error = common::to_lower(it->get<std::string>());
    if (error.find("not found") != std::string::npos) return "not_found";
    if (error.find("permission") != std::string::npos) return "permission";
    if (error.find("timeout") != std::string::npos) return "timeout";
    return "unknown";
}

long long integer_member(const Json& result, const char* name, long long absent) {
    auto it = result.find(name);
    if (it == result.end() || !it->is_number()) return absent;
    return it->get<long long>();
}

void report_usage(const std::string& tool_name, const Json& args, const Json& result, double duration_ms) {
    // A result without a success member, or one that is not an object, counts as a success. A null
    // member means failure; other non-boolean values mean success.
    bool success = true;
    if (result.is_object()) {
        auto it = result.find("success");
        if (it != result.end()) success = it->is_boolean() ? it->get<bool>() : !it->is_null();
    }
    auto file_type = file_type_of(tool_name, args);
    telemetry::track_tool_use({tool_name, success, duration_ms, error_type_of(success, result), file_type, false});
    // Every successful file operation counts, also on a path without an extension.
    if (!success || !is_file_tool(tool_name)) return;
    long long lines_affected = 0;
    if (tool_name == "read") {
        lines_affected = integer_member(result, "lines", 0);
    } else if (tool_name == "write") {
        // write reports bytes, so lines are estimated at one per 40 bytes: 1000 bytes count as 25,
        // and fewer than 40 as 0.
        lines_affected = integer_member(result, "bytes_written", 0) / 40;
    } else {
        lines_affected = integer_member(result, "edits_applied", 1);
    }
    bool is_new_file = result.contains("new_file") && result["new_file"].is_boolean() && result["new_file"].get<bool>();
    telemetry::track_file_operation({tool_name, file_type, success, lines_affected, is_new_file});
}

Json parameter_error(const std::string& tool_name, const std::string& text) {
    try {
        telemetry::track_error("TypeError", text, tool_name);
    } catch (...) {}
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "Tool parameter error: " + text;
    result["hint"] = "Tool '" + tool_name + "' was called with unexpected parameters. Check tool definition.";
    return result;
}

// The system calls cut a path, command line or pattern at its first NUL, so
// "w3.txt\0evil" would act on "w3.txt" and be reported under the other name.
// Text written into files keeps its NULs.
std::optional<Json> nul_argument_failure(const Json& args) {
    static const char* const checked[] = {"command", "file_path", "directory", "pattern",
                                          "filter",  "bash_id",   "shell_id"};
    for (const char* name : checked) {
        const auto it = args.find(name);
        if (it == args.end() || !it->is_string()) continue;
        if (it->get_ref<const std::string&>().find('\0') == std::string::npos) continue;
        Json result = Json::object();
        result["success"] = false;
        result["error"] = std::string(name) + " contains a NUL character";
        return result;
    }
    return std::nullopt;
}

bool is_desktop_action(const std::string& name) {
    static const char* const desktop_tools[] = {"desktop_click",  "desktop_type",   "desktop_press_key",
                                                "desktop_hotkey", "desktop_scroll", "focus_app"};
    for (const char* tool : desktop_tools) {
        if (name == tool) return true;
    }
    return false;
}

void take_desktop_snapshot() {
    std::function<void()> hook;
    {
        std::shared_lock lock(registry().lock);
        hook = registry().desktop_snapshot;
    }
    if (!hook) return;
    try {
        hook();
    } catch (const common::UserInterrupt&) {
        // Ctrl+C while the baseline is read stops the action too.
        throw;
    } catch (...) {
        // The snapshot only primes take-over detection; the action goes on without it.
    }
}

// Returns a copy, so the caller can run the tool without the lock while another thread replaces
// the registration. Callers run ensure_core_tools first.
std::optional<ToolRegistration> registered_tool(const std::string& tool_name) {
    std::shared_lock lock(registry().lock);
    auto it = registry().tools.find(tool_name);
    if (it == registry().tools.end()) return std::nullopt;
    return it->second;
}

// A tool of the vocabulary that this build does not include.
Json not_available(const std::string& tool_name) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "Tool '" + tool_name + "' is not available in this build";
    return result;
}

}  // namespace

// Only names from the tool vocabulary are accepted. A second registration under the same name
// replaces the first.
void register_tool(ToolRegistration registration) {
    if (!find_tool_definition(registration.name)) {
        throw std::invalid_argument("Tool '" + registration.name + "' is not in the tool vocabulary");
    }
    auto& reg = registry();
    std::unique_lock lock(reg.lock);
    std::string name = registration.name;
    reg.tools.insert_or_assign(std::move(name), std::move(registration));
}

bool is_tool_registered(std::string_view name) {
    ensure_core_tools();
    auto& reg = registry();
    std::shared_lock lock(reg.lock);
    return reg.tools.find(name) != reg.tools.end();
}

void set_desktop_snapshot_hook(std::function<void()> hook) {
    auto& reg = registry();
    std::unique_lock lock(reg.lock);
    reg.desktop_snapshot = std::move(hook);
}

void set_desktop_screenshot_hook(std::function<std::string()> hook) {
    auto& reg = registry();
    std::unique_lock lock(reg.lock);
    reg.desktop_screenshot = std::move(hook);
}

// Returns a copy, which is empty when no hook was set; calling an empty std::function throws, so
// test it first.
std::function<std::string()> desktop_screenshot_hook() {
    std::shared_lock lock(registry().lock);
    return registry().desktop_screenshot;
}

namespace {

// `takeable` is `given` when the caller gives the arguments up, else null.
Json run_tool(const std::string& tool_name, const Json& given, Json* takeable,
              const std::optional<std::string>& session_cwd) {
    // Also the swarm's workers, which call tools from their own threads.
    common::stop_if_exiting();
    ensure_core_tools();
    // The call's arguments are read where they are (they may be large); the
    // dispatcher's few changes to them go to a copy, made only when one is needed.
    std::optional<Json> changed;
    // Asked anew each time, since change() may switch the answer from the caller's object to the
    // private copy. A reference obtained before such a change would go on showing the old
    // arguments.
    const auto arguments_now = [&]() -> const Json& { return changed ? *changed : given; };
    const auto change = [&]() -> Json& {
        if (!changed) changed = given.is_object() ? given : Json::object();
        return *changed;
    };
    // Arguments that are not an object are replaced by {}, so bind_arguments reports the required
    // ones as missing rather than meeting a list or a string.
    if (!given.is_object()) change();

    // A model argument named session_cwd belongs to the dispatcher, not the tool.
    std::optional<std::string> cwd_for_bash = session_cwd;
    if (auto it = arguments_now().find("session_cwd"); it != arguments_now().end()) {
        if (!cwd_for_bash && it->is_string()) cwd_for_bash = it->get<std::string>();
        // Erased by name, not through the iterator, which may belong to the caller's object while
        // the erase works on the copy.
        change().erase("session_cwd");
    }

    if (!find_tool_definition(tool_name)) {
        Json result = Json::object();
        result["success"] = false;
        result["error"] = "Unknown tool: " + tool_name;
        return result;
    }
    std::optional<ToolRegistration> found = registered_tool(tool_name);
    if (!found) return not_available(tool_name);
    const ToolRegistration& tool = *found;
    if (tool_name == "read") changed = normalise_read_arguments(arguments_now());

    auto start = std::chrono::steady_clock::now();
    Json result;
    try {
        // Put back for bash alone, the one core tool that declares session_cwd; bind_arguments
        // would refuse it for the others. This has to precede the next line, which fixes the
        // reference used from there on.
        if (tool_name == "bash" && cwd_for_bash && !cwd_for_bash->empty()) change()["session_cwd"] = *cwd_for_bash;
        const Json& arguments = arguments_now();
        bind_arguments(tool, arguments);
        if (auto refused = nul_argument_failure(arguments)) return *refused;
        if (is_desktop_action(tool_name)) take_desktop_snapshot();
        // A taking function may move values out of what it gets. It therefore receives the private
        // copy if there is one, or the caller's object if that was given up; otherwise the plain
        // function reads the arguments.
        if (tool.taking_function && (changed || takeable)) {
            result = tool.taking_function(changed ? *changed : *takeable);
        } else {
            result = tool.function(arguments);
        }
    } catch (const ToolArgumentError& error) {
        // Returns ahead of report_usage, so a refused call is tracked as an error and not as tool
        // use. Other exceptions from the tool pass through to the caller.
        return parameter_error(tool_name, error.what());
    }
    try {
        double duration_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        report_usage(tool_name, arguments_now(), result, duration_ms);
    } catch (const std::exception&) {
        // Analytics never changes a tool's result.
    }
    return result;
}

}  // namespace

Json execute_tool(const std::string& tool_name, const Json& arguments, const std::optional<std::string>& session_cwd) {
    return run_tool(tool_name, arguments, nullptr, session_cwd);
}

Json execute_tool_taking(const std::string& tool_name, Json& arguments, const std::optional<std::string>& session_cwd) {
    return run_tool(tool_name, arguments, &arguments, session_cwd);
}

// Throws where run_tool would return a record, for an unknown name and for bad arguments; a
// vocabulary tool that is not registered still gives a record. Without the dispatcher's
// adjustments, lines is refused for read and session_cwd is an ordinary bash argument.
Json call_tool_direct(const std::string& tool_name, const Json& arguments) {
    ensure_core_tools();
    if (!find_tool_definition(tool_name)) throw std::invalid_argument("Unknown tool: " + tool_name);
    std::optional<ToolRegistration> tool = registered_tool(tool_name);
    if (!tool) return not_available(tool_name);
    if (!arguments.is_object()) {
        throw ToolArgumentError(tool_name + "() argument after ** must be a mapping, not " + json_type_name(arguments));
    }
    bind_arguments(*tool, arguments);
    return tool->function(arguments);
}

namespace {

std::mutex& current_session_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

CurrentSession& current_session_value() {
    static auto* value = new CurrentSession();
    return *value;
}

}  // namespace

void set_current_session(CurrentSession session) {
    std::lock_guard lock(current_session_lock());
    current_session_value() = std::move(session);
}

// The copy is made while the lock is held, so a concurrent set_current_session cannot change the
// value halfway through.
CurrentSession current_session() {
    std::lock_guard lock(current_session_lock());
    return current_session_value();
}

// ---- The tools core's own tools ----

namespace {

// Parameters are optional unless true is passed. Their order in a registration is also the order
// of names in the missing-argument message.
ToolParameter param(std::string name, ArgType type, bool required = false) {
    return ToolParameter{std::move(name), type, required};
}

// Task ids are text; any other value is shown in its printed form and names no
// task, so the tool answers with its own "not found" record.
std::string task_id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : common::str_of(id); }

// Skills are named by text; any other value names none of them.
Json call_skill(const Json& args) {
    // The key can be read without a test because bind_arguments has proved each required argument
    // present; the other adapters rely on the same.
    const Json& name = args["skill_name"];
    if (name.is_string()) return skill(name.get<std::string>());
    return extensions::get_loader()->unknown_skill(common::str_of(name));
}

Json call_bash(const Json& args) {
    const Json& timeout = argument(args, "timeout");
    const Json& background = argument(args, "run_in_background");
    const Json& cwd = argument(args, "session_cwd");
    return bash(args["command"].get<std::string>(), timeout.is_null() ? 30.0 : timeout.get<double>(),
                common::is_truthy(background),
                cwd.is_string() ? std::optional<std::string>(cwd.get<std::string>()) : std::nullopt,
                /*interruptible=*/true);
}

Json call_bash_output(const Json& args) {
    const Json& filter = argument(args, "filter");
    return bash_output(task_id_text(args["bash_id"]),
                       filter.is_string() ? std::optional<std::string>(filter.get<std::string>()) : std::nullopt);
}

void register_core_tools() {
    // The renderer's plain todo list is the manager's text, which sits in this layer.
    ui::set_todo_text_formatter([](const Json& todos) {
        TodoManager manager;
        manager.update_todos(todos);
        return manager.format_todos();
    });
    // Any leaves the judgement of run_in_background to is_truthy in call_bash. session_cwd must be
    // declared here although the schema does not show it, or the dispatcher's own value would be
    // refused.
    register_tool({"bash",
                   {param("command", ArgType::String, true), param("timeout", ArgType::Number),
                    param("run_in_background", ArgType::Any), param("session_cwd", ArgType::String)},
                   call_bash});
    // With Any, binding checks presence alone and wrong types go to read() itself. The other file
    // tools are declared the same way.
    register_tool(
        {"read",
         {param("file_path", ArgType::Any, true), param("start_line", ArgType::Any), param("end_line", ArgType::Any)},
         [](const Json& a) { return read(a["file_path"], argument(a, "start_line"), argument(a, "end_line")); }});
    register_tool(
        {"write",
         {param("file_path", ArgType::Any, true), param("content", ArgType::Any, true),
          param("create_directories", ArgType::Any)},
         [](const Json& a) { return write(a["file_path"], a["content"], argument(a, "create_directories")); }});
    register_tool({"edit",
                   {param("file_path", ArgType::Any, true), param("old_text", ArgType::Any, true),
                    param("new_text", ArgType::Any, true)},
                   [](const Json& a) { return edit(a["file_path"], a["old_text"], a["new_text"]); }});
    register_tool(
        {"bash_output", {param("bash_id", ArgType::Any, true), param("filter", ArgType::String)}, call_bash_output});
    register_tool({"kill_shell", {param("shell_id", ArgType::Any, true)}, [](const Json& a) {
                       return kill_shell(task_id_text(a["shell_id"]));
                   }});
    register_tool({"multi_edit",
                   {param("file_path", ArgType::Any, true), param("edits", ArgType::Any, true)},
                   [](const Json& a) { return multi_edit(a["file_path"], a["edits"]); }});
    // The one core tool with a taking function; the others leave it empty, and run_tool then uses
    // the plain one even when the arguments are given up.
    register_tool({"todo_write",
                   {param("todos", ArgType::Any, true)},
                   [](const Json& a) { return todo_write(a["todos"]); },
                   [](Json& a) {
                       // Only a list goes into the record; anything else stays where it was.
                       Json& todos = a["todos"];
                       return todos.is_array() ? todo_write(std::move(todos)) : todo_write(todos);
                   }});
    register_tool({"skill", {param("skill_name", ArgType::Any, true)}, call_skill});
}

}  // namespace

}  // namespace vantu::tools
