#pragma once
// The Anthropic Messages format on the direct path: the agent's conversation and
// tool list (chat-completions records) converted into it, and a whole Messages
// reply converted back. Pure functions: the inputs are never changed.
#include <nlohmann/json_fwd.hpp>
#include <utility>

#include "common/json.hpp"
#include "llm/chat_message.hpp"

namespace vantu::common {
class JsonText;
}

namespace vantu::llm {

// The "function" tool definitions as Anthropic tool records.
Json convert_tools_to_anthropic(const Json& openai_tools);

// Keeps only the tool calls some tool record answers, and only the tool records
// that answer a kept call.
Json clean_orphan_tool_calls(const Json& messages);

// (system prompt or null, Anthropic messages), after clean_orphan_tool_calls.
std::pair<Json, Json> convert_messages_to_anthropic(const Json& messages);

// The messages of convert_messages_to_anthropic(to_json(messages)) written as JSON
// text, as dumps writes them, from where the messages hold their texts: no record
// form, converted list or parsed call input is made on the way. Throws as that
// conversion does. Returns the system prompt it found (null when there is none),
// a value the conversation holds.
const Json* write_anthropic_messages(common::JsonText& out, const Conversation& messages);

// A whole Messages reply as {"content": text, "tool_calls": [...] only when there are any}.
Json convert_reply_from_anthropic(const Json& reply);

}  // namespace vantu::llm
