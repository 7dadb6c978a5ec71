#pragma once
// The session store's services the agent binds when it is built: context
// compaction and session titles.
#include <memory>
#include <string>

#include "agent/agent.hpp"

namespace vantu::agent {

// Compaction through the session component, the summary written by `swarm_model`
// over `swarm_client`.
CompactionServices default_compaction_services(std::shared_ptr<llm::ChatCompletionsClient> swarm_client,
                                               std::string swarm_model);

// The session store's title generator; an empty function while the store offers none.
std::function<std::string(const std::string& project_path, const std::string& session_id)> default_title_generator();

}  // namespace vantu::agent
