#pragma once
// A fake of the maker's backend on 127.0.0.1 for tests: the sign-in, token
// refresh, key, conversation, device and memory routes, answering like a small
// real service from in-memory state. A test can script answers per route
// (status, body, delay, a dropped connection) ahead of that behaviour, and
// reads back every request as it arrived.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"
#include "fakes/loopback_server.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace vantu::fakes {

// One scripted answer.
struct BackendAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    double delay = 0;   // seconds to wait before answering
    bool drop = false;  // announce a body, then close the connection without it

    static BackendAnswer json(int status, const Json& body);
    static BackendAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static BackendAnswer empty(int status);
    static BackendAnswer dropped();
    BackendAnswer& after(double seconds);
};

// A stored memory topic of the fake memory service.
struct FakeMemory {
    std::string scope;
    std::string topic;
    std::string content;
    std::optional<std::string> project_id;
    std::string updated_at;
};

class FakeBackend {
public:
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    int port() const { return http_.port(); }
    std::string origin() const;  // http://127.0.0.1:<port>: the base address

    // Answers for requests of `method` whose path (without the query) equals
    // `path`, or starts with it when it ends in "*"; used in order, one each,
    // before the built-in behaviour.
    void script(const std::string& method, const std::string& path, BackendAnswer answer);
    std::size_t scripted_left() const;

    std::vector<RecordedRequest> requests() const;
    // Those of `method` whose path equals `path` (or starts with it when it ends in "*").
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // ---- sign-in: POST /auth/cli/start, GET /auth/cli/poll/<id>, GET /signin/<id> ----
    // Polls of a session answer {"status": "pending"} until it is approved; then
    // {"status": "complete"} with the completion's members. An unknown session: 404.
    // Opening the page (GET /signin/<id>) approves with default_completion().
    void approve(const std::string& session_id, const Json& completion);
    void set_default_completion(const Json& completion);
    Json default_completion() const;
    std::vector<std::string> sessions() const;  // handles handed out, in order

    // ---- POST /auth/refresh: answers a rotated pair "access-N"/"refresh-N" ----
    // Any bearer opens /api/v1 and any refresh token is exchanged, until
    // enforce_tokens makes `access`/`refresh` the one valid pair: then only that
    // access token opens /api/v1 (401 otherwise), a refresh with that refresh
    // token rotates the pair, and a retired refresh token used again revokes
    // the sign-in as a rotating service does: every later request and refresh
    // is refused.
    void enforce_tokens(const std::string& access, const std::string& refresh);
    bool revoked() const;
    // Requests of `method` to `path` (as for script) are answered only once
    // `ready` holds over the requests recorded so far, or after 10 s; so a test
    // can make requests meet without timing them.
    void hold(const std::string& method, const std::string& path,
              std::function<bool(const std::vector<RecordedRequest>&)> ready);
    // ---- POST /api/v1/keys: 201 {"key": "vk-N"} ----
    // ---- conversations: POST creates "conv-N" (201), messages 201, PATCH 200 ----
    // ---- POST /api/v1/devices/heartbeat: 200 ----

    // ---- memory: /api/v1/memory ----
    void put_memory(const FakeMemory& memory);
    std::vector<FakeMemory> memories() const;

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    BackendAnswer built_in(const RecordedRequest& request);
    BackendAnswer memory_route(const RecordedRequest& request, const std::string& rest);
    void answer(const BackendAnswer& answer, httplib::Response& res);

    LoopbackServer http_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::tuple<std::string, std::string, BackendAnswer>> scripted_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::optional<Json>> sign_ins_;  // session -> completion once approved
    std::vector<std::string> session_order_;
    Json default_completion_;
    int counter_ = 0;
    std::vector<FakeMemory> memories_;
    struct Tokens {
        std::string access;
        std::string refresh;
        std::vector<std::string> retired;
        bool revoked = false;
    };
    std::optional<Tokens> tokens_;
    std::vector<std::tuple<std::string, std::string, std::function<bool(const std::vector<RecordedRequest>&)>>> holds_;
};

}  // namespace vantu::fakes
