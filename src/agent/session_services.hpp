#pragma once
// The session component's services the agent binds when it is built: context
// compaction and session titles.
#include <functional>
#include <memory>
#include <string>

#include "agent/compaction_services.hpp"

namespace vantu::llm {
class ChatCompletionsClient;
}
namespace vantu::sessions {
class HistoryManager;
}

namespace vantu::agent {

// Compaction through the session component, the summary written by `swarm_model`
// over `swarm_client`.
CompactionServices default_compaction_services(std::shared_ptr<llm::ChatCompletionsClient> swarm_client,
                                               std::string swarm_model);

// The session component's title generator (one request to the swarm model).
std::function<std::string(const sessions::HistoryManager&, const std::string&, const std::string&)>
default_title_generator();

}  // namespace vantu::agent
