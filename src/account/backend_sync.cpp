#include "account/backend_sync.hpp"

#include <nlohmann/json.hpp>

#include "engine/credentials.hpp"

namespace vantu::account {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> text_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool BackendSync::is_authenticated() {
    {
        std::lock_guard lock(mutex_);
        if (access_token_) return true;
    }
    std::optional<engine::StoredAuth> auth;
    try {
        auth = engine::get_stored_auth();
    } catch (const std::exception&) {
        return false;   // a credentials file of the wrong shape counts as signed out
    }
    if (!auth) return false;
    const auto access = text_member(*auth, "access_token");
    if (!access) return false;
    std::lock_guard lock(mutex_);
    access_token_ = access;
    refresh_token_ = text_member(*auth, "refresh_token");
    return true;
}

void BackendSync::enqueue(Json item) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= MAX_QUEUE) return;
    queue_.push_back(std::move(item));
}

void BackendSync::create_conversation(const std::string& session_id, const std::string& project_path,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& model) {
    if (!is_authenticated()) return;
    Json item = Json::object();
    item["action"] = "create_conversation";
    item["session_id"] = session_id;
    item["project_path"] = project_path;
    item["title"] = optional_text(title);
    item["model"] = optional_text(model);
    enqueue(std::move(item));
}

void BackendSync::add_message(const std::string& session_id, const std::string& project_path, const Json& message,
                              const std::optional<std::string>& model) {
    if (!is_authenticated()) return;
    Json item = Json::object();
    item["action"] = "add_message";
    item["session_id"] = session_id;
    item["project_path"] = project_path;
    item["message"] = message;
    item["model"] = optional_text(model);
    enqueue(std::move(item));
}

void BackendSync::update_conversation_title(const std::string& /*session_id*/, const std::string& /*title*/) {
    // Backend ids come from the upload worker when it creates a conversation;
    // until one exists for the session there is nothing to retitle.
}

std::deque<Json> BackendSync::pending_items() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

BackendSync& get_sync() {
    static std::once_flag once;
    static BackendSync* sync = nullptr;
    std::call_once(once, [] { sync = new BackendSync(); });
    return *sync;
}

}  // namespace vantu::account
