/*
 * Copies conversations to the backend in two halves joined by one bounded queue. Callers' threads
 * turn a change into a JSON item tagged with "action"; the worker hands each item to carry_out,
 * which picks the method that builds the request body and sends it through the client. The halves
 * share the cache from session id to backend id, guarded by its mutex: the worker fills it when a
 * conversation is created, and title updates and messages read it. A message whose session is not
 * in the cache makes the worker create the conversation first, while a title in that position is
 * not queued.
 */
#include "account/backend_sync.hpp"

#include <chrono>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "engine/api_base.hpp"
#include "engine/logger.hpp"

namespace vantu::account {

namespace {

// Seconds, given both to the client as a whole and to each request built here.
constexpr double kRequestTimeout = 10.0;
constexpr double kWorkerWait = 1.0;  // seconds an idle worker waits before looking at its running mark

engine::Logger& log() { return engine::logger_named("vantu.backend_sync"); }

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A field an item or message lacks is sent as null.
Json field(const Json& record, const char* name) {
    // A record that is not an object counts as lacking every field, so a malformed message is sent
    // as nulls instead of throwing.
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() ? Json(nullptr) : *it;
}

// The same field where it lies in the record.
const Json& member_or_null(const Json& record, const char* name) {
    // The fallback is static so that the returned reference outlives the call. In the other case
    // the reference points into `record`, which must then stay alive and unchanged while it is
    // used.
    static const Json kNull;
    if (!record.is_object()) return kNull;
    const auto it = record.find(name);
    return it == record.end() ? kNull : *it;
}

std::string text_field(const Json& record, const char* name) {
    const Json value = field(record, name);
    return value.is_null() ? "" : common::str_of(value);
}

// Repeats after the first try, so a request that keeps failing is logged as 3 attempts.
constexpr int kActionRetries = 2;

std::string failure_after(int attempts, const std::string& error) {
    return "Backend sync error after " + std::to_string(attempts) + " attempts: " + error;
}

}  // namespace

BackendSync::BackendSync() : BackendSync(Options{engine::api_base(), nullptr, &engine::shared_token_holder()}) {}

// The callback captures `this`, which is why the class cannot be copied. queue_ is declared last,
// so the client and the cache exist before the callback can run.
BackendSync::BackendSync(Options options)
    : client_(engine::BackendClient::Options{options.api_base, options.tokens, options.clock, kRequestTimeout, &log()}),
      api_v1_(options.api_base + "/api/v1"),
      queue_("vantu-sync", kWorkerWait, kMaxQueue, [this](Json item) { carry_out(std::move(item)); }) {}

// ---- queuing ----

void BackendSync::create_conversation(const std::string& session_id, const std::string& project_path,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& model) {
    // Checked when queuing to keep a signed-out user's changes out of the queue. The worker asks
    // for headers again when it sends, since the sign-in may have gone in between.
    if (!is_authenticated()) return;
    Json item = Json::object();
    item["action"] = "create_conversation";
    item["session_id"] = session_id;
    item["project_path"] = project_path;
    item["title"] = optional_text(title);
    item["model"] = optional_text(model);
    queue_.put(std::move(item));  // a full queue drops it without a trace
}

void BackendSync::add_message(const std::string& session_id, const std::string& project_path, Json message,
                              const std::optional<std::string>& model) {
    if (!is_authenticated()) return;
    Json item = Json::object();
    item["action"] = "add_message";
    item["session_id"] = session_id;
    item["project_path"] = project_path;
    item["message"] = std::move(message);
    item["model"] = optional_text(model);
    queue_.put(std::move(item));  // a full queue drops it without a trace
}

void BackendSync::update_conversation_title(const std::string& session_id, const std::string& title) {
    if (!is_authenticated()) return;
    // The id is looked up now, on the caller's thread, and travels in the item. A title set before
    // the worker has created the conversation finds no id and is not queued.
    const auto backend_id = conversation_id(session_id);
    if (!backend_id || !common::is_truthy(*backend_id)) return;
    Json item = Json::object();
    item["action"] = "update_title";
    item["session_id"] = session_id;
    item["backend_id"] = *backend_id;
    item["title"] = title;
    queue_.put(std::move(item));  // a full queue drops it without a trace
}

std::deque<Json> BackendSync::pending_items() const { return queue_.items(); }

// Returns a copy taken under the lock, because the worker may replace the entry as soon as the
// lock is released.
std::optional<Json> BackendSync::conversation_id(const std::string& session_id) const {
    std::lock_guard lock(cache_mutex_);
    const auto it = conversation_cache_.find(session_id);
    if (it == conversation_cache_.end()) return std::nullopt;
    return it->second;
}

// ---- the worker ----

void BackendSync::start_worker() { queue_.start(); }
void BackendSync::stop_worker() { queue_.stop(); }

void BackendSync::shutdown(double timeout) {
    // stop only asks the worker to end, so it has to come before the bounded wait; otherwise the
    // wait could use up its whole timeout on a worker that was never told.
    queue_.stop();
    queue_.wait_ended(timeout);
}

bool BackendSync::worker_running() const { return queue_.worker_alive(); }

// The boundary for failures: whatever an action throws becomes a debug line here, and the queue
// can go on to the next item. An unknown action matches no branch and is dropped without a line.
void BackendSync::carry_out(Json item) {
    // Copied out first, because add_message moves the item away and the handlers below still need
    // the name.
    const Json action = field(item, "action");
    try {
        if (action == "create_conversation") do_create_conversation(item);
        else if (action == "add_message") do_add_message(std::move(item));
        else if (action == "update_title") do_update_title(item);
    } catch (const std::exception& error) {
        log().debug("Sync worker error processing " + (action.is_null() ? std::string("?") : common::str_of(action)) +
                    ": " + error.what());
    } catch (...) {
        log().debug("Sync worker error processing " + (action.is_null() ? std::string("?") : common::str_of(action)) +
                    ": unknown error");
    }
}

// ---- tokens and requests ----

bool BackendSync::is_authenticated() { return client_.is_authenticated(); }

std::optional<common::HttpHeaders> BackendSync::get_headers() { return client_.headers(); }

bool BackendSync::refresh_access_token(const std::optional<std::string>& rejected_access_token) {
    return client_.refresh_access_token(rejected_access_token);
}

std::optional<common::HttpResponse> BackendSync::request_with_retry(const std::string& method, const std::string& url,
                                                                    const common::HttpHeaders& headers,
                                                                    const std::optional<Json>& json_data,
                                                                    int max_retries) {
    // Other methods and a negative retry count are refused before anything is sent.
    if ((method != "POST" && method != "PATCH") || max_retries < 0) return std::nullopt;
    const std::optional<std::string> body = json_data ? std::optional(common::dumps(*json_data)) : std::nullopt;
    common::HttpResponse answer = client_.send({method, url, body, kRequestTimeout, max_retries}, headers);
    // Only a failed exchange becomes none. An answer with an error status, such as 404, has no
    // error text and is returned for the caller to judge.
    if (!answer.error.empty()) {
        log().debug(failure_after(max_retries + 1, answer.error));
        return std::nullopt;
    }
    return answer;
}

std::optional<common::HttpResponse> BackendSync::send_action(const std::string& method, const std::string& url,
                                                             const common::HttpHeaders& headers, const Json& body) {
    return send_action(method, url, headers, common::dumps(body));
}

std::optional<common::HttpResponse> BackendSync::send_action(const std::string& method, const std::string& url,
                                                             const common::HttpHeaders& headers, std::string body) {
    // Unlike request_with_retry this goes through the client's request, which may itself give
    // none; that passes through without a log line here.
    auto answer = client_.request({method, url, std::move(body), kRequestTimeout, kActionRetries}, headers);
    if (answer && !answer->error.empty()) {
        log().debug(failure_after(kActionRetries + 1, answer->error));
        return std::nullopt;
    }
    return answer;
}

// ---- actions ----

void BackendSync::do_create_conversation(const Json& item) {
    const auto headers = get_headers();
    if (!headers) return;
    Json body = Json::object();
    body["title"] = field(item, "title");
    body["project_path"] = field(item, "project_path");
    body["model"] = field(item, "model");
    body["metadata"] = Json{{"session_id", field(item, "session_id")}};
    const auto answer = send_action("POST", api_v1_ + "/conversations", *headers, body);
    if (!answer) return;
    // Only 201 counts as created; a 200 is logged as a failure and caches nothing.
    if (answer->status == 201) {
        const Json created = common::parse_json(answer->body);  // an unreadable answer is the worker's to log
        // The throw ends in carry_out. When do_add_message asked for the creation, it abandons
        // that message too.
        const Json id =
            created.is_object() ? field(created, "id") : throw std::runtime_error("the answer is not a JSON object");
        const Json session_id = field(item, "session_id");
        // An empty or null id is not cached, so the session's next message tries to create the
        // conversation again.
        if (common::is_truthy(id) && common::is_truthy(session_id)) {
            {
                std::lock_guard lock(cache_mutex_);
                // A second creation for the same session replaces the id, and later messages go to
                // the newer conversation.
                conversation_cache_[common::str_of(session_id)] = id;
            }
            log().debug("Created backend conversation: " + common::str_of(id));
        }
    } else {
        log().debug("Failed to create conversation: " + std::to_string(answer->status));
    }
}

void BackendSync::do_add_message(Json item) {
    const auto headers = get_headers();
    if (!headers) return;
    const std::string session_id = text_field(item, "session_id");
    auto backend_id = conversation_id(session_id);
    if (!backend_id || !common::is_truthy(*backend_id)) {
        Json creation = Json::object();
        creation["session_id"] = field(item, "session_id");
        creation["project_path"] = field(item, "project_path");
        creation["title"] = nullptr;
        creation["model"] = field(item, "model");
        do_create_conversation(creation);
        // Creation reports its result only through the cache, hence the second lookup; still no id
        // means the message is dropped.
        backend_id = conversation_id(session_id);
        if (!backend_id || !common::is_truthy(*backend_id)) return;
    }
    // The body is written from the queued message where it lies, and the message
    // then goes: a message of many megabytes is held once, as the text sent.
    std::string body = common::JsonText::make([&](common::JsonText& out) {
        // These references point into `item`, so it may be released only once the text is
        // complete.
        const Json& message = member_or_null(item, "message");
        out.begin_object();
        for (const char* name : {"role", "content", "tool_calls", "tool_results"}) {
            out.key(name).value(member_or_null(message, name));
        }
        out.key("model").value(member_or_null(item, "model"));
        out.end_object();
    });
    item = nullptr;
    const std::string url = api_v1_ + "/conversations/" + common::url_encode(common::str_of(*backend_id)) + "/messages";
    const auto answer = send_action("POST", url, *headers, std::move(body));
    if (!answer) return;
    if (answer->status == 201) {
        log().debug("Message synced successfully");
    } else {
        log().debug("Failed to add message: " + std::to_string(answer->status));
    }
}

void BackendSync::do_update_title(const Json& item) {
    const auto headers = get_headers();
    if (!headers) return;
    const Json backend_id = field(item, "backend_id");
    // Checked again because this method is public and may be given an item that
    // update_conversation_title did not build.
    if (!common::is_truthy(backend_id)) return;
    const std::string url = api_v1_ + "/conversations/" + common::url_encode(common::str_of(backend_id));
    const Json body = Json{{"title", field(item, "title")}};
    // The answer is not looked at: a failed exchange is logged in send_action, a refusing status
    // leaves no line here.
    send_action("PATCH", url, *headers, body);
}

BackendSync& get_sync() {
    static std::atomic<BackendSync*> instance{nullptr};
    static std::mutex creation;
    // The common path takes no lock. The check is repeated under the mutex because two first
    // callers can both see null here, and only one may create the mirror.
    if (BackendSync* existing = instance.load()) return *existing;
    std::lock_guard lock(creation);
    if (!instance.load()) {
        auto* created = new BackendSync();  // never destroyed: the detached worker may outlive main
        created->start_worker();
        // Published only after the worker has started, so no caller gets a mirror without one. If
        // the constructor throws, the pointer stays null and the next call starts afresh.
        instance.store(created);
    }
    return *instance.load();
}

}  // namespace vantu::account
