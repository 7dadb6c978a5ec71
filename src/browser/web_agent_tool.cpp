/*
 * Runs one web instruction through a newly made WebAgent, prints its outcome and returns its
 * record, turning a standard exception into a record with "success" false so that the caller reads
 * both outcomes the same way.
 */
#include "browser/web_agent_tool.hpp"

#include <nlohmann/json.hpp>

#include "browser/web_agent.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "tools/tools.hpp"
#include "ui/terminal.hpp"

namespace vantu::browser {

namespace {

// A member of the agent's record as its line shows it: the record's texts come
// from the page and the model, so their controls are made visible.
std::string field_text(const Json& record, const char* key, const char* fallback) {
    if (!record.contains(key)) return fallback;
    return common::terminal_safe(common::str_of(record[key]));
}

}  // namespace

Json delegate_to_web_agent(const Json& args) {
    try {
        ui::print_out("\n[WEB AGENT] Starting task...\n");
        WebAgent agent;
        // A missing or non-string task becomes empty text and still goes to the agent; contains()
        // comes first because operator[] on a const Json needs the key to exist.
        const std::string task =
            args.contains("task") && args["task"].is_string() ? args["task"].get<std::string>() : "";
        const Json context = args.contains("context") && args["context"].is_object() ? args["context"] : Json::object();
        Json record = agent.execute_task(task, context);
        // value() gives false when the key is absent, but throws when it holds a non-boolean,
        // which the handler below turns into a failure record.
        if (record.value("success", false) == true) {
            ui::print_out("[WEB AGENT] " + field_text(record, "action", "Task") + " completed via " +
                          field_text(record, "backend", "unknown") + "\n");
        } else {
            ui::print_out("[WEB AGENT] " + field_text(record, "error", "Unknown error") + "\n");
        }
        return record;
    } catch (const std::exception& error) {
        return Json{{"success", false}, {"error", std::string("Web Agent error: ") + error.what()}};
    }
}

void register_web_agent_tool() {
    using tools::ArgType;
    tools::register_tool(
        {"delegate_to_web_agent", {{"task", ArgType::String, true}, {"context", ArgType::Any}}, delegate_to_web_agent});
}

}  // namespace vantu::browser
