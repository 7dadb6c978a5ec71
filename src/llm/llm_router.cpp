/*
 * Gives every task the same swarm decision and picks a display name and icon by service mode.
 * Construction settles the key and the client, so outside self-hosted mode no router exists
 * without a key. Calls through route_task share one process-wide router, while the demonstration
 * builds its own from the settings passed in.
 */
#include "llm/llm_router.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/utf8.hpp"

namespace vantu::llm {

LLMRouter::LLMRouter() : LLMRouter(ModelSettings::from_configuration()) {}

LLMRouter::LLMRouter(const ModelSettings& settings) : use_self_hosted_(settings.use_self_hosted) {
    const std::optional<std::string> key = settings.user_key ? settings.user_key() : std::nullopt;
    const bool has_key = key && !key->empty();
    if (!has_key && !settings.use_self_hosted) throw std::invalid_argument(kNotAuthenticated);
    client_ = std::make_unique<ChatCompletionsClient>(settings.swarm_base_url, has_key ? *key : kPlaceholderKey);
    current_model_ = "swarm";
}

RoutingDecision LLMRouter::route(const std::string&, const Json*, const std::vector<std::string>*) {
    current_model_ = "swarm";
    // The reason kept here is worded differently from the one returned, so the two do not compare
    // equal.
    last_decision_reason_ = "All tasks routed to Swarm worker swarm";
    return RoutingDecision{"swarm", "All tasks handled by Swarm worker swarm", "high"};
}

bool LLMRouter::should_switch_model(const std::string&, const RoutingDecision&) const { return false; }

std::string LLMRouter::get_model_display_name(const std::string&) const {
    // The argument plays no part: the flag copied from the settings at construction decides, here
    // and for the icon.
    return use_self_hosted_ ? "Vantu GLM-5" : "Deded E2";
}

std::string LLMRouter::get_model_icon(const std::string&) const { return use_self_hosted_ ? "🧠" : "🔧"; }

namespace {

std::mutex router_mutex;
LLMRouter* process_router = nullptr;  // leaked on purpose: it lives until the process ends

}  // namespace

LLMRouter& get_router() {
    std::lock_guard lock(router_mutex);
    // If the constructor throws, the pointer stays null and the lock is released, so a later call
    // tries again, for example once a key is available.
    if (!process_router) process_router = new LLMRouter();
    return *process_router;
}

RoutingDecision route_task(const std::string& user_message, const Json* conversation_history,
                           const std::vector<std::string>* recent_tool_calls) {
    return get_router().route(user_message, conversation_history, recent_tool_calls);
}

void run_router_demonstration(const ModelSettings& settings, std::ostream& out) {
    LLMRouter router(settings);
    out << "LLM Router Test Cases:\n\n";
    for (const char* task : {"Fix the React navbar component", "Add a blue button to the homepage",
                             "Write a SQL query to get all users"}) {
        const RoutingDecision decision = router.route(task);
        const std::string icon = router.get_model_icon(decision.model);
        std::string name = router.get_model_display_name(decision.model);
        // The field is 15 characters wide, counted in code points, never cut.
        const std::size_t length = common::cp_length(name);
        // The test keeps the unsigned subtraction from wrapping on names over 15. "Vantu GLM-5"
        // has 11 code points and gets 4 spaces, "Deded E2" has 8 and gets 7.
        if (length < 15) name.append(15 - length, ' ');
        out << icon << ' ' << name << " | " << task << '\n';
        out << "   Reason: " << decision.reason << " (" << decision.confidence << " confidence)\n\n";
    }
}

}  // namespace vantu::llm
