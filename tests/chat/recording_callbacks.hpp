/*
 * Lets a test drive the chat node without a terminal. What is shown goes into one events list as
 * text, so the order of prompts, tool runs and errors can be checked in a single comparison, while
 * saved messages and the final conversation are kept apart as JSON. The test fills inputs and
 * history before the run.
 */
#pragma once
// Callbacks that record what the chat node shows and saves, and answer the
// prompt from a script; the end of the script is the end of input.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_callbacks.hpp"
#include "common/json_text.hpp"

namespace vantu::chat::testing {

class RecordingCallbacks : public ChatCallbacks {
public:
    std::vector<std::string> inputs;
    Json history = Json::array();
    std::vector<std::string> events;
    Json saved = Json::array();

    std::string get_user_input(const std::optional<std::string>& message) override {
        // Logged before the script is checked, so the prompt that meets the end of input leaves an
        // event too: one input and two prompts give two input events, then EndOfInput.
        events.push_back("input: " + message.value_or("<none>"));
        if (next_input_ >= inputs.size()) throw EndOfInput();
        return inputs[next_input_++];
    }
    void display_assistant_message(const std::string& message) override { events.push_back("assistant: " + message); }
    void display_tool_start(const std::string& name, const Json& args) override {
        events.push_back("tool start: " + name + " " + common::dumps(args));
    }
    void display_tool_complete(const std::string& name, bool success) override {
        events.push_back("tool done: " + name + (success ? " ✓" : " ✗"));
    }
    void display_system_message(const std::string& message) override { events.push_back("system: " + message); }
    void display_error(const std::exception& error) override {
        events.push_back(std::string("error: ") + error.what());
    }
    Json load_conversation_history(engine::SharedStore&) override { return history; }
    void save_message(const Json& message) override { saved.push_back(message); }
    void on_conversation_end(const std::string& status, int turns, const Json& messages) override {
        events.push_back("end: " + status + " " + std::to_string(turns));
        end_messages = messages;
    }
    Json end_messages;

private:
    std::size_t next_input_ = 0;
};

}  // namespace vantu::chat::testing
