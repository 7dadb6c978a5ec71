#pragma once
// The conversation mirror: sessions, messages and titles copied to the backend's
// conversation service in the background while the user is signed in. Callers
// only queue (bounded, never waiting); one worker thread sends the items in
// order, refreshing the tokens when the backend rejects them. Nothing here
// prints; failures end in debug lines on "vantu.backend_sync".
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/background_queue.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "engine/backend_client.hpp"
#include "engine/credentials.hpp"

namespace vantu::account {

class BackendSync {
public:
    static constexpr std::size_t kMaxQueue = 1000;

    struct Options {
        std::string api_base;                   // the backend address, without a trailing "/"
        common::Clock* clock = nullptr;         // retry waits; none: the system clock
        engine::TokenHolder* tokens = nullptr;  // none: a holder of its own (tests)
    };
    // The backend address from engine::api_base(), whose refusal reaches the
    // caller, and the process's shared token holder.
    BackendSync();
    explicit BackendSync(Options options);
    // Stops the worker and waits for it (a test's own mirror; the process-wide
    // one is never destroyed).
    ~BackendSync() = default;
    BackendSync(const BackendSync&) = delete;
    BackendSync& operator=(const BackendSync&) = delete;

    // Each only queues, never waits on the network, and does nothing while no
    // user is signed in; an item that does not fit the queue is dropped. The
    // message's item holds the message given, moved in where the caller is done
    // with it.
    void create_conversation(const std::string& session_id, const std::string& project_path,
                             const std::optional<std::string>& title = std::nullopt,
                             const std::optional<std::string>& model = std::nullopt);
    void add_message(const std::string& session_id, const std::string& project_path, Json message,
                     const std::optional<std::string>& model = std::nullopt);
    // Queued only when this process created the session's backend conversation.
    void update_conversation_title(const std::string& session_id, const std::string& title);

    void start_worker();  // once; a second call while running does nothing
    void stop_worker();   // asks the worker to end after its current item
    // stop_worker, then waits at most `timeout` seconds for the worker to end.
    void shutdown(double timeout = 3.0);
    bool worker_running() const;

    // True once an access token is held or can be read (an empty one included).
    bool is_authenticated();

    // ---- the request layer ----
    // Authorization and Content-Type, or none without a non-empty token.
    std::optional<common::HttpHeaders> get_headers();
    // After the backend rejected `rejected_access_token`: true when a usable
    // access token is held afterwards (a newer one taken without a request, or
    // a refreshed one). Without an argument the token held now is the rejected one.
    bool refresh_access_token(const std::optional<std::string>& rejected_access_token = std::nullopt);
    // POST or PATCH with up to max_retries repeats after a 5xx answer or a
    // failed exchange (waits 1 s, 2 s, ...); none when no answer came. No
    // refresh here: a 401 reaches the caller.
    std::optional<common::HttpResponse> request_with_retry(const std::string& method, const std::string& url,
                                                           const common::HttpHeaders& headers,
                                                           const std::optional<Json>& json_data = std::nullopt,
                                                           int max_retries = 2);

    // ---- the actions the worker carries out ----
    // Each sends with the retries above; a rejected token is refreshed once
    // and the request sent once more.
    void do_create_conversation(const Json& item);
    // The item's message goes once its body is written, before it is sent.
    void do_add_message(Json item);
    void do_update_title(const Json& item);

    // Test access.
    std::deque<Json> pending_items() const;  // queued items, oldest first
    std::optional<Json> conversation_id(const std::string& session_id) const;
    engine::TokenHolder& tokens() { return client_.tokens(); }

private:
    void carry_out(Json item);
    // One action's request through the client; none when it was not sent, no
    // answer came or the rejected token could not be replaced.
    std::optional<common::HttpResponse> send_action(const std::string& method, const std::string& url,
                                                    const common::HttpHeaders& headers, const Json& body);
    std::optional<common::HttpResponse> send_action(const std::string& method, const std::string& url,
                                                    const common::HttpHeaders& headers, std::string body);

    engine::BackendClient client_;
    const std::string api_v1_;

    mutable std::mutex cache_mutex_;
    std::map<std::string, Json> conversation_cache_;

    // Last: destroyed first, so its worker ends before the fields it uses go.
    common::BackgroundQueue queue_;
};

// The one process-wide mirror, created with its worker on first use and never
// destroyed; a failure to create it reaches the caller, who may try again.
BackendSync& get_sync();

}  // namespace vantu::account
