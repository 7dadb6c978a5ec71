#pragma once
// The task router: every task goes to the swarm model; it also names the model
// of the current service mode for display.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "llm/chat_completions_client.hpp"
#include "llm/model_settings.hpp"

namespace vantu::llm {

struct RoutingDecision {
    std::string model;
    std::string reason;
    std::string confidence;
    bool operator==(const RoutingDecision&) const = default;
};

class LLMRouter {
public:
    // Throws std::invalid_argument without the user's key outside self-hosted mode.
    LLMRouter();
    explicit LLMRouter(const ModelSettings& settings);

    // The inputs are accepted and not consulted: every task goes to the swarm.
    RoutingDecision route(const std::string& user_message, const Json* conversation_history = nullptr,
                          const std::vector<std::string>* recent_tool_calls = nullptr);
    bool should_switch_model(const std::string& current_model, const RoutingDecision& new_decision) const;
    std::string get_model_display_name(const std::string& model) const;
    std::string get_model_icon(const std::string& model) const;

    const ChatCompletionsClient& client() const { return *client_; }
    const std::string& current_model() const { return current_model_; }
    const std::optional<std::string>& last_decision_reason() const { return last_decision_reason_; }

private:
    std::unique_ptr<ChatCompletionsClient> client_;
    std::string current_model_;
    std::optional<std::string> last_decision_reason_;
    bool use_self_hosted_ = false;
};

// The process-wide router, made on first successful use.
LLMRouter& get_router();
RoutingDecision route_task(const std::string& user_message, const Json* conversation_history = nullptr,
                           const std::vector<std::string>* recent_tool_calls = nullptr);

// The router's demonstration: three sample tasks with their routing.
void run_router_demonstration(const ModelSettings& settings, std::ostream& out);

}  // namespace vantu::llm
