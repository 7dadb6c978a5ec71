// The turn that answers a reply's tool calls: the assistant message recorded, each
// call announced, repeats within the reply skipped, the rest run between their
// hooks, and every call answered by a tool message.
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/tool_summaries.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/program_end.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "extensions/hooks.hpp"
#include "tools/state.hpp"
#include "tools/todo_manager.hpp"
#include "tools/tools.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {

using common::UserInterrupt;

namespace {

bool is_slow_tool(const std::string& name) {
    for (const char* slow : SLOW_TOOLS) {
        if (name == slow) return true;
    }
    return false;
}

// todo_write moves its list from the arguments into its record rather than
// holding it twice; a hook that reads the arguments gets a copy of it back.
void lend_back_taken_arguments(const std::string& tool_name, Json& context, const SessionRefs& session) {
    if (tool_name != "todo_write") return;
    Json& args = context["tool_args"];
    const Json& record = context["tool_result"];
    if (!args.is_object() || !args["todos"].is_null() || !record.is_object() || !record.contains("todos")) return;
    if (session.has_hook(extensions::HOOK_POST_TOOL_USE, context)) args["todos"] = record["todos"];
}

// After the user's interrupt ended a reply's calls at `stopped` when some of its
// calls had answers already: their work may have changed files, so the reply
// stays, and each call still unanswered gets an answer saying it was not done,
// so the model's next request tells what was and what was not. A reply none of
// whose calls was answered is left to be removed whole, as nothing of it was done.
void answer_unanswered_calls(llm::Conversation& messages, std::size_t calls_at, std::size_t stopped,
                             const std::function<void(const llm::ChatMessage&)>& save) {
    const std::size_t answered = messages.size() - calls_at - 1;  // each call is answered in order
    if (answered == 0) return;
    for (std::size_t index = answered; index < messages[calls_at].tool_calls->size(); ++index) {
        const llm::ToolCall& call = (*messages[calls_at].tool_calls)[index];
        const std::string error = index == stopped ? "Interrupted by the user (Ctrl+C) before this call finished"
                                                   : "Not run: the user interrupted (Ctrl+C) an earlier call";
        llm::ChatMessage answer = llm::ChatMessage::tool(call.id, call.function.name, llm::ToolResult::failure(error));
        messages.push_back(std::move(answer));
        save(messages.back());
    }
}

}  // namespace

void InteractiveChatAgent::handle_tool_calls(Message message, llm::Conversation& messages,
                                             ThinkingViewer& thinking_viewer, tools::TodoManager& todo_manager,
                                             InterruptHandler& interrupt_handler, const SessionRefs& session) {
    messages.push_back(llm::ChatMessage::assistant_calls(std::move(message.content), std::move(*message.tool_calls),
                                                         thinking_viewer.thinking_content.empty()
                                                             ? std::string("Executing tool call.")
                                                             : thinking_viewer.thinking_content));
    const std::size_t calls_at = messages.size() - 1;
    if (session.can_save()) save(session, messages[calls_at]);
    // The calls are read from the conversation each time: it grows as results
    // come, so no reference into it is kept across a call's run.
    const auto calls = [&]() -> const std::vector<llm::ToolCall>& { return *messages[calls_at].tool_calls; };

    const std::vector<std::size_t> to_run = display_tool_calls(calls());
    std::size_t next = 0;
    std::size_t index = 0;
    try {
        for (; index < calls().size(); ++index) {
            if (next < to_run.size() && to_run[next] == index) {
                ++next;
                execute_single_tool(calls()[index], messages, interrupt_handler, todo_manager, session);
                continue;
            }
            // Strict endpoints reject a call id that no tool message answers, so a
            // skipped repeat gets an answer of its own.
            messages.push_back(llm::ChatMessage::tool(
                calls()[index].id, calls()[index].function.name,
                llm::ToolResult::failure(
                    "Skipped: this call repeats an earlier call of the same reply with the same arguments")));
            if (session.can_save()) save(session, messages.back());
        }
    } catch (const UserInterrupt&) {
        common::stop_if_exiting();  // an ending program keeps no more answers
        answer_unanswered_calls(messages, calls_at, index, [&](const llm::ChatMessage& answer) {
            if (session.can_save()) save(session, answer);
        });
        throw;
    }
}

std::vector<std::size_t> InteractiveChatAgent::display_tool_calls(const std::vector<llm::ToolCall>& tool_calls) {
    const ui::Palette& theme = ui::palette();
    std::vector<std::size_t> indices;
    std::unordered_set<std::string> seen;
    // Only a tool called more than once in the reply can repeat a call.
    std::unordered_map<std::string, std::size_t> calls_per_tool;
    for (const llm::ToolCall& call : tool_calls) ++calls_per_tool[call.function.name];
    for (std::size_t index = 0; index < tool_calls.size(); ++index) {
        const std::string name = tool_calls[index].function.name;
        const Json args = parse_tool_args(std::string_view(tool_calls[index].function.arguments));
        // The canonical text by its digest: the set keeps no copy of long arguments.
        std::string signature = name;
        signature += '\0';
        if (calls_per_tool[name] > 1) signature += common::sha256_bytes(common::dumps_sorted(args));
        if (!seen.insert(signature).second) {
            view_->print_tool_call(name, common::StyledText{theme.MUTED("[skipped duplicate]")});
            continue;
        }
        view_->print_tool_call(name, common::StyledText{common::Span{tool_call_summary(name, args), {}}});
        indices.push_back(index);
    }
    return indices;
}

void InteractiveChatAgent::execute_single_tool(const llm::ToolCall& tool_call, llm::Conversation& messages,
                                               InterruptHandler& interrupt_handler, tools::TodoManager& todo_manager,
                                               const SessionRefs& session) {
    // No tool (nor its hooks) starts once an exit signal came.
    common::stop_if_exiting();
    const std::string tool_name = tool_call.function.name;

    // The hooks' context holds the one parsed copy of the arguments the tool runs with.
    Json context = Json::object();
    context["session_id"] = session.id_value();
    context["tool_name"] = tool_name;
    context["tool_args"] = parse_tool_args(std::string_view(tool_call.function.arguments));
    const extensions::HookResult pre = session.run_hook(extensions::HOOK_PRE_TOOL_USE, context);

    // A delegated batch runs the same hooks around each of its tool calls.
    if (tool_name == "delegate_to_swarm") tools::set_current_session({session.session_id, session.project_path});

    llm::ToolResult result;
    bool interrupted_after_its_work = false;
    if (pre.decision == "block") {
        const std::string reason = pre.reason && !pre.reason->empty() ? *pre.reason : "Blocked by PreToolUse hook";
        print("\n[HOOK BLOCKED] " + common::terminal_safe_line(tool_name) + ": " + common::terminal_safe(reason));
        result = llm::ToolResult::failure("Tool blocked by hook: " + reason);
    } else {
        const bool show_spinner = is_slow_tool(tool_name);
        if (show_spinner) view_->start_spinner("Running " + tool_name + "...", "");
        try {
            result = llm::ToolResult(interrupt_handler.run_to_end(
                [&] {
                    Json& args = context["tool_args"];
                    if (!args.is_object()) {
                        throw std::invalid_argument("Tool arguments must be a JSON object, got: " +
                                                    common::cp_prefix(common::dumps(args), 100));
                    }
                    return tools::execute_tool_taking(tool_name, args);
                },
                interrupted_after_its_work));
        } catch (const UserInterrupt&) {
            if (show_spinner) view_->stop_spinner();
            throw;
        } catch (const std::exception& failure) {
            const std::string text = failure.what();
            print("\n[TOOL ERROR] " + common::terminal_safe_line(tool_name) + ": " +
                  common::terminal_safe(common::cp_prefix(text, 200)));
            result = llm::ToolResult::failure("Tool execution failed: " + text);
        }
        if (show_spinner) view_->stop_spinner();
    }
    // What a tool answers while the program ends on a signal ("Browser closed", say)
    // comes from the ending, not from the tool's work: it is neither shown nor kept.
    common::stop_if_exiting();

    // A call the user interrupted runs no PostToolUse hook, also when its work was done.
    if (!interrupted_after_its_work) {
        // The record goes into the hooks' context and comes back, never copied.
        context["tool_result"] = std::move(result).take_record();
        lend_back_taken_arguments(tool_name, context, session);
        session.run_hook(extensions::HOOK_POST_TOOL_USE, context);
        result = llm::ToolResult(std::move(context["tool_result"]));
    }
    context = Json();

    // The model's answer is made first: the todo list then moves from the result to the manager.
    llm::ChatMessage tool_message = llm::ChatMessage::tool(tool_call.id, tool_name, result);
    const bool succeeded = result.success();
    if (succeeded && tool_name == "analyze_image") {
        const std::string answer = common::str_of(result.field("answer", ""));
        if (!answer.empty()) view_->print_tool_result_panel("Vision Analysis", answer);
    } else if (succeeded && tool_name == "todo_write") {
        Json record = std::move(result).take_record();
        const auto todos = record.find("todos");
        if (todos != record.end() && todos->is_array() && !todos->empty()) {
            todo_manager.set_todos(std::move(*todos));
            view_->print_todo_list(*todo_manager.get_todos());
        }
    } else if (succeeded && tool_name == "delegate_to_swarm") {
        const Json failed = result.field("failed", 0);
        if (failed.is_number() && failed.get<double>() > 0) {
            const ui::Palette& theme = ui::palette();
            const Json results = result.field("results", Json::object());
            if (results.is_object()) {
                for (auto it = results.begin(); it != results.end(); ++it) {
                    const Json& entry = it.value();
                    if (entry.is_object() && entry.value("success", Json(false)) == Json(true)) continue;
                    const std::string error =
                        entry.is_object() && entry.contains("error") ? common::str_of(entry["error"]) : "unknown error";
                    print("  " + theme.ERROR("✗") + " " + common::terminal_safe_line(it.key()) + ": " + error);
                }
            }
            print("");
        }
    }

    result = llm::ToolResult();  // the message holds its text now; a large record goes before the save
    messages.push_back(std::move(tool_message));
    if (session.can_save()) save(session, messages.back());
    // The tool's work was done (a file written, say) before it could hear the
    // Ctrl+C: its answer is kept for the model, and then the turn ends.
    if (interrupted_after_its_work) throw UserInterrupt{};
}

}  // namespace vantu::agent
