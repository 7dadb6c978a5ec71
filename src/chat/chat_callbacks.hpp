#pragma once
// The console side of the chat node: how it gets its task and the user's replies,
// shows what happens and reports the end. An embedding program replaces any of
// these operations by deriving from ChatCallbacks.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "chat/interrupt_handler.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "engine/nodeflow.hpp"

namespace vantu::chat {

// Standard input ended at the prompt: an ordinary failure whose text is empty.
class EndOfInput : public std::runtime_error {
public:
    EndOfInput() : std::runtime_error("") {}
};

class ChatCallbacks {
public:
    ChatCallbacks() = default;
    virtual ~ChatCallbacks() = default;
    ChatCallbacks(const ChatCallbacks&) = delete;
    ChatCallbacks& operator=(const ChatCallbacks&) = delete;

    InterruptHandler interrupt_handler;

    // The shared store's "task" text as stored; empty when it has none.
    virtual std::string get_initial_task(engine::SharedStore& shared);
    // Shows the message on a line of its own (when given), prompts "You: " and
    // returns the line read, trimmed. Throws EndOfInput at the end of input and
    // UserInterrupt when the second Ctrl+C ends the wait.
    virtual std::string get_user_input(const std::optional<std::string>& assistant_message = std::nullopt);
    // False for one of the exit words in any case; nothing is trimmed here.
    virtual bool should_continue(const std::string& user_input);
    virtual void display_assistant_message(const std::string& message);
    virtual void display_tool_start(const std::string& tool_name, const Json& args);
    virtual void display_tool_complete(const std::string& tool_name, bool success);
    virtual void display_system_message(const std::string& message);
    virtual void display_error(const std::exception& error);
    // A new empty list on every call: the console keeps no history.
    virtual Json load_conversation_history(engine::SharedStore& shared);
    virtual void save_message(const Json& message);
    virtual void on_conversation_end(const std::string& status, int turns, const Json& messages);

    // Where get_user_input reads; standard input unless a test gives another.
    int input_fd = 0;
};

}  // namespace vantu::chat
