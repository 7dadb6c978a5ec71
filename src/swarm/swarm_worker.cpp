/*
 * Runs one delegated task and turns its outcome into a record. execute_task picks the route: a
 * direct tool call goes straight to run_tool, while a prompt goes to run_prompt, which asks the
 * model once and passes the requested calls to run_tool one after another. Every tool call is thus
 * wrapped by the same cancellation check and hooks. Standard exceptions from either route come
 * back to execute_task and become failure records. The methods are const and keep no state between
 * tasks; calls already made travel in a list owned by execute_task.
 */
#include "swarm/swarm_worker.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/cancellation.hpp"
#include "common/json_read.hpp"
#include "common/printed_form.hpp"
#include "engine/config.hpp"
#include "extensions/hooks.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/chat_message.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"

namespace vantu::swarm {

namespace {

// Success here means the task was carried through. The tool's own outcome sits inside result, so a
// blocked tool gives an outer success of true around an inner false.
Json success_record(const Json& task_id, const SwarmWorker& worker, Json result, const std::string& tool_used) {
    Json record = Json::object();
    record["task_id"] = task_id;
    record["worker_id"] = worker.worker_id;
    record["worker_type"] = worker.worker_type;
    record["success"] = true;
    record["result"] = std::move(result);
    record["tool_used"] = tool_used;
    return record;
}

// Shaped like a tool's result, so it takes the place of the real one. A missing or empty reason
// gets the default text.
Json blocked_result(const extensions::HookResult& pre) {
    const std::string reason = pre.reason && !pre.reason->empty() ? *pre.reason : "Blocked by PreToolUse hook";
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "Tool blocked by hook: " + reason;
    return result;
}

// The reply's message; a reply without one fails the task with the swarm's own texts.
llm::ChatMessage ask_model(const llm::ChatCompletionsClient& client, const llm::CompletionRequest& request) {
    // Just InvalidReply is reworded; other errors, such as a failed request, keep their own
    // message on the way to execute_task.
    try {
        return client.create(request);
    } catch (const llm::InvalidReply& invalid) {
        throw std::runtime_error(invalid.kind() == llm::InvalidReply::Kind::NoChoices
                                     ? "The model's reply has no choices"
                                     : "The model's reply has no message");
    }
}

}  // namespace

// An exact, case-sensitive match against the table, which makes that table the allow-list for both
// routes.
bool is_worker_tool(std::string_view name) {
    for (std::string_view tool : kWorkerTools) {
        if (tool == name) return true;
    }
    return false;
}

std::string swarm_system_prompt() {
    return "You are a Swarm worker in the Vantu swarm system.\n"
           "\n"
           "Your specialization: ALL TASKS\n"
           "- File operations (read, write, edit)\n"
           "- Bash commands (git, npm, pip, docker, etc.)\n"
           "- Searches (grep, glob, web_search)\n"
           "- Data processing and repetitive tasks\n"
           "- Creative tasks (React components, UI/UX, etc.)\n"
           "\n"
           "You have ALL tools available and can handle any task type.\n"
           "\n"
           "Task execution rules:\n"
           "- Work autonomously and efficiently\n"
           "- Use tools immediately (don't just describe what you'll do)\n"
           "- Focus on completing the specific task assigned\n"
           "- Return results in a clear, structured format\n"
           "- If a task requires multiple steps, complete them all\n"
           "\n"
           "Your orchestrator is coordinating you with other workers.\n"
           "Complete your assigned task and return results for review.";
}

// A null client is accepted here. Direct tool tasks work without one, and run_prompt rejects it
// when it needs it.
SwarmWorker::SwarmWorker(int worker_id_, std::string worker_type_,
                         std::shared_ptr<const llm::ChatCompletionsClient> model_client)
    : worker_id(worker_id_), worker_type(std::move(worker_type_)), client(std::move(model_client)) {}

Json SwarmWorker::failure(const Json& task_id, const std::string& error) const {
    Json record = Json::object();
    record["task_id"] = task_id;
    record["worker_id"] = worker_id;
    record["worker_type"] = worker_type;
    record["success"] = false;
    record["error"] = error;
    return record;
}

Json SwarmWorker::execute_task(Json& task, const WorkerContext& context) const {
    // Read before the try block, so that the handler can still label its failure record with the
    // id.
    const Json task_id = common::member_or_null(task, "task_id");
    // Declared outside the try block so that the calls finished before an exception are still at
    // hand in the handler.
    Json ran_calls = Json::array();
    try {
        const std::string session_cwd = tools::get_session_cwd().string();
        // A task with tool, args and prompt is run as a direct call. One with a tool but no args
        // falls through to the prompt check.
        if (task.is_object() && task.contains("tool") && task.contains("args")) {
            const Json& tool = task["tool"];
            // The type is tested first, because get<std::string>() throws on a value that is not a
            // string.
            if (!tool.is_string() || !is_worker_tool(tool.get<std::string>())) {
                return failure(task_id, "Unknown tool: " + common::str_of(tool));
            }
            const std::string name = tool.get<std::string>();
            // A reference, so the directory added below is written into the batch's own task and
            // not into a copy.
            Json& args = task["args"];
            // The command runs in the directory that was current when the task started.
            if (name == "bash" && args.is_object()) args["session_cwd"] = session_cwd;
            return success_record(task_id, *this, run_tool(name, args, context), name);
        }
        if (task.is_object() && task.contains("prompt")) return run_prompt(task, context, ran_calls);
        return failure(task_id, "Task must have either (tool + args) or (prompt)");
    } catch (const std::exception& error) {
        // Exceptions that do not derive from std::exception are not caught and reach the caller.
        Json record = failure(task_id, error.what());
        // Calls that already ran keep their effects; their results stay reported.
        if (!ran_calls.empty()) record["tool_calls"] = ran_calls;
        return record;
    }
}

// A single round: tool results are collected for the record and never sent back to the model.
// ran_calls is filled in place so that it survives a throw.
Json SwarmWorker::run_prompt(const Json& task, const WorkerContext& context, Json& ran_calls) const {
    llm::ChatMessage user;
    user.role = "user";
    user.content = task["prompt"];
    llm::CompletionRequest request;
    request.model = engine::settings().SWARM_MODEL;
    request.messages = {llm::ChatMessage::system(swarm_system_prompt()), user};
    request.tools = tools::build_tool_definitions();
    request.temperature = 0.7;
    request.max_tokens = kPromptTaskMaxTokens;
    // The throw becomes an ordinary failure record in execute_task.
    if (!client) throw std::runtime_error("The swarm has no model client");
    const llm::ChatMessage message = ask_model(*client, request);
    const Json& content = message.content;
    // Without tool calls the content itself is the result, null included. With them the result is
    // an object holding content and tool_calls, where null content becomes "".
    if (!message.has_tool_calls()) {
        return success_record(common::member_or_null(task, "task_id"), *this, content, "none");
    }
    for (const llm::ToolCall& call : *message.tool_calls) {
        // Checked before each call, so a batch ending midway keeps the calls already made and
        // skips the rest. An unset function never stops the loop.
        if (context.batch_ended && context.batch_ended()) break;
        const std::string& name = call.function.name;
        const Json args = common::parse_json(call.function.arguments);
        // A tool outside the table is skipped without an entry, so tool_calls can be shorter than
        // the model's list.
        if (!is_worker_tool(name)) continue;
        Json entry = Json::object();
        entry["tool"] = name;
        entry["args"] = args;
        // If this throws, the entry is never added, so ran_calls holds just the calls that
        // returned a result.
        entry["result"] = run_tool(name, args, context);
        ran_calls.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["content"] = content.is_null() ? Json("") : content;
    result["tool_calls"] = ran_calls;
    // The tool is given as "multiple" even when one call ran or none did.
    return success_record(common::member_or_null(task, "task_id"), *this, std::move(result), "multiple");
}

// Callers must have checked the name against kWorkerTools, as it is not checked again here.
Json SwarmWorker::run_tool(const std::string& tool_name, const Json& args, const WorkerContext& context) const {
    // A cancelled batch starts no further tool: its worker stops where it stands.
    common::check_cancellation();
    Json hook_context = Json::object();
    hook_context["session_id"] = context.session_id ? Json(*context.session_id) : Json(nullptr);
    hook_context["tool_name"] = tool_name;
    hook_context["tool_args"] = args;
    Json result;
    bool blocked = false;
    if (context.hooks) {
        const extensions::HookResult pre = context.hooks->run_hooks(extensions::HOOK_PRE_TOOL_USE, hook_context);
        // Any decision other than "block" lets the tool run with its arguments unchanged.
        if (pre.decision == "block") {
            result = blocked_result(pre);
            blocked = true;
        }
    }
    if (!blocked) result = tools::call_tool_direct(tool_name, args);
    if (context.hooks) {
        // Added only now, so the earlier hook sees no result. The later hook also runs for a
        // blocked call and is given the blocked result; what it returns is ignored.
        hook_context["tool_result"] = result;
        context.hooks->run_hooks(extensions::HOOK_POST_TOOL_USE, hook_context);
    }
    return result;
}

}  // namespace vantu::swarm
