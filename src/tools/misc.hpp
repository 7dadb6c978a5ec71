#pragma once
// The todo tool and the skill tool.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/json.hpp"

namespace vantu::tools {

// Echoes the task list: {success, todos, count}.
Json todo_write(Json todos);
// The skill loader's record for the skill of that name.
Json skill(const std::string& skill_name);

}  // namespace vantu::tools
