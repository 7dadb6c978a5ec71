#pragma once
// Whole chat-completions replies as an OpenAI-compatible service sends them.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace vantu::chat::testing {

using Json = nlohmann::ordered_json;

inline Json tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
    return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

inline Json completion(const Json& content, const Json& tool_calls = nullptr) {
    Json message = {{"role", "assistant"}, {"content", content}};
    if (!tool_calls.is_null()) message["tool_calls"] = tool_calls;
    return Json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"created", 1765862400},
                {"model", "fake-model"},
                {"choices", Json::array({{{"index", 0},
                                          {"message", message},
                                          {"finish_reason", tool_calls.is_null() ? "stop" : "tool_calls"}}})},
                {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

inline fakes::Reply text_reply(const std::string& text) { return fakes::Reply::json(200, completion(text)); }

inline fakes::Reply calls_reply(const Json& calls, const Json& content = nullptr) {
    return fakes::Reply::json(200, completion(content, calls));
}

}  // namespace vantu::chat::testing
