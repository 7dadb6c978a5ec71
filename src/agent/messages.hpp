#pragma once
// The reply message of one streamed reply, the parsing of tool-call arguments,
// and the repair of tool exchanges cut short by an interrupt or a crash. The
// records themselves (ChatMessage, ToolCall, ToolResult) live in llm.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "llm/chat_message.hpp"

namespace vantu::agent {

using PrintFn = std::function<void(const std::string& line)>;

// One streamed reply: its text ("" when none) and its calls (none when it asked
// for no tool), the calls in the form the stream delivered them.
// No leading underscore: C++ reserves one before a capital.
struct Message {
    std::string content;
    std::optional<std::vector<llm::ToolCall>> tool_calls;
    // Set on the empty message left when every attempt of the request failed
    // with a stream error, so the run can end as a failure.
    bool stream_failed = false;

    bool has_tool_calls() const { return tool_calls && !tool_calls->empty(); }
};

// The calls of one reply in the reply's order; an empty list gives no calls.
Message build_message(std::string content, std::vector<llm::ToolCall> tool_calls_list);

// The arguments text of one call decoded: missing, empty, blank or invalid text
// gives an empty object; valid JSON gives its value, which may be other than an
// object (callers decide what such arguments mean). Text that is valid but for
// lone surrogate escapes reads with each lone half as U+FFFD.
Json parse_tool_args(const std::optional<std::string>& raw_args);
// The same for a call's arguments as they stand, read in place.
Json parse_tool_args(std::string_view raw_args);
// The parsed arguments when they are an object, else an empty object.
Json args_as_object(const Json& parsed);

// Drops assistant messages whose calls are not all answered by the run of tool
// messages right after them, then tool messages whose call is gone. Reports what
// it removed through `print`.
llm::Conversation clean_incomplete_tool_calls(llm::Conversation messages, const PrintFn& print);

}  // namespace vantu::agent
