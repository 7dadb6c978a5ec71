#pragma once
// One-line summaries of tool calls for the tool lines printed before a batch runs.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "common/terminal_output.hpp"

namespace vantu::agent {

// The summary of a call of `func_name` with its parsed arguments. Arguments of
// unexpected types are shown by their printed form, never fail. Values are made
// safe for the terminal; only a `bash` command and the swarm's task list keep
// line breaks (the renderer starts their continuation lines with a gutter).
std::string tool_call_summary(const std::string& func_name, const Json& args);

// The name in the tool's colour from the theme (no style when it has none).
common::Span format_tool_name(const std::string& tool_name);

}  // namespace vantu::agent
