#pragma once
// A fake analytics service on 127.0.0.1 with a free port: records every batch
// post (POST /batch/) and answers feature-flag questions (POST /decide/), each
// with a status the test chooses, so tests can wait for posts without sleeping.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fakes/loopback_server.hpp"

namespace httplib {
class Server;
}

namespace vantu::fakes {

class FakeAnalytics {
public:
    FakeAnalytics();
    ~FakeAnalytics();
    FakeAnalytics(const FakeAnalytics&) = delete;
    FakeAnalytics& operator=(const FakeAnalytics&) = delete;

    std::string origin() const;  // http://127.0.0.1:<port>
    int port() const { return http_.port(); }

    void set_status(int status);  // answer of every route (200 by default)
    void set_flags(Json flags);   // the featureFlags map /decide/ answers

    std::vector<Json> batches() const;  // bodies of /batch/ posts, oldest first
    std::vector<Json> decide_requests() const;
    // Every envelope of every batch, in arrival order.
    std::vector<Json> events() const;
    bool wait_for_batches(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    std::size_t request_count() const;  // every request, any route

private:
    LoopbackServer http_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int status_ = 200;
    Json flags_ = Json::object();
    std::vector<Json> batches_;
    std::vector<Json> decide_requests_;
    std::size_t requests_ = 0;
};

}  // namespace vantu::fakes
