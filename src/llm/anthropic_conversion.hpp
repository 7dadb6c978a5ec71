#pragma once
// The Anthropic Messages format on the direct path: the agent's conversation and
// tool list (chat-completions records) converted into it, and a whole Messages
// reply converted back. Pure functions: the inputs are never changed.
#include <nlohmann/json_fwd.hpp>
#include <utility>

#include "common/json.hpp"

namespace vantu::llm {

// The "function" tool definitions as Anthropic tool records.
Json convert_tools_to_anthropic(const Json& openai_tools);

// Keeps only the tool calls some tool record answers, and only the tool records
// that answer a kept call.
Json clean_orphan_tool_calls(const Json& messages);

// (system prompt or null, Anthropic messages), after clean_orphan_tool_calls.
std::pair<Json, Json> convert_messages_to_anthropic(const Json& messages);

// A whole Messages reply as {"content": text, "tool_calls": [...] only when there are any}.
Json convert_reply_from_anthropic(const Json& reply);

}  // namespace vantu::llm
