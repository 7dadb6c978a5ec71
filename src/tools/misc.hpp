#pragma once
// The todo tool and the skill tool.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vantu::tools {

// Echoes the task list: {success, todos, count}.
nlohmann::ordered_json todo_write(const nlohmann::ordered_json& todos);
// The skill loader's record for the skill of that name.
nlohmann::ordered_json skill(const std::string& skill_name);

}  // namespace vantu::tools
