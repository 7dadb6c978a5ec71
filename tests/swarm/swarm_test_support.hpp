#pragma once
// One fake chat service for the whole test program, set as the self-hosted
// endpoint before the settings are first read, so the process-wide swarm talks
// to it; and helpers for tool calls in its replies.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fakes/fake_chat_service.hpp"
#include "search/search.hpp"

namespace vantu::swarm::testing {


inline fakes::FakeChatService& swarm_service() {
    static fakes::FakeChatService* service = [] {
        auto* created = new fakes::FakeChatService();
        ::setenv("VANTU_LLM_URL", created->origin().c_str(), 1);
        ::setenv("VANTU_MODEL", "fake-swarm", 1);
        search::register_file_search_tools();
        return created;
    }();
    return *service;
}

inline Json call(const std::string& id, const std::string& name, const std::string& arguments) {
    return fakes::FakeChatService::tool_call(id, name, arguments);
}

inline fakes::FakeChatService::Answer answer(const Json& content, const Json& tool_calls = nullptr) {
    return {200, fakes::FakeChatService::completion(content, tool_calls)};
}

}  // namespace vantu::swarm::testing
