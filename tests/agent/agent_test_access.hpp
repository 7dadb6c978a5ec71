#pragma once
// The agent's steps and fields, reached from tests and benchmarks that drive one
// step at a time instead of a whole conversation.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace vantu::agent {

class AgentTestAccess {
public:
    explicit AgentTestAccess(InteractiveChatAgent& agent) : agent_(agent) {}

    int max_turns() const { return agent_.max_turns_; }
    // Returns the agent's own pointer by reference, not a copy, so the result is valid only while
    // the agent lives; copy it to keep the client longer.
    const std::shared_ptr<llm::OrchestratorClient>& client() const { return agent_.client_; }
    llm::ModelRoute orchestrator_type() const { return agent_.orchestrator_type_; }
    const std::string& current_model() const { return agent_.current_model_; }
    const std::shared_ptr<llm::ChatCompletionsClient>& swarm_client() const { return agent_.swarm_client_; }
    // The member is a callable, so each call here runs it again and returns its result by value.
    Json tool_definitions() const { return agent_.tool_definitions_(); }

    std::string build_system_prompt(const std::optional<std::string>& project_path) {
        return agent_.build_system_prompt(project_path);
    }
    Message stream_response(llm::Conversation& messages, const std::string& system_prompt, const Json& tools,
                            EscKeyListener& esc_listener, InterruptHandler& interrupt_handler,
                            ThinkingViewer& thinking_viewer) {
        return agent_.stream_response(messages, system_prompt, tools, esc_listener, interrupt_handler, thinking_viewer);
    }
    // The message is taken by value and moved on, so a caller that still needs it must pass a
    // copy.
    void handle_tool_calls(Message message, llm::Conversation& messages, ThinkingViewer& thinking_viewer,
                           tools::TodoManager& todo_manager, InterruptHandler& interrupt_handler,
                           const SessionRefs& session) {
        agent_.handle_tool_calls(std::move(message), messages, thinking_viewer, todo_manager, interrupt_handler,
                                 session);
    }
    UserInputOutcome get_user_input(llm::Conversation& messages, ui::PasteBuffer& paste_buffer,
                                    ThinkingViewer& thinking_viewer, extensions::HooksManager& hooks_manager,
                                    const SessionRefs& session) {
        return agent_.get_user_input(messages, paste_buffer, thinking_viewer, hooks_manager, session);
    }
    bool should_stop(int turn_count, const llm::Conversation& messages) const {
        return agent_.should_stop(turn_count, messages);
    }
    void maybe_compact(llm::Conversation& messages, int turn_count, const SessionRefs& session) {
        agent_.maybe_compact(messages, turn_count, session);
    }
    llm::Conversation compact_session(const llm::Conversation& messages, engine::SharedStore* shared) {
        return agent_.compact_session(messages, shared);
    }

private:
    // Borrowed, not owned: the agent must outlive this object.
    InteractiveChatAgent& agent_;
};

// An agent whose clients point at a closed loopback port, for tests that hand it
// every service it uses.
inline std::shared_ptr<InteractiveChatAgent> offline_agent(AgentServices services, int max_turns = 50) {
    llm::ModelSettings settings;
    settings.use_self_hosted = true;
    settings.use_ferrolt_proxy = false;
    settings.orchestrator_base_url = "http://127.0.0.1:9/v1";
    settings.orchestrator_model = "test-model";
    settings.swarm_base_url = "http://127.0.0.1:9/v1";
    settings.swarm_model = "test-swarm";
    // A fixed key supplied through the callback.
    settings.user_key = [] { return std::optional<std::string>("key"); };
    return std::make_shared<InteractiveChatAgent>(max_turns, settings, std::move(services));
}

}  // namespace vantu::agent
