#include "agent/flow.hpp"

#include "agent/agent.hpp"
#include "engine/config.hpp"

namespace vantu::agent {

std::shared_ptr<engine::Flow> create_vantu_agent() {
    auto agent = std::make_shared<InteractiveChatAgent>(engine::settings().MAX_ITERATIONS);
    return std::make_shared<engine::Flow>(agent);
}

}  // namespace vantu::agent
