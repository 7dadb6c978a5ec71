#pragma once
// One fake chat service for the whole test program, set as the self-hosted
// endpoint before the settings are first read, so the process-wide swarm talks
// to it; and helpers for tool calls in its replies.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/scoped_env.hpp"
#include "search/search.hpp"

namespace vantu::swarm::testing {

// The service and the settings that point at it, kept for the whole program.
struct SwarmService {
    fakes::FakeChatService service;
    fakes::ScopedEnv url{"VANTU_LLM_URL", service.origin()};
    fakes::ScopedEnv model{"VANTU_MODEL", "fake-swarm"};
};

inline fakes::FakeChatService& swarm_service() {
    static SwarmService* created = [] {
        auto* made = new SwarmService();
        search::register_file_search_tools();
        return made;
    }();
    return created->service;
}

inline Json call(const std::string& id, const std::string& name, const std::string& arguments) {
    return fakes::FakeChatService::tool_call(id, name, arguments);
}

inline fakes::FakeChatService::Answer answer(const Json& content, const Json& tool_calls = nullptr) {
    return {200, fakes::FakeChatService::completion(content, tool_calls)};
}

}  // namespace vantu::swarm::testing
