#include "tools/misc.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "extensions/skill_loader.hpp"
#include "tools/error_texts.hpp"

namespace vantu::tools {

Json todo_write(Json todos) {
    Json result = Json::object();
    if (!todos.is_array()) {
        // Only a list can become the task list the agent keeps and draws.
        result["success"] = false;
        if (todos.is_string() || todos.is_object()) {
            result["error"] = std::string("todos must be a list of tasks, not ") + json_type_name(todos);
        } else {
            // Numbers, booleans and null land here.
            result["error"] = std::string("object of type '") + json_type_name(todos) + "' has no len()";
        }
        return result;
    }
    result["success"] = true;
    // The size is taken before the move, since a moved-from JSON value no longer holds the tasks.
    const std::size_t count = todos.size();
    result["todos"] = std::move(todos);
    result["count"] = count;
    return result;
}

Json skill(const std::string& skill_name) { return extensions::get_loader()->get_skill_content(skill_name); }

}  // namespace vantu::tools
