/*
 * Binds the functions of the sessions component to the callables the agent is built with. Most
 * bindings pass their arguments straight on; compact_conversation also carries the client and
 * model name it needs and translates the outcome into an optional list and a flag.
 */
#include "agent/session_services.hpp"

#include <nlohmann/json.hpp>

#include "sessions/compactor.hpp"
#include "sessions/session_titles.hpp"

namespace vantu::agent {

CompactionServices default_compaction_services(std::shared_ptr<llm::ChatCompletionsClient> swarm_client,
                                               std::string swarm_model) {
    CompactionServices services;
    services.should_compact = [](const llm::Conversation& messages) { return sessions::should_compact(messages); };
    services.get_context_percentage = [](const llm::Conversation& messages) {
        return sessions::get_context_percentage(messages);
    };
    services.format_context_warning = [](double percentage) { return sessions::format_context_warning(percentage); };
    // The captured client stays alive as long as a copy of this callable does. It must not be null
    // once there is something to summarise.
    services.compact_conversation = [client = std::move(swarm_client), model = std::move(swarm_model)](
                                        const llm::Conversation& messages, int keep_recent,
                                        bool& summary_failed) -> std::optional<llm::Conversation> {
        // Cleared first, so the flag is also right on the early return.
        summary_failed = false;
        // Asked before the request, so a list with nothing to summarise costs no model call.
        if (!sessions::can_summarize(messages, keep_recent)) return std::nullopt;
        sessions::CompactionResult result = sessions::compact_conversation(messages, *client, model, keep_recent);
        summary_failed = result.outcome == sessions::CompactionOutcome::SummaryFailed;
        // A member of a local is not moved implicitly; without std::move the whole list would be
        // copied.
        return std::move(result.messages);
    };
    services.truncate_tool_results = [](const llm::Conversation& messages) {
        return sessions::truncate_tool_results(messages);
    };
    services.gauge_may_show = [](const llm::Conversation& messages) {
        return sessions::context_may_exceed(messages, 0.5);
    };
    return services;
}

std::function<std::string(const sessions::HistoryManager&, const std::string&, const std::string&)>
default_title_generator() {
    return [](const sessions::HistoryManager& store, const std::string& project_path, const std::string& session_id) {
        return sessions::generate_session_title(store, project_path, session_id);
    };
}

}  // namespace vantu::agent
