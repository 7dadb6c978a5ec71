#pragma once
// The conversation's current todo list and its plain coloured rendering. Safe to
// use from several threads.
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/terminal_output.hpp"

namespace vantu::tools {

class TodoManager {
public:
    TodoManager();
    ~TodoManager();

    // Replaces the whole list (no merging, no checks) and returns its rendering.
    common::StyledText update_todos(const Json& todos);
    // The same without the rendering, taking the list as it is given (moved in, it
    // is never copied).
    void set_todos(Json todos);
    // One line per item: a coloured status mark and the task text.
    common::StyledText format_todos() const;
    // The current list itself, shared, not a copy.
    std::shared_ptr<const Json> get_todos() const;
    // The first in-progress item's activeForm, else its content.
    std::optional<std::string> get_current_task() const;

private:
    common::StyledText format_locked() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const Json> todos_;
};

}  // namespace vantu::tools
