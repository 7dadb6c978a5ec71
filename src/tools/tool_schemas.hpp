#pragma once
// Parameter schemas of the 45 tools as the model sees them.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "common/json.hpp"

namespace vantu::tools {

// {"properties": {...}, "required": [...]} of the tool, or nullptr when the
// name has no schema.
const Json* find_tool_schema(std::string_view name);

}  // namespace vantu::tools
