#pragma once
// The file-search tools `grep` and `glob` as the model and swarm tasks call them.
#include "common/json_text.hpp"
#include "search/glob.hpp"
#include "search/grep.hpp"

namespace vantu::search {

// The tool entries: named arguments as the model or a swarm task passes them,
// relative paths resolved against the session working directory.
common::Json grep_tool(const common::Json& args);
common::Json glob_tool(const common::Json& args);
// Registers `grep` and `glob` with the tool registry; called once at start-up.
void register_file_search_tools();

}  // namespace vantu::search
