/*
 * Turns the fake chat service's JSON into ready HTTP 200 replies: text_reply and calls_reply both
 * build their body through completion, so a test gets whole, unstreamed answers from one call.
 */
#pragma once
// Whole chat-completions replies as an OpenAI-compatible service sends them.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_model_server.hpp"

namespace vantu::chat::testing {

inline Json tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
    return fakes::FakeChatService::tool_call(id, name, arguments);
}

inline Json completion(const Json& content, const Json& tool_calls = nullptr) {
    return fakes::FakeChatService::completion(content, tool_calls);
}

inline fakes::Reply text_reply(const std::string& text) { return fakes::Reply::json(200, completion(text)); }

// Content comes second and defaults to null, the reverse of completion's order, so a reply made of
// tool calls alone needs one argument.
inline fakes::Reply calls_reply(const Json& calls, const Json& content = nullptr) {
    return fakes::Reply::json(200, completion(content, calls));
}

}  // namespace vantu::chat::testing
