#include "agent/tool_summaries.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {

namespace {

const Json* arg(const Json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

// Every argument is the model's text: made safe for the terminal before it goes
// into a summary.
// A value shown within the line (a path, a pattern, a name) shows its line
// breaks as a mark, so it can never draw a tool line of its own.
std::string shown_value(const Json& value) { return common::terminal_safe_marked(common::str_of(value)); }

std::string text_arg(const Json& args, const char* name) {
    const Json* value = arg(args, name);
    return value ? shown_value(*value) : std::string();
}

// A command is shown with its line breaks; the renderer starts each of its
// continuation lines with a gutter. Separators a terminal would not break at
// still show as the mark.
std::string command_arg(const Json& args, const char* name) {
    const Json* value = arg(args, name);
    if (!value) return {};
    std::string command = common::terminal_safe(common::str_of(*value));
    command = common::replace_all(command, "\u2028", "\u21b5");
    return common::replace_all(command, "\u2029", "\u21b5");
}

std::string quoted_cut(const std::string& text, std::size_t limit) {
    return "\"" + common::cp_prefix(text, limit) + "\"";
}

std::size_t length_of(const Json& value) {
    if (value.is_string()) return common::cp_length(value.get<std::string>());
    if (value.is_array() || value.is_object()) return value.size();
    return 0;
}

std::string swarm_summary(const Json& args) {
    Json tasks = Json::array();
    if (const Json* given = arg(args, "tasks")) {
        tasks = *given;
        if (tasks.is_string()) {
            bool ok = false;
            tasks = common::try_parse_json(tasks.get<std::string>(), &ok);
            if (!ok) tasks = Json::array();
        }
    }
    if (!tasks.is_array()) tasks = Json::array();

    std::string summary = "→ swarm Swarm (" + std::to_string(tasks.size()) + " tasks)\n";
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < tasks.size() && i < 3; ++i) {
        const Json& task = tasks[i];
        std::string entry;
        if (task.is_object()) {
            if (task.contains("description")) entry = shown_value(task["description"]);
            else if (task.contains("task_id")) entry = shown_value(task["task_id"]);
            else entry = "Task";
        } else {
            entry = shown_value(task);
        }
        entries.push_back("  - " + common::cp_prefix(entry, 40));
    }
    if (tasks.size() > 3) entries.push_back("  - ... +" + std::to_string(tasks.size() - 3) + " more");
    return summary + common::join(entries, "\n");
}

std::string generic_summary(const Json& args) {
    if (!args.is_object()) return "";
    std::vector<std::string> parts;
    for (auto it = args.begin(); it != args.end() && parts.size() < 2; ++it) {
        parts.push_back(common::terminal_safe_marked(it.key()) + "=" + common::cp_prefix(shown_value(it.value()), 30));
    }
    return common::join(parts, ", ");
}

}  // namespace

std::string tool_call_summary(const std::string& func_name, const Json& args) {
    if (func_name == "bash") return command_arg(args, "command");
    if (func_name == "write" || func_name == "edit" || func_name == "read") return text_arg(args, "file_path");
    if (func_name == "web_search") return quoted_cut(text_arg(args, "query"), 80);
    if (func_name == "grep") return quoted_cut(text_arg(args, "pattern"), 50);
    if (func_name == "glob") return "\"" + text_arg(args, "pattern") + "\"";
    if (func_name == "todo_write") {
        const Json* todos = arg(args, "todos");
        return "(" + std::to_string(todos ? length_of(*todos) : 0) + " tasks)";
    }
    if (func_name == "skill") return "/" + text_arg(args, "skill_name");
    if (func_name == "delegate_to_swarm") return swarm_summary(args);
    return generic_summary(args);
}

common::Span format_tool_name(const std::string& tool_name) {
    const ui::Style* colour = ui::palette().tool_color(tool_name);
    return common::Span{common::terminal_safe_marked(tool_name), colour ? *colour : ui::Style{}};
}

}  // namespace vantu::agent
