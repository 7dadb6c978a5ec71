/*
 * Serves sign-in, token, conversation and memory routes from memory, and lets a test script or
 * hold answers. Each request goes through handle(), which records it, waits for matching holds,
 * then takes the first matching scripted answer or falls back to built_in(); answer() turns the
 * result into the HTTP response. One mutex guards the state that tests and server threads share,
 * and one condition variable wakes waiting tests, holds and delays. Conditions passed in by a test
 * run with that mutex held, so they must look just at the list they are given and not call back
 * into the object.
 */
#include "fakes/fake_backend.hpp"

#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vantu::fakes {

namespace {

// Header names are case-insensitive in HTTP, so they are stored in lower case and looked up that
// way, as has_bearer() does with "authorization". The unsigned char parameter matters:
// std::tolower is undefined for negative char values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Invalid UTF-8 is replaced instead of making dump() throw. Such bytes can get here from a
// request, for example through a percent-decoded topic.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The star counts just at the end and stands for any rest, even an empty one: "/api/v1/memory*"
// matches "/api/v1/memory" and "/api/v1/memory/notes". A lone "*" matches every path.
bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == path;
}

// Without a '?', find() gives npos and substr() keeps the whole target. Percent escapes stay as
// sent, so patterns are compared with the encoded path.
std::string raw_path(const std::string& target) { return target.substr(0, target.find('?')); }

std::string raw_query(const std::string& target) {
    const auto mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// Turns "a%20b" into "a b". A '%' without two hex digits after it, as in "%2" or "%zz", is copied
// unchanged, so stoi() sees valid hex and cannot throw. A '+' stays a plus and does not become a
// space.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits before decoding, so an escaped "%26" stays inside its value. "a=1&&b" gives a="1" and
// b="": the empty piece is skipped, and a name without '=' gets an empty value. When a name
// repeats, the last value wins.
std::map<std::string, std::string> query_values(const std::string& query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        // At the end find() gives npos, which min() cuts to the query's length; start then moves
        // one past it and the loop ends. This also covers a trailing '&'.
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        if (!pair.empty()) {
            values[percent_decode(pair.substr(0, eq))] =
                eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return values;
}

// "size" counts bytes, not characters, and is sent even when the content is left out, so a listing
// can show it. A memory without a project gets an explicit null.
Json memory_record(const FakeMemory& memory, bool with_content) {
    Json record = {{"scope", memory.scope}, {"topic", memory.topic}};
    if (with_content) record["content"] = memory.content;
    record["project_id"] = memory.project_id ? Json(*memory.project_id) : Json(nullptr);
    record["updated_at"] = memory.updated_at;
    record["size"] = memory.content.size();
    return record;
}

// An empty value counts as absent, so "?scope=" filters nothing, just like a query without scope.
std::optional<std::string> optional_value(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// "Bearer " is 7 characters long, so a longer header is needed for a token to be there at all.
// Which token it is gets checked later, in built_in().
bool has_bearer(const RecordedRequest& request) {
    const auto auth = request.header("authorization");
    return auth && auth->rfind("Bearer ", 0) == 0 && auth->size() > 7;
}

}  // namespace

BackendAnswer BackendAnswer::json(int status, const Json& body) { return text(status, dump(body), "application/json"); }

BackendAnswer BackendAnswer::text(int status, std::string body, std::string content_type) {
    BackendAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

BackendAnswer BackendAnswer::empty(int status) { return text(status, "", ""); }

BackendAnswer BackendAnswer::dropped() {
    BackendAnswer answer;
    answer.drop = true;
    return answer;
}

// Returns the object itself, so a delay can be chained onto a factory call, as in
// BackendAnswer::json(200, body).after(0.5).
BackendAnswer& BackendAnswer::after(double seconds) {
    delay = seconds;
    return *this;
}

FakeBackend::FakeBackend() : http_("fake backend") {
    default_completion_ = {
        {"status", "complete"},
        {"access_token", "access-0"},
        {"refresh_token", "refresh-0"},
        {"user", {{"email", "dev@example.com"}, {"name", "Dev"}, {"id", "user-1"}, {"tier", "pro"}}}};
    // One handler takes every path of the five methods below, so requests to unknown routes are
    // recorded as well and get their 404 from built_in().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    const std::string any = R"(/.*)";
    http_.server().Get(any, handler);
    http_.server().Post(any, handler);
    http_.server().Put(any, handler);
    http_.server().Patch(any, handler);
    http_.server().Delete(any, handler);
    // Ends idle kept-alive connections after a second, so they do not occupy server threads for
    // long.
    http_.server().set_keep_alive_timeout(1);
    http_.start();
}

// Sets stopping_ and wakes all waiters before stopping the server, so a request in a hold or a
// delay goes on at once instead of waiting out its time. The flag changes under the mutex so that
// a thread about to sleep cannot miss it.
FakeBackend::~FakeBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    http_.stop();
}

std::string FakeBackend::origin() const { return http_.origin(); }

void FakeBackend::script(const std::string& method, const std::string& path, BackendAnswer answer) {
    std::lock_guard lock(mutex_);
    scripted_.emplace_back(method, path, std::move(answer));
}

std::size_t FakeBackend::scripted_left() const {
    std::lock_guard lock(mutex_);
    return scripted_.size();
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Filters a copy of the list, so the lock is not held during matching.
std::vector<RecordedRequest> FakeBackend::requests_to(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : requests())
        if (request.method == method && path_matches(path, raw_path(request.target))) found.push_back(request);
    return found;
}

std::size_t FakeBackend::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for([count](const std::vector<RecordedRequest>& seen) { return seen.size() >= count; }, limit);
}

// Checks the condition at once and again after each wake-up, so requests that came before the call
// count too. Returns the condition's last result, false if the limit passes first.
bool FakeBackend::wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(requests_); });
}

// The poll route sends the completion exactly as stored, so it must carry its own "status" member,
// as the default one does. Approving an id that was not handed out makes it known to polls, but
// sessions() does not list it.
void FakeBackend::approve(const std::string& session_id, const Json& completion) {
    std::lock_guard lock(mutex_);
    sign_ins_[session_id] = completion;
}

void FakeBackend::set_default_completion(const Json& completion) {
    std::lock_guard lock(mutex_);
    default_completion_ = completion;
}

Json FakeBackend::default_completion() const {
    std::lock_guard lock(mutex_);
    return default_completion_;
}

std::vector<std::string> FakeBackend::sessions() const {
    std::lock_guard lock(mutex_);
    return session_order_;
}

// Scope, topic and project together identify a memory. A match is overwritten in place and keeps
// its position in listings; otherwise the memory goes to the end.
void FakeBackend::put_memory(const FakeMemory& memory) {
    std::lock_guard lock(mutex_);
    for (auto& stored : memories_) {
        if (stored.scope == memory.scope && stored.topic == memory.topic && stored.project_id == memory.project_id) {
            stored = memory;
            return;
        }
    }
    memories_.push_back(memory);
}

std::vector<FakeMemory> FakeBackend::memories() const {
    std::lock_guard lock(mutex_);
    return memories_;
}

// Starts afresh on each call: the list of retired tokens is emptied and an earlier revocation is
// lifted.
void FakeBackend::enforce_tokens(const std::string& access, const std::string& refresh) {
    std::lock_guard lock(mutex_);
    tokens_ = Tokens{access, refresh, {}, false};
}

bool FakeBackend::revoked() const {
    std::lock_guard lock(mutex_);
    return tokens_ && tokens_->revoked;
}

// A hold stays in force for the life of the object and applies to each matching request, unlike a
// scripted answer, which is used up.
void FakeBackend::hold(const std::string& method, const std::string& path,
                       std::function<bool(const std::vector<RecordedRequest>&)> ready) {
    std::lock_guard lock(mutex_);
    holds_.emplace_back(method, path, std::move(ready));
}

void FakeBackend::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(lower(name), value);

    std::optional<BackendAnswer> scripted;
    {
        std::unique_lock lock(mutex_);
        // Recorded before any hold is checked, so a held request counts itself. With a condition
        // of "two requests seen", the first one waits and the second releases both.
        requests_.push_back(recorded);
        const std::string path = raw_path(req.target);
        changed_.notify_all();
        // The conditions are copied because waiting releases the mutex, and a hold() call in that
        // time could reallocate holds_ under a running loop. Several matching holds are waited for
        // one after another, each for up to 10 seconds.
        std::vector<std::function<bool(const std::vector<RecordedRequest>&)>> holding;
        for (const auto& [method, route, ready] : holds_)
            if (method == req.method && path_matches(route, path)) holding.push_back(ready);
        for (const auto& ready : holding)
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || ready(requests_); });
        // Chosen after the holds, so an answer scripted while the request was waiting can still be
        // used. Taking and erasing it under one lock gives it to a single request.
        for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
            if (std::get<0>(*it) == req.method && path_matches(std::get<1>(*it), path)) {
                scripted = std::get<2>(*it);
                scripted_.erase(it);
                break;
            }
        }
        changed_.notify_all();
    }
    // Runs after the lock is released, since built_in() and a delayed answer() lock the same mutex
    // themselves.
    answer(scripted ? *scripted : built_in(recorded), res);
}

void FakeBackend::answer(const BackendAnswer& answer, httplib::Response& res) {
    if (answer.delay > 0) {
        std::unique_lock lock(mutex_);
        // Waits on the condition variable rather than sleeping, so the destructor can cut the
        // delay short. The mutex is free meanwhile and other requests go on.
        changed_.wait_for(lock, std::chrono::duration<double>(answer.delay), [this] { return stopping_; });
    }
    res.status = answer.status;
    if (answer.drop) {
        // Headers announce a body that never comes: the client sees a broken transfer.
        res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
    }
    // With neither type nor body, as from empty(204), no content is set and so no content type is
    // sent.
    if (!answer.content_type.empty() || !answer.body.empty()) res.set_content(answer.body, answer.content_type);
}

// The order of the checks matters: sign-in and refresh come first because they need no bearer,
// then two token checks guard all of /api/v1/. An unknown path there thus gives 401 without a
// bearer and 404 with a good one. All generated ids share counter_, so after "cli-session-1" the
// first key is "vk-2".
BackendAnswer FakeBackend::built_in(const RecordedRequest& request) {
    const std::string path = raw_path(request.target);
    const std::string& method = request.method;
    std::lock_guard lock(mutex_);
    if (method == "POST" && path == "/auth/cli/start") {
        const std::string session = "cli-session-" + std::to_string(++counter_);
        // An entry without a value means pending, while a missing entry means an unknown session;
        // the poll below tells them apart.
        sign_ins_[session] = std::nullopt;
        session_order_.push_back(session);
        return BackendAnswer::json(200, {{"session_id", session}, {"auth_url", origin() + "/signin/" + session}});
    }
    if (method == "GET" && path.rfind("/auth/cli/poll/", 0) == 0) {
        // 15 is the length of "/auth/cli/poll/", so the rest is the session id.
        const auto it = sign_ins_.find(percent_decode(path.substr(15)));
        if (it == sign_ins_.end()) return BackendAnswer::json(404, {{"detail", "Session not found"}});
        if (!it->second) return BackendAnswer::json(200, {{"status", "pending"}});
        return BackendAnswer::json(200, *it->second);
    }
    if (method == "GET" && path.rfind("/signin/", 0) == 0) {
        const auto it = sign_ins_.find(percent_decode(path.substr(8)));
        if (it == sign_ins_.end()) return BackendAnswer::text(404, "no such sign-in", "text/html");
        it->second = default_completion_;
        return BackendAnswer::text(200, "<html><body>Signed in. You can close this page.</body></html>", "text/html");
    }
    if (method == "POST" && path == "/auth/refresh") {
        const Json body = request.json();
        if (!body.is_object() || !body.contains("refresh_token"))
            return BackendAnswer::json(422, {{"detail", "missing"}});
        // Example: with "r" enforced and the counter at 0, a refresh with "r" gives "access-1" and
        // "refresh-1" and retires "r". Sending "r" again revokes the sign-in, and from then on
        // "refresh-1" is refused too. A token that was never valid just gets a 401 and revokes
        // nothing.
        if (tokens_) {
            const Json used = body["refresh_token"];
            const bool current = used.is_string() && used.get<std::string>() == tokens_->refresh;
            if (!tokens_->revoked && !current && used.is_string() &&
                std::find(tokens_->retired.begin(), tokens_->retired.end(), used.get<std::string>()) !=
                    tokens_->retired.end()) {
                tokens_->revoked = true;  // a reused refresh token: the sign-in may be stolen
            }
            if (tokens_->revoked || !current) return BackendAnswer::json(401, {{"detail", "Invalid refresh token"}});
            tokens_->retired.push_back(tokens_->refresh);
            ++counter_;
            tokens_->access = "access-" + std::to_string(counter_);
            tokens_->refresh = "refresh-" + std::to_string(counter_);
            return BackendAnswer::json(200, {{"access_token", tokens_->access}, {"refresh_token", tokens_->refresh}});
        }
        // Without enforced tokens the value sent is not looked at; the member just has to be
        // present.
        ++counter_;
        return BackendAnswer::json(200, {{"access_token", "access-" + std::to_string(counter_)},
                                         {"refresh_token", "refresh-" + std::to_string(counter_)}});
    }
    if (path.rfind("/api/v1/", 0) == 0 && !has_bearer(request)) {
        return BackendAnswer::json(401, {{"detail", "Not authenticated"}});
    }
    // The whole header is compared, so after a rotation the previous access token is refused at
    // once.
    if (path.rfind("/api/v1/", 0) == 0 && tokens_ &&
        (tokens_->revoked || request.header("authorization") != "Bearer " + tokens_->access)) {
        return BackendAnswer::json(401, {{"detail", "Invalid token"}});
    }
    if (method == "POST" && path == "/api/v1/keys") {
        return BackendAnswer::json(201, {{"key", "vk-" + std::to_string(++counter_)}});
    }
    if (method == "POST" && path == "/api/v1/devices/heartbeat") return BackendAnswer::json(200, {{"ok", true}});
    if (method == "POST" && path == "/api/v1/conversations") {
        return BackendAnswer::json(201, {{"id", "conv-" + std::to_string(++counter_)}});
    }
    // The conversation id is not checked against those handed out: any id takes messages, and
    // PATCH echoes it back decoded. Other methods fall through to the final 404.
    if (path.rfind("/api/v1/conversations/", 0) == 0) {
        if (method == "POST" && path.size() > 9 && path.compare(path.size() - 9, 9, "/messages") == 0) {
            return BackendAnswer::json(201, {{"id", "msg-" + std::to_string(++counter_)}});
        }
        if (method == "PATCH") return BackendAnswer::json(200, {{"id", percent_decode(path.substr(22))}});
    }
    if (path == "/api/v1/memory" || path.rfind("/api/v1/memory/", 0) == 0) {
        // 14 is the length of "/api/v1/memory", so the rest is empty for the collection or begins
        // with '/' for a topic or the search.
        return memory_route(request, path.substr(14));
    }
    return BackendAnswer::json(404, {{"detail", "Not Found"}});
}

// Runs with mutex_ held.
BackendAnswer FakeBackend::memory_route(const RecordedRequest& request, const std::string& rest) {
    const auto query = query_values(raw_query(request.target));
    const std::string& method = request.method;
    if (rest.empty()) {
        if (method != "GET") return BackendAnswer::json(405, {{"detail", "Method Not Allowed"}});
        const bool with_content = query.count("include_content") && query.at("include_content") == "true";
        const auto scope = optional_value(query, "scope");
        const auto project = optional_value(query, "project_id");
        Json list = Json::array();
        for (const auto& memory : memories_) {
            if (scope && memory.scope != *scope) continue;
            // Project memories are listed just for the exact project asked for. Without project_id
            // in the query, those that belong to a project are left out, while memories of other
            // scopes are listed whatever the project.
            if (memory.scope == "project" && memory.project_id != project) continue;
            list.push_back(memory_record(memory, with_content));
        }
        return BackendAnswer::json(200, {{"memories", list}});
    }
    if (rest == "/search" && method == "POST") {
        const Json body = request.json();
        // The search is a case-sensitive substring match on content, over all scopes and projects.
        // An empty or missing query finds nothing, although every text contains the empty string.
        const std::string needle = body.is_object() ? body.value("query", "") : "";
        Json results = Json::array();
        for (const auto& memory : memories_)
            if (!needle.empty() && memory.content.find(needle) != std::string::npos)
                results.push_back(memory_record(memory, true));
        return BackendAnswer::json(200, {{"results", results}});
    }
    // Drops the leading '/' and decodes what is left, so a topic may contain an escaped slash.
    const std::string topic = percent_decode(rest.substr(1));
    if (method == "PUT") {
        const Json body = request.json();
        if (!body.is_object()) return BackendAnswer::json(422, {{"detail", "body"}});
        // Missing members fall back to the global scope and empty content. The fixed time stamp
        // keeps answers the same from run to run.
        FakeMemory memory{body.value("scope", "global"), topic, body.value("content", ""), std::nullopt,
                          "2026-01-01T00:00:00+00:00"};
        if (body.contains("project_id") && body["project_id"].is_string()) memory.project_id = body["project_id"];
        for (auto& stored : memories_) {
            if (stored.scope == memory.scope && stored.topic == topic && stored.project_id == memory.project_id) {
                // Appending "b" to a stored "a" gives "a\nb". If the topic does not exist yet, the
                // loop finds nothing and append stores the content like a replace.
                if (body.value("mode", "replace") == "append") memory.content = stored.content + "\n" + memory.content;
                stored = memory;
                return BackendAnswer::json(200, memory_record(memory, true));
            }
        }
        memories_.push_back(memory);
        return BackendAnswer::json(200, memory_record(memory, true));
    }
    // Reading and deleting default to the global scope, as PUT does. The project is compared just
    // for scope "project"; elsewhere the first entry with the topic is taken.
    const auto scope = optional_value(query, "scope").value_or("global");
    const auto project = optional_value(query, "project_id");
    for (auto it = memories_.begin(); it != memories_.end(); ++it) {
        if (it->scope != scope || it->topic != topic || (scope == "project" && it->project_id != project)) continue;
        if (method == "GET") return BackendAnswer::json(200, memory_record(*it, true));
        if (method == "DELETE") {
            // erase() invalidates the iterator, so the method must return right here.
            memories_.erase(it);
            return BackendAnswer::empty(204);
        }
    }
    return BackendAnswer::json(404, {{"detail", "Memory not found"}});
}

}  // namespace vantu::fakes
