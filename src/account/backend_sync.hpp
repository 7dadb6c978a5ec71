#pragma once
// The conversation mirror: sessions, messages and titles queued for upload to the
// backend while the user is signed in. The upload worker is not part of this yet;
// items wait in the bounded queue.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vantu::account {

using Json = nlohmann::ordered_json;

class BackendSync {
public:
    static constexpr std::size_t MAX_QUEUE = 1000;

    // Each only queues, never waits on the network, and does nothing while no
    // user is signed in; an item that does not fit the queue is dropped.
    void create_conversation(const std::string& session_id, const std::string& project_path,
                             const std::optional<std::string>& title = std::nullopt,
                             const std::optional<std::string>& model = std::nullopt);
    void add_message(const std::string& session_id, const std::string& project_path, const Json& message,
                     const std::optional<std::string>& model = std::nullopt);
    // Queued only when this process created the session's backend conversation.
    void update_conversation_title(const std::string& session_id, const std::string& title);

    // True once an access token is held; while none is, the stored credentials
    // are read again at every check.
    bool is_authenticated();

    // A copy of the items waiting for upload, oldest first.
    std::deque<Json> pending_items() const;

private:
    void enqueue(Json item);

    mutable std::mutex mutex_;
    std::deque<Json> queue_;
    std::optional<std::string> access_token_;
    std::optional<std::string> refresh_token_;
};

// The one process-wide mirror, created on first use and never destroyed.
BackendSync& get_sync();

}  // namespace vantu::account
