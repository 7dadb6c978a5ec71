#pragma once
// The background mirror of the memory topics to the backend's memory service
// while the user is signed in: uploads and deletions queued without waiting and
// sent by one worker thread, and the download of every topic for the merge.
// Tokens come from ~/.vantu/auth.json and are refreshed once on a 401 through
// the process's shared engine::TokenHolder. Failures end in debug lines on
// "vantu.memory" and never reach a caller.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/background_queue.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "engine/backend_client.hpp"
#include "engine/credentials.hpp"

namespace vantu::memory {

class BackendMemorySync {
public:
    // The backend address from engine::api_base() and the process's shared
    // token holder; when the address is refused, every request fails silently.
    BackendMemorySync();
    // A given address and token holder (tests); none: a holder of its own.
    explicit BackendMemorySync(std::string api_base, engine::TokenHolder* tokens = nullptr);
    // Stops the worker and waits for it (the process-wide one is never destroyed).
    ~BackendMemorySync() = default;
    BackendMemorySync(const BackendMemorySync&) = delete;
    BackendMemorySync& operator=(const BackendMemorySync&) = delete;

    // Queue one change when signed in, starting the worker; otherwise nothing.
    void push_write(const std::string& scope, const std::string& topic, const std::string& content,
                    const std::optional<std::string>& project_id, const std::string& mode = "replace");
    void push_delete(const std::string& scope, const std::string& topic, const std::optional<std::string>& project_id);
    // The service's topics with their texts (records scope, topic, content,
    // project_id, updated_at); empty when signed out or on any failure.
    Json pull_all(const std::optional<std::string>& project_id = std::nullopt);
    bool is_authenticated();
    void stop();  // ends the worker after its current item; a later push starts a new one

    // One request to the memory service: `path` follows ".../api/v1/memory" and
    // is already encoded. 401 → one refresh → one repeat; 204 → {"ok": true};
    // other 2xx → the body as JSON; anything else, or any error, → none.
    std::optional<Json> api_request(const std::string& method, const std::string& path,
                                    const std::optional<Json>& body = std::nullopt, bool retry = true,
                                    double timeout = 5.0);
    // After the service rejected `rejected_access_token` (none: the one held
    // now): true when a usable access token is held afterwards.
    bool refresh_access_token(const std::optional<std::string>& rejected_access_token = std::nullopt);
    std::optional<common::HttpHeaders> get_headers();
    void do_write(const Json& item);
    void do_delete(const Json& item);

    // Test access.
    bool worker_running() const;
    std::size_t queued() const;
    engine::TokenHolder& tokens() { return client_.tokens(); }

private:
    struct Address {
        std::optional<std::string> api_base;  // none: refused
        std::string error;                    // why it was refused
    };
    // The configured backend address, or why it was refused.
    static Address configured_address();
    BackendMemorySync(Address address, engine::TokenHolder* tokens);
    void carry_out(const Json& item);

    std::string address_error_;  // why the backend address was refused
    engine::BackendClient client_;
    std::optional<std::string> api_v1_;  // none: the backend address was refused
    // Last: destroyed first, so its worker ends before the fields it uses go.
    common::BackgroundQueue queue_;
};

// The process-wide sync, created on first use and never destroyed.
BackendMemorySync& get_sync();

}  // namespace vantu::memory
