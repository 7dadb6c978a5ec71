#pragma once
// The conversation's current todo list and its plain coloured rendering. Safe to
// use from several threads.
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace vantu::tools {

class TodoManager {
public:
    TodoManager();
    ~TodoManager();

    // Replaces the whole list (no merging, no checks) and returns its rendering.
    std::string update_todos(const Json& todos);
    // One line per item: a coloured status mark and the task text.
    std::string format_todos() const;
    // A copy of the current list.
    Json get_todos() const;
    // The first in-progress item's activeForm, else its content.
    std::optional<std::string> get_current_task() const;

private:
    std::string format_locked() const;

    mutable std::mutex mutex_;
    std::unique_ptr<Json> todos_;
};

}  // namespace vantu::tools
