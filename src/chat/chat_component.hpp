#pragma once
// MultiTurnChat: a flow node that holds a whole multi-turn conversation with a
// chat-completions model in one run. Tool calls run through a replaceable
// executor; everything shown, asked, loaded or saved goes through the callbacks.
// Nothing in vantu runs it: it is a component for programs that embed it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The node keeps its tool list as a JSON value.
#include <nlohmann/json.hpp>

#include "chat/chat_callbacks.hpp"
#include "common/json_text.hpp"
#include "engine/nodeflow.hpp"
#include "llm/chat_message.hpp"

namespace vantu::llm {
class ChatCompletionsClient;
}

namespace vantu::chat {

// Receives the tool name and the call's argument object (its members are the
// named arguments); returns the tool's result.
using ToolExecutor = std::function<Json(const std::string& tool_name, const Json& arguments)>;

inline constexpr long long kDefaultMaxTurns = 999999;
// A model that keeps answering nothing is asked this many times in a row, no more.
inline constexpr int kMaxEmptyReplies = 3;

class MultiTurnChat : public engine::Node {
public:
    MultiTurnChat(std::optional<std::string> api_key = std::nullopt, std::optional<std::string> base_url = std::nullopt,
                  std::string model = "gpt-4", std::optional<Json> tools = std::nullopt,
                  long long max_turns = kDefaultMaxTurns, std::optional<std::string> system_prompt = std::nullopt,
                  std::shared_ptr<ChatCallbacks> callbacks = nullptr, ToolExecutor tool_executor = nullptr);

    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::string model;
    Json tools;  // a list of chat-completions tool definitions, sent unchanged
    long long max_turns;
    std::optional<std::string> system_prompt;
    std::shared_ptr<ChatCallbacks> callbacks;
    ToolExecutor tool_executor;
    std::shared_ptr<llm::ChatCompletionsClient> client;

    virtual void initialize_client();
    // The prep record: {"messages", "system_prompt", "is_resuming", "initial_task"}.
    engine::Value prep(engine::SharedStore& shared) override;
    virtual std::string get_default_system_prompt();
    // The turn loop; the result: {"messages", "turns", "status"[, "error"]}.
    engine::Value exec(const engine::Value& prep_res) override;
    engine::Action post(engine::SharedStore& shared, const engine::Value& prep_res,
                        const engine::Value& exec_res) override;
    // The assistant message of the first choice of one model reply.
    virtual llm::ChatMessage get_llm_response(const llm::Conversation& messages, const std::string& system_prompt);
    virtual llm::Conversation& execute_tools(llm::Conversation& messages, const llm::ChatMessage& assistant_response,
                                             const std::string& system_prompt);
    virtual Json default_tool_executor(const std::string& tool_name, const Json& args);
    virtual bool should_compact(const llm::Conversation& messages);
    virtual llm::Conversation compact_conversation(const llm::Conversation& messages, const std::string& system_prompt);
    // The end record {"messages", "turns", "status"}.
    virtual Json handle_interrupt(const llm::Conversation& messages, int turn_count);

    engine::NodePtr clone() const override { return engine::shallow_copy(*this); }

private:
    Json turn_loop(llm::Conversation& messages, const std::string& system_prompt, int& turn_count);
    Json run_tool(const std::string& tool_name, const Json& args);
    void append_and_save(llm::Conversation& messages, llm::ChatMessage message);
    // Gives every call of the last tool-call turn that has no answer an error tool
    // message, so the saved conversation stays acceptable to strict endpoints.
    void answer_unanswered_calls(llm::Conversation& messages);

    // The call being handled by execute_tools, and the failure of its arguments.
    std::optional<std::string> current_call_id_;
    std::optional<std::string> invalid_arguments_error_;
};

}  // namespace vantu::chat
