#pragma once
// The flow of one conversation: the agent node as its start node, nothing after it.
#include <memory>

#include "engine/nodeflow.hpp"

namespace vantu::agent {

// A Flow whose start node is InteractiveChatAgent(max_turns = MAX_ITERATIONS).
// Throws std::invalid_argument "Not authenticated. Run 'vantu login' first."
// outside self-hosted mode without the user's key.
std::shared_ptr<engine::Flow> create_vantu_agent();

}  // namespace vantu::agent
