#pragma once
// The flow of one conversation: the agent node as its start node, nothing after it.
#include <memory>

#include "agent/agent.hpp"
#include "engine/nodeflow.hpp"

namespace vantu::agent {

// A Flow whose start node is InteractiveChatAgent(max_turns = MAX_ITERATIONS).
// Throws std::invalid_argument "Not authenticated. Run 'vantu login' first."
// outside self-hosted mode without the user's key. The services left unset are
// the real ones.
std::shared_ptr<engine::Flow> create_vantu_agent(AgentServices services = {});

// Whether the conversation the flow ran in `shared` ended in failure: an error
// ended its loop (status "error"), or it ended on the empty-reply question
// without a retry (status "completed_empty_response": blank replies, or a model
// request whose every attempt failed). The program then ends with status 1.
bool conversation_failed(engine::SharedStore& shared);

}  // namespace vantu::agent
