/*
 * Carries memory changes to the backend on a worker thread and fetches the stored topics on the
 * caller's own thread. push_write() and push_delete() pack a change into a JSON item for queue_;
 * the worker hands it to carry_out(), which picks do_write() or do_delete(). Those two and
 * pull_all() meet in api_request(), which adds the headers, sends through client_ and turns the
 * outcome into optional JSON. A refused backend address does not stop construction; it is
 * remembered and makes the requests end early.
 */
#include "memory/backend_memory_sync.hpp"

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "engine/api_base.hpp"
#include "engine/logger.hpp"

namespace vantu::memory {

namespace {

constexpr double kWorkerWait = 2.0;
// Used for the queued writes and deletions; pull_all() keeps the shorter default of api_request(),
// 5.0, because its caller waits for the answer.
constexpr double kUploadTimeout = 10.0;
constexpr double kRefreshTimeout = 5.0;

engine::Logger& log() { return engine::logger_named("vantu.memory"); }

// The type test must come first: get_ref throws on a value that is not a string.
bool given_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// An absent project id travels through the queue as null, which given_text() later rejects, so it
// never reaches the request.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A member of an entry the service listed: its text, or the default when it is missing.
bool text_or_default(const Json& entry, const char* name, const Json& fallback, Json& out) {
    const auto it = entry.find(name);
    if (it == entry.end() || it->is_null()) {
        out = fallback;
        return true;
    }
    // A value of another type is not replaced by the default: false makes pull_all() leave out the
    // whole entry.
    if (!it->is_string()) return false;
    out = *it;
    return true;
}

}  // namespace

// An exception from api_base() is turned into data here, so the constructor succeeds and
// api_request() can log the reason when a request is tried.
BackendMemorySync::Address BackendMemorySync::configured_address() {
    try {
        return {engine::api_base(), ""};
    } catch (const std::exception& error) {
        return {std::nullopt, error.what()};
    }
}

BackendMemorySync::BackendMemorySync() : BackendMemorySync(configured_address(), &engine::shared_token_holder()) {}

BackendMemorySync::BackendMemorySync(std::string api_base, engine::TokenHolder* tokens)
    : BackendMemorySync(Address{std::move(api_base), ""}, tokens) {}

// Members are built in the order the class declares them, so moving the error text out first
// leaves address.api_base intact for client_ and api_v1_. The queue's callback captures this,
// which ties it to this object's address; the class forbids copying for that to hold.
BackendMemorySync::BackendMemorySync(Address address, engine::TokenHolder* tokens)
    : address_error_(std::move(address.error)),
      // The memory service's requests are never repeated; only a rejected token is.
      client_(engine::BackendClient::Options{address.api_base, tokens, nullptr, kRefreshTimeout, nullptr}),
      api_v1_(address.api_base ? std::optional<std::string>(*address.api_base + "/api/v1") : std::nullopt),
      queue_("vantu-memory", kWorkerWait, 0, [this](const Json& item) { carry_out(item); }) {}

bool BackendMemorySync::is_authenticated() { return client_.is_authenticated(); }

std::optional<common::HttpHeaders> BackendMemorySync::get_headers() { return client_.headers(); }

bool BackendMemorySync::refresh_access_token(const std::optional<std::string>& rejected_access_token) {
    return client_.refresh_access_token(rejected_access_token);
}

// The checks run from cheap to costly: signed out, then an unsupported method, then a refused
// address, and only then the network. Transport and parse errors leave a debug line, while a
// status outside 2xx gives none silently.
std::optional<Json> BackendMemorySync::api_request(const std::string& method, const std::string& path,
                                                   const std::optional<Json>& body, bool retry, double timeout) {
    const auto headers = get_headers();
    if (!headers) return std::nullopt;
    if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") return std::nullopt;
    const std::string where = "Memory API error (" + method + " " + path + "): ";
    if (!api_v1_) {
        log().debug(where + address_error_);
        return std::nullopt;
    }
    engine::BackendClient::Request request{method, *api_v1_ + "/memory" + path, std::nullopt, timeout, 0};
    // A body passed with GET or DELETE is dropped, so those methods must put their arguments in
    // the path.
    if (body && (method == "PUT" || method == "POST")) request.body = common::dumps(*body);
    // Only client_.request() can refresh a rejected token and repeat; with retry off, send() makes
    // a single attempt and a 401 ends as none below.
    const std::optional<common::HttpResponse> answer =
        retry ? client_.request(request, *headers) : std::optional(client_.send(request, *headers));
    if (!answer) return std::nullopt;
    if (!answer->error.empty()) {
        log().debug(where + answer->error);
        return std::nullopt;
    }
    // A 204 answer has no body, and parsing it would fail, so success is reported with a small
    // object instead.
    if (answer->status == 204) return Json{{"ok", true}};
    if (answer->status < 200 || answer->status >= 300) return std::nullopt;
    try {
        return common::parse_json(answer->body);
    } catch (const std::exception& error) {
        log().debug(where + error.what());
        return std::nullopt;
    }
}

// The values are copied into the item because the worker reads them after this call has returned.
// The member names are the contract with carry_out() and do_write(); renaming one here means
// renaming it there.
void BackendMemorySync::push_write(const std::string& scope, const std::string& topic, const std::string& content,
                                   const std::optional<std::string>& project_id, const std::string& mode) {
    if (!is_authenticated()) return;
    queue_.start();
    Json item = Json::object();
    item["action"] = "write";
    item["scope"] = scope;
    item["topic"] = topic;
    item["content"] = content;
    item["project_id"] = optional_json(project_id);
    item["mode"] = mode;
    queue_.put(std::move(item));
}

void BackendMemorySync::push_delete(const std::string& scope, const std::string& topic,
                                    const std::optional<std::string>& project_id) {
    if (!is_authenticated()) return;
    queue_.start();
    Json item = Json::object();
    item["action"] = "delete";
    item["scope"] = scope;
    item["topic"] = topic;
    item["project_id"] = optional_json(project_id);
    queue_.put(std::move(item));
}

void BackendMemorySync::do_write(const Json& item) {
    Json body = Json::object();
    body["scope"] = item.value("scope", Json());
    body["content"] = item.value("content", Json());
    body["mode"] = item.value("mode", Json());
    // Testing before indexing matters: item is const, and operator[] on a const object requires
    // the key to exist.
    if (given_text(item.value("project_id", Json()))) body["project_id"] = item["project_id"];
    // The topic travels as one path segment, whatever it holds.
    api_request("PUT", "/" + common::url_encode(common::str_of(item.value("topic", Json("")))), body, true,
                kUploadTimeout);
}

// Scope and project go into the query string, since api_request() sends no body with DELETE. Topic
// "a/b" in scope "global" gives "/a%2Fb?scope=global".
void BackendMemorySync::do_delete(const Json& item) {
    std::string path = "/" + common::url_encode(common::str_of(item.value("topic", Json("")))) +
                       "?scope=" + common::url_encode(common::str_of(item.value("scope", Json(""))));
    if (given_text(item.value("project_id", Json()))) {
        path += "&project_id=" + common::url_encode(item["project_id"].get<std::string>());
    }
    api_request("DELETE", path, std::nullopt, true, kUploadTimeout);
}

Json BackendMemorySync::pull_all(const std::optional<std::string>& project_id) {
    Json records = Json::array();
    if (!is_authenticated()) return records;
    std::string path = "?include_content=true";
    if (project_id && !project_id->empty()) path += "&project_id=" + common::url_encode(*project_id);
    const auto answer = api_request("GET", path);
    if (!answer || !answer->is_object() || !answer->contains("memories") || !(*answer)["memories"].is_array()) {
        return records;
    }
    // Entries that are not well-formed records are left out; the others count.
    for (const Json& entry : (*answer)["memories"]) {
        if (!entry.is_object() || !given_text(entry.value("content", Json()))) continue;
        Json scope, topic, pid, updated;
        // The chain stops at the first member of a wrong type. A missing time becomes "", which
        // the merge cannot parse and therefore never lets overwrite an existing file.
        if (!text_or_default(entry, "scope", "global", scope) || !text_or_default(entry, "topic", "MEMORY", topic) ||
            !text_or_default(entry, "project_id", nullptr, pid) || !text_or_default(entry, "updated_at", "", updated)) {
            continue;
        }
        // Records leave here with all five members: project_id is text or null, the others are
        // text. FileMemoryStore::merge() converts them to strings without checking and relies on
        // this.
        Json record = Json::object();
        record["scope"] = scope;
        record["topic"] = topic;
        record["content"] = entry["content"];
        record["project_id"] = pid;
        record["updated_at"] = updated;
        records.push_back(std::move(record));
    }
    return records;
}

// Runs on the worker thread. The results of do_write() and do_delete() are not looked at, so a
// change that failed is not queued again. An item without a known action is skipped.
void BackendMemorySync::carry_out(const Json& item) {
    try {
        const Json action = item.value("action", Json());
        if (action == "write") do_write(item);
        else if (action == "delete") do_delete(item);
    } catch (...) {
        // A failed upload is dropped; the worker goes on.
    }
}

void BackendMemorySync::stop() { queue_.stop(); }

bool BackendMemorySync::worker_running() const { return queue_.worker_alive(); }

std::size_t BackendMemorySync::queued() const { return queue_.items().size(); }

BackendMemorySync& get_sync() {
    static std::atomic<BackendMemorySync*> instance{nullptr};
    static std::mutex creation;
    if (auto* existing = instance.load()) return *existing;
    // Two threads can both find no instance above, so the test is repeated under the lock and only
    // the first of them creates one.
    std::lock_guard lock(creation);
    if (!instance.load()) instance.store(new BackendMemorySync());  // never destroyed: its worker may outlive main
    return *instance.load();
}

}  // namespace vantu::memory
