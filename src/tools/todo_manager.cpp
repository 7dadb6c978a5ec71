#include "tools/todo_manager.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/utf8.hpp"
#include "ui/theme.hpp"

namespace vantu::tools {
namespace {

// A member of an item, or nullptr when the item has no such member.
const Json* member(const Json& item, const char* name) {
    // The returned pointer refers into the item and is valid only as long as the item is.
    if (!item.is_object()) return nullptr;
    auto it = item.find(name);
    return it == item.end() ? nullptr : &*it;
}

std::string text_of(const Json* value, const std::string& absent) { return value ? common::str_of(*value) : absent; }

bool has_status(const Json& item, const char* status) {
    const Json* value = member(item, "status");
    // The type is tested first because get_ref throws when the value is not a string.
    return value && value->is_string() && value->get_ref<const std::string&>() == status;
}

}  // namespace

TodoManager::TodoManager() : todos_(std::make_shared<const Json>(Json::array())) {}
TodoManager::~TodoManager() = default;

std::shared_ptr<const Json> TodoManager::get_todos() const {
    std::lock_guard lock(mutex_);
    return todos_;
}

common::StyledText TodoManager::update_todos(const Json& todos) {
    std::lock_guard lock(mutex_);
    todos_ = std::make_shared<const Json>(todos);
    return format_locked();
}

void TodoManager::set_todos(Json todos) {
    // Built before locking, so other threads wait only for the pointer swap.
    auto list = std::make_shared<const Json>(std::move(todos));
    std::lock_guard lock(mutex_);
    todos_ = std::move(list);
}

common::StyledText TodoManager::format_todos() const {
    std::lock_guard lock(mutex_);
    return format_locked();
}

// The caller holds mutex_; locking here again would deadlock, as the mutex is not recursive.
common::StyledText TodoManager::format_locked() const {
    if (!todos_->is_array() || todos_->empty()) return {common::Span{"No active tasks", {}}};
    const auto& theme = ui::palette();
    common::StyledText lines;
    for (const Json& item : *todos_) {
        std::string content = text_of(member(item, "content"), "");
        const Json* active_form = member(item, "activeForm");
        std::string shown = content;
        // The mark for every other status, a missing one, or an item that is not an object.
        common::Span icon = theme.ERROR("[ ]");
        if (has_status(item, "completed")) {
            icon = theme.SUCCESS("[✓]");
        } else if (has_status(item, "in_progress")) {
            icon = theme.HIGHLIGHT("[→]");
            shown = text_of(active_form, content);
        }
        // The feed goes between items only, so two items give five spans and the text has no
        // trailing line break.
        if (!lines.empty()) lines.push_back(common::Span{"\n", {}});
        lines.push_back(icon);
        lines.push_back(common::Span{" " + shown, {}});
    }
    return lines;
}

std::optional<std::string> TodoManager::get_current_task() const {
    std::lock_guard lock(mutex_);
    if (!todos_->is_array()) return std::nullopt;
    for (const Json& item : *todos_) {
        if (!has_status(item, "in_progress")) continue;
        const Json* active_form = member(item, "activeForm");
        // An empty or null activeForm falls through to the content.
        if (active_form && common::is_truthy(*active_form)) return common::str_of(*active_form);
        const Json* content = member(item, "content");
        // The search ends at the first in-progress item, even when it has no content to offer.
        if (!content || content->is_null()) return std::nullopt;
        return common::str_of(*content);
    }
    return std::nullopt;
}

}  // namespace vantu::tools
