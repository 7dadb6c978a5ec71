#include "agent/session_services.hpp"

namespace vantu::agent {

// The session component offers no compaction yet: with empty services the loop
// never compacts and shows no context bar.
CompactionServices default_compaction_services(std::shared_ptr<llm::ChatCompletionsClient>, std::string) {
    return CompactionServices{};
}

std::function<std::string(const std::string&, const std::string&)> default_title_generator() { return {}; }

}  // namespace vantu::agent
