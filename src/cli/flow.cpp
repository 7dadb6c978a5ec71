/*
 * Builds a chat agent bounded by the configured iteration limit and wraps it in a flow.
 */
#include "cli/flow.hpp"

#include "agent/agent.hpp"
#include "engine/config.hpp"

namespace vantu::cli {

std::shared_ptr<engine::Flow> create_vantu_agent() {
    auto agent = std::make_shared<agent::InteractiveChatAgent>(engine::settings().MAX_ITERATIONS);
    return std::make_shared<engine::Flow>(agent);
}

}  // namespace vantu::cli
