#pragma once
// The tool vocabulary offered to the model: the 45 descriptions with their
// argument names, and the tool list built from them and the parameter schemas.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace vantu::tools {

// One entry of the vocabulary: the model-facing description and the names of the
// arguments offered to the model, in order, separated by single spaces.
struct ToolDefinitionEntry {
    std::string_view name;
    std::string_view description;
    std::string_view parameter_list;

    std::vector<std::string> parameters() const;
};

inline constexpr std::size_t kToolCount = 45;
// The 45 tools in the order the model is shown them.
extern const std::array<ToolDefinitionEntry, kToolCount> TOOL_DEFINITIONS;
const ToolDefinitionEntry* find_tool_definition(std::string_view name);

// The tool list sent with every model request: one {"type": "function",
// "function": {name, description, parameters}} record per vocabulary entry.
// Throws std::invalid_argument for an entry that has no parameter schema.
common::Json build_tool_definitions();

}  // namespace vantu::tools
