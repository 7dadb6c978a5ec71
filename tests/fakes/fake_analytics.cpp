/*
 * Runs a local HTTP server whose two routes parse and store what arrives, then answer with the
 * current status and flags. Handlers run on server threads while a test reads or changes the same
 * state, so each access takes the one mutex, and getters hand out copies. Each handled request
 * signals the condition variable, which is what lets a test block until enough batches have come
 * in.
 */
#include "fakes/fake_analytics.hpp"

#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include "common/json.hpp"

namespace vantu::fakes {

FakeAnalytics::FakeAnalytics() : http_("fake analytics") {
    http_.server().Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++requests_;
        // With exceptions off, a body that is not JSON parses to a discarded value. It is still
        // stored, so the batch count grows for broken posts too.
        batches_.push_back(Json::parse(req.body, nullptr, false));
        res.status = status_;
        res.set_content("{\"status\": 1}", "application/json");
        changed_.notify_all();
    });
    http_.server().Post("/decide/", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++requests_;
        decide_requests_.push_back(Json::parse(req.body, nullptr, false));
        res.status = status_;
        res.set_content(Json{{"featureFlags", flags_}}.dump(), "application/json");
        changed_.notify_all();
    });
    // Starts last, once both routes are registered.
    http_.start();
}

// Stops before the members go: those declared after http_ are destroyed ahead of it, and handlers
// use them.
FakeAnalytics::~FakeAnalytics() { http_.stop(); }

std::string FakeAnalytics::origin() const { return http_.origin(); }

void FakeAnalytics::set_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void FakeAnalytics::set_flags(Json flags) {
    std::lock_guard lock(mutex_);
    flags_ = std::move(flags);
}

std::vector<Json> FakeAnalytics::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::vector<Json> FakeAnalytics::decide_requests() const {
    std::lock_guard lock(mutex_);
    return decide_requests_;
}

// Takes no lock itself, because batches() locks the non-recursive mutex and returns a copy. Bodies
// that are not objects with a "batch" member add nothing.
std::vector<Json> FakeAnalytics::events() const {
    std::vector<Json> all;
    for (const Json& body : batches()) {
        if (!body.is_object() || !body.contains("batch")) continue;
        for (const Json& envelope : body["batch"]) all.push_back(envelope);
    }
    return all;
}

bool FakeAnalytics::wait_for_batches(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return batches_.size() >= count; });
}

std::size_t FakeAnalytics::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace vantu::fakes
