#pragma once
// Conversation records: the reply message of one streamed reply, the parsing of
// tool-call arguments, the record shapes the loop appends, and the repair of
// tool exchanges cut short by an interrupt or a crash.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::agent {

using PrintFn = std::function<void(const std::string& line)>;

// Values are the texts the model client delivered, unchanged.
struct _Function {
    std::string name;
    std::string arguments;
};

struct _ToolCall {
    std::string id;
    std::string type;
    _Function function;
};

// One streamed reply: its text ("" when none) and its calls (none when it asked for no tool).
struct _Message {
    std::string content;
    std::optional<std::vector<_ToolCall>> tool_calls;
    // Set on the empty message left when every attempt of the request failed
    // with a stream error, so the run can end as a failure.
    bool stream_failed = false;

    bool has_tool_calls() const { return tool_calls && !tool_calls->empty(); }
};

// `tool_calls_list`: mappings {id, type, function: {name, arguments}}. An empty
// (or null) list gives no calls; a mapping without one of the keys throws, and
// a value that is not text is taken in its printed form.
_Message _build_message(std::string content, const Json& tool_calls_list);

// The arguments text of one call decoded: missing, empty, blank or invalid text
// gives an empty object; valid JSON gives its value, which may be other than an
// object (callers decide what such arguments mean).
Json _parse_tool_args(const std::optional<std::string>& raw_args);
// The parsed arguments when they are an object, else an empty object.
Json args_as_object(const Json& parsed);

// {id, type, function: {name, arguments}} with the call's own values.
Json tool_call_record(const _ToolCall& call);

Json user_message(const std::string& content);
Json assistant_message(const std::string& content);
// content: the result as one-line ASCII JSON text.
Json tool_message(const std::string& tool_call_id, const std::string& name, const Json& result);

// Drops assistant messages whose calls are not all answered by the run of tool
// messages right after them, then tool messages whose call is gone. Reports what
// it removed through `print`. Throws std::out_of_range for a call without an id.
Json clean_incomplete_tool_calls(const Json& messages, const PrintFn& print);

}  // namespace vantu::agent
