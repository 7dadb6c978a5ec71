#include "agent/flow.hpp"

#include "agent/agent.hpp"
#include "engine/config.hpp"

namespace vantu::agent {

std::shared_ptr<engine::Flow> create_vantu_agent(AgentServices services) {
    auto agent = std::make_shared<InteractiveChatAgent>(engine::settings().MAX_ITERATIONS,
                                                        llm::ModelSettings::from_configuration(), std::move(services));
    return std::make_shared<engine::Flow>(agent);
}

bool conversation_failed(engine::SharedStore& shared) {
    const std::string* status = shared.find<std::string>("status");
    const bool* stream_failed = shared.find<bool>("stream_failed");
    // A run that ended on the empty-reply question got no answer from the model.
    return (status && (*status == "error" || *status == "completed_empty_response")) ||
           (stream_failed && *stream_failed);
}

}  // namespace vantu::agent
