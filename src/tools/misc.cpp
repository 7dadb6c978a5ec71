#include "tools/misc.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "extensions/skill_loader.hpp"
#include "tools/error_texts.hpp"

namespace vantu::tools {

Json todo_write(const Json& todos) {
    Json result = Json::object();
    if (!todos.is_array()) {
        // Only a list can become the task list the agent keeps and draws.
        result["success"] = false;
        if (todos.is_string() || todos.is_object()) {
            result["error"] = std::string("todos must be a list of tasks, not ") + json_type_name(todos);
        } else {
            result["error"] = std::string("object of type '") + json_type_name(todos) + "' has no len()";
        }
        return result;
    }
    result["success"] = true;
    result["todos"] = todos;
    result["count"] = todos.size();
    return result;
}

Json skill(const std::string& skill_name) { return extensions::get_loader()->get_skill_content(skill_name); }

}  // namespace vantu::tools
