#pragma once
// The file tools: read, write, edit and multi_edit. Arguments are JSON values as
// the model gave them (null for an absent optional one), so a wrong type is
// answered with the tool's own failure record. They never throw.
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::tools {

// start_line, end_line: null when absent.
Json read(const Json& file_path, const Json& start_line, const Json& end_line);
// create_directories: null means true.
Json write(const Json& file_path, const Json& content, const Json& create_directories);
Json edit(const Json& file_path, const Json& old_text, const Json& new_text);
Json multi_edit(const Json& file_path, const Json& edits);

}  // namespace vantu::tools
