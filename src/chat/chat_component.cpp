/*
 * Drives a conversation between a user, a model and its tools as one node with three steps. prep
 * makes the client and the opening messages, exec runs the turns and turns failures into a record,
 * and post reports that record to the callbacks. The message list is passed by reference through
 * the turn loop, so what was gathered before a failure is kept. While tools run, two members
 * remember the current call and an argument error; after an early end they decide which answer an
 * open call gets.
 */
#include "chat/chat_component.hpp"

#include <exception>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "llm/chat_completions_client.hpp"

namespace vantu::chat {

namespace {

// These fill in results for calls left open: the first for a call that was never started, the
// second for the one under way.
constexpr const char* kNotRunText = "Not run: the conversation ended before this call";
constexpr const char* kCutOffText = "Interrupted: the conversation ended during this call";

Json end_record(const llm::Conversation& messages, int turns, const std::string& status) {
    Json record = Json::object();
    record["messages"] = llm::to_json(messages);
    record["turns"] = turns;
    record["status"] = status;
    return record;
}

std::string failure_content(const std::string& error) {
    Json content = Json::object();
    content["error"] = error;
    content["success"] = false;
    return common::dumps(content);
}

// A returned result counts as failed only if it is an object whose "success" is false or not
// truthy; plain text, or an object without that key, counts as success.
bool result_success(const Json& result) {
    if (!result.is_object()) return true;
    auto it = result.find("success");
    if (it == result.end()) return true;
    return it->is_boolean() ? it->get<bool>() : common::is_truthy(*it);
}

Json parse_arguments(const std::string& tool_name, const std::string& text, std::string& error) {
    try {
        return common::parse_json(text);
    } catch (const std::exception& failure) {
        // The error text, not the null returned, marks the failure, since the valid text "null"
        // parses to the same value.
        error = "Invalid tool arguments for " + tool_name + ": " + failure.what();
        return Json();
    }
}

}  // namespace

// A tools value that is not an array becomes an empty list, and a null callbacks pointer is
// replaced by the console callbacks, so later code uses callbacks unchecked.
MultiTurnChat::MultiTurnChat(std::optional<std::string> api_key_, std::optional<std::string> base_url_,
                             std::string model_, std::optional<Json> tools_, long long max_turns_,
                             std::optional<std::string> system_prompt_, std::shared_ptr<ChatCallbacks> callbacks_,
                             ToolExecutor tool_executor_)
    : engine::Node(),
      api_key(std::move(api_key_)),
      base_url(std::move(base_url_)),
      model(std::move(model_)),
      tools(tools_ && tools_->is_array() ? *tools_ : Json::array()),
      max_turns(max_turns_),
      system_prompt(std::move(system_prompt_)),
      callbacks(callbacks_ ? std::move(callbacks_) : std::make_shared<ChatCallbacks>()),
      tool_executor(std::move(tool_executor_)) {}

void MultiTurnChat::initialize_client() {
    if (!base_url || base_url->empty()) {
        throw std::invalid_argument("MultiTurnChat needs base_url: the address of an OpenAI-compatible endpoint");
    }
    // An api_key that is present but empty still takes the keyed constructor; only nullopt gives a
    // client without a key.
    client = api_key ? std::make_shared<llm::ChatCompletionsClient>(*base_url, *api_key)
                     : std::make_shared<llm::ChatCompletionsClient>(llm::ChatCompletionsClient::without_key(*base_url));
}

engine::Value MultiTurnChat::prep(engine::SharedStore& shared) {
    // Made before any callback runs, so a missing base_url fails before history is loaded or a
    // message saved.
    if (!client) initialize_client();
    Json messages = callbacks->load_conversation_history(shared);
    // Anything but a non-empty array counts as no history. Only a new conversation saves its first
    // message here; a resumed one keeps the list it loaded.
    const bool is_resuming = messages.is_array() && !messages.empty();
    if (!is_resuming) {
        const std::string task = callbacks->get_initial_task(shared);
        if (task.empty()) throw std::invalid_argument("No initial task provided");
        const llm::ChatMessage first = llm::ChatMessage::user(task);
        messages = Json::array({first.to_json()});
        callbacks->save_message(messages.back());
    }
    Json prep_res = Json::object();
    prep_res["messages"] = std::move(messages);
    prep_res["system_prompt"] = system_prompt && !system_prompt->empty() ? *system_prompt : get_default_system_prompt();
    prep_res["is_resuming"] = is_resuming;
    const std::string* task = shared.find<std::string>("task");
    prep_res["initial_task"] = task ? *task : std::string();
    return prep_res;
}

std::string MultiTurnChat::get_default_system_prompt() {
    return "You are a helpful assistant that can use tools to help users.";
}

engine::Value MultiTurnChat::exec(const engine::Value& prep_value) {
    // These conversions stand outside the try, so a malformed prep value throws out of exec rather
    // than becoming an "error" record.
    const Json& prep_res = std::any_cast<const Json&>(prep_value);
    llm::Conversation messages = llm::conversation_from_json(prep_res.at("messages"));
    const std::string system_prompt = prep_res.at("system_prompt").get<std::string>();
    int turn_count = 0;
    current_call_id_.reset();
    invalid_arguments_error_.reset();

    InterruptHandler::Scope scope(callbacks->interrupt_handler);
    Json result;
    try {
        result = turn_loop(messages, system_prompt, turn_count);
    } catch (const common::UserInterrupt&) {
        common::clear_interrupt();
        result = end_record(messages, turn_count, "interrupted");
    } catch (const std::exception& failure) {
        // The end of input at the prompt arrives here too, as EndOfInput, and so ends with status
        // "error" and an empty error text.
        callbacks->display_error(failure);
        result = end_record(messages, turn_count, "error");
        result["error"] = failure.what();
    }
    const std::string status = result.value("status", "");
    if (status == "error" || status == "interrupted") {
        // An OpenAI-compatible service expects a tool message for each call in an assistant
        // message, so open calls are answered before the history is handed on. The record holds an
        // earlier copy of the list, hence the new "messages".
        answer_unanswered_calls(messages);
        result["messages"] = llm::to_json(messages);
    }
    return result;
}

Json MultiTurnChat::turn_loop(llm::Conversation& messages, const std::string& system_prompt, int& turn_count) {
    int empty_replies = 0;
    // Each pass counts as a turn, including tool rounds and empty replies: with max_turns 3, two
    // tool rounds and one answer use it up, and the user's reply to that answer is the last
    // message. A limit of 0 ends at once with 0 turns.
    while (turn_count < max_turns) {
        turn_count += 1;
        if (callbacks->interrupt_handler.was_interrupted()) return handle_interrupt(messages, turn_count);
        if (should_compact(messages)) messages = compact_conversation(messages, system_prompt);

        const llm::ChatMessage response = get_llm_response(messages, system_prompt);
        if (response.has_tool_calls()) {
            empty_replies = 0;
            execute_tools(messages, response, system_prompt);
            continue;
        }
        const std::string content = response.content.is_null() ? "" : common::str_of(response.content);
        if (common::strip(content).empty()) {
            const std::runtime_error empty("Empty response from assistant");
            callbacks->display_error(empty);
            // Counts empty replies in a row, as a tool round or a text answer sets it back to 0.
            // Nothing is appended for an empty reply, so the next pass asks again without it.
            if (++empty_replies >= kMaxEmptyReplies) {
                Json record = end_record(messages, turn_count, "error");
                record["error"] = empty.what();
                return record;
            }
            continue;
        }
        empty_replies = 0;
        callbacks->display_assistant_message(content);
        append_and_save(messages, llm::ChatMessage::assistant(content));

        const std::string user_input = callbacks->get_user_input(content);
        if (!callbacks->should_continue(user_input)) return end_record(messages, turn_count, "completed_by_user");
        append_and_save(messages, llm::ChatMessage::user(user_input));
    }
    return end_record(messages, turn_count, "max_turns");
}

engine::Action MultiTurnChat::post(engine::SharedStore&, const engine::Value&, const engine::Value& exec_value) {
    const Json& exec_res = std::any_cast<const Json&>(exec_value);
    callbacks->on_conversation_end(exec_res.at("status").get<std::string>(), exec_res.at("turns").get<int>(),
                                   exec_res.at("messages"));
    // The action is the same whatever the status; success and failure are told apart only in the
    // record.
    return std::string("done");
}

llm::ChatMessage MultiTurnChat::get_llm_response(const llm::Conversation& messages, const std::string& system_prompt) {
    if (!client) throw std::runtime_error("LLM client not initialized");
    llm::CompletionRequest request;
    request.model = model;
    request.messages.reserve(messages.size() + 1);
    // The system prompt leads each request but is not added to the stored messages: 3 messages go
    // out as 4.
    request.messages.push_back(llm::ChatMessage::system(system_prompt));
    request.messages.insert(request.messages.end(), messages.begin(), messages.end());
    request.tools = tools.empty() ? Json(nullptr) : tools;
    request.temperature = 0.7;
    request.max_tokens = 4096;
    try {
        return client->create(request);
    } catch (const std::exception& failure) {
        // The underlying failure stays attached as the nested exception.
        std::throw_with_nested(std::runtime_error("LLM API error: " + std::string(failure.what())));
    }
}

llm::Conversation& MultiTurnChat::execute_tools(llm::Conversation& messages, const llm::ChatMessage& assistant_response,
                                                const std::string&) {
    // The reply as it came: its content and its calls as the service sent them.
    append_and_save(messages, assistant_response);
    const std::vector<llm::ToolCall> tool_calls = assistant_response.tool_calls.value_or(std::vector<llm::ToolCall>{});

    for (const llm::ToolCall& call : tool_calls) {
        const std::string& id = call.id;
        const std::string& tool_name = call.function.name;
        // Set before parsing, so that a throw from here on leaves the id behind for
        // answer_unanswered_calls.
        current_call_id_ = id;
        std::string invalid;
        const Json args = parse_arguments(tool_name, call.function.arguments, invalid);
        if (!invalid.empty()) {
            invalid_arguments_error_ = invalid;
            // Unparsable arguments end the conversation, since this throw is outside the try
            // below; a tool that throws a standard exception only adds a failure message, and the
            // loop goes on.
            throw std::invalid_argument(invalid);
        }
        callbacks->display_tool_start(tool_name, args);
        try {
            const Json result = run_tool(tool_name, args);
            const bool success = result_success(result);
            callbacks->display_tool_complete(tool_name, success);
            append_and_save(
                messages, llm::ChatMessage::tool(id, tool_name,
                                                 result.is_object() ? common::dumps(result) : common::str_of(result)));
        } catch (const std::exception& failure) {
            callbacks->display_tool_complete(tool_name, false);
            callbacks->display_error(failure);
            append_and_save(messages, llm::ChatMessage::tool(id, tool_name, failure_content(failure.what())));
        }
        // Once answered, the call must not be taken for the one cut off later.
        current_call_id_.reset();
    }
    return messages;
}

Json MultiTurnChat::run_tool(const std::string& tool_name, const Json& args) {
    if (!tool_executor) return default_tool_executor(tool_name, args);
    // JSON such as [1] parses but stops here; execute_tools catches the throw and records a failed
    // call, so the conversation continues.
    if (!args.is_object()) throw std::invalid_argument("Tool arguments must be a JSON object");
    return tool_executor(tool_name, args);
}

Json MultiTurnChat::default_tool_executor(const std::string& tool_name, const Json& args) {
    Json result = Json::object();
    result["success"] = true;
    result["message"] = "Tool " + tool_name + " called with args: " + common::printed_form(args);
    return result;
}

bool MultiTurnChat::should_compact(const llm::Conversation&) { return false; }

llm::Conversation MultiTurnChat::compact_conversation(const llm::Conversation& messages, const std::string&) {
    return messages;
}

Json MultiTurnChat::handle_interrupt(const llm::Conversation& messages, int turn_count) {
    callbacks->display_system_message("INTERRUPTED");
    return end_record(messages, turn_count, "interrupted");
}

void MultiTurnChat::append_and_save(llm::Conversation& messages, llm::ChatMessage message) {
    messages.push_back(std::move(message));
    callbacks->save_message(messages.back().to_json());
}

void MultiTurnChat::answer_unanswered_calls(llm::Conversation& messages) {
    // The last assistant message with tool calls, and the ids answered after it.
    std::size_t turn = messages.size();
    // The decrement is in the condition because the index is unsigned: 3 messages are visited as
    // 2, 1, 0. Without a match, turn stays at messages.size().
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].is("assistant") && messages[i].has_tool_calls()) {
            turn = i;
            break;
        }
    }
    if (turn == messages.size()) return;
    std::set<std::string> answered;
    for (std::size_t i = turn + 1; i < messages.size(); ++i) {
        if (messages[i].is("tool")) answered.insert(messages[i].tool_call_id.value_or("None"));
    }
    // A copy, because append_and_save may reallocate messages while the loop runs.
    const std::vector<llm::ToolCall> calls = *messages[turn].tool_calls;
    // For calls a, b and c, stopped during b after a was answered, b gets the cut-off text, or its
    // argument error, and c the not-run text.
    for (const llm::ToolCall& call : calls) {
        if (answered.count(call.id)) continue;
        std::string text = kNotRunText;
        if (current_call_id_ && *current_call_id_ == call.id) {
            text = invalid_arguments_error_ ? *invalid_arguments_error_ : kCutOffText;
        }
        append_and_save(messages, llm::ChatMessage::tool(call.id, call.function.name, failure_content(text)));
    }
    current_call_id_.reset();
    invalid_arguments_error_.reset();
}

}  // namespace vantu::chat
