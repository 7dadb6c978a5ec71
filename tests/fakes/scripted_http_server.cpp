/*
 * Serves scripted answers over a loopback HTTP server and keeps a copy of each request that
 * reaches a registered path. Handlers registered per method and path run as requests arrive, while
 * the test reads requests_ or waits on changed_ under mutex_. The same condition variable carries
 * the release of stalled answers.
 */
#include "fakes/scripted_http_server.hpp"

#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace vantu::fakes {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

ScriptedAnswer ScriptedAnswer::json(int status, const Json& body) { return {status, body.dump(), "application/json"}; }

ScriptedAnswer ScriptedAnswer::html(int status, std::string body) {
    return {status, std::move(body), "text/html; charset=UTF-8"};
}

ScriptedAnswer ScriptedAnswer::stalled() {
    ScriptedAnswer answer;
    answer.stall = true;
    return answer;
}

ScriptedHttpServer::ScriptedHttpServer() : http_("scripted HTTP server") { http_.start(); }

ScriptedHttpServer::~ScriptedHttpServer() {
    // Stalled handlers must be let go first, or stopping could wait for them until their 120
    // seconds are over.
    release();
    http_.stop();
}

std::string ScriptedHttpServer::origin() const { return http_.origin(); }

void ScriptedHttpServer::on_post(const std::string& path, Handler handler) { on("POST", path, std::move(handler)); }

void ScriptedHttpServer::on_get(const std::string& path, Handler handler) { on("GET", path, std::move(handler)); }

void ScriptedHttpServer::answer_get(const std::string& path, ScriptedAnswer answer) {
    on_get(path, [answer](const RecordedRequest&) { return answer; });
}

void ScriptedHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    auto respond = [this, handler](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        // Names are stored in lower case, so tests must look them up that way: "Content-Type"
        // becomes "content-type".
        for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(lower(name), value);
        recorded.body = req.body;
        {
            std::lock_guard lock(mutex_);
            // Recording comes before the handler runs, so wait_for_requests() also sees a request
            // whose answer stalls.
            requests_.push_back(recorded);
        }
        changed_.notify_all();
        // The handler runs without mutex_, so it may call requests() or request_count() itself.
        const ScriptedAnswer answer = handler(recorded);
        if (answer.stall) {
            std::unique_lock lock(mutex_);
            // After a release or the time limit the answer's status and body are still sent.
            changed_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type);
    };
    if (method == "GET") {
        http_.server().Get(path, respond);
    } else {
        http_.server().Post(path, respond);
    }
}

void ScriptedHttpServer::answer_post(const std::string& path, ScriptedAnswer answer) {
    on_post(path, [answer](const RecordedRequest&) { return answer; });
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ScriptedHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts requests since the start, not since the call, so `count` is a total.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void ScriptedHttpServer::release() {
    {
        std::lock_guard lock(mutex_);
        // The flag stays set, so answers that would stall after this return at once.
        released_ = true;
    }
    changed_.notify_all();
}

}  // namespace vantu::fakes
