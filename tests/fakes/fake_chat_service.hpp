#pragma once
// A fake chat-completions service on 127.0.0.1 answering whole (non-streamed)
// replies computed by a responder function from each request's body. It serves
// many connections at once (room for `threads` in flight), counts the requests in
// flight and lets a responder hold a request until the test or other requests
// say so, so concurrency is proven by waiting, never by sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

#include "fakes/loopback_server.hpp"

namespace httplib {
class Server;
}

namespace vantu::fakes {

class FakeChatService {
public:
    struct Answer {
        int status = 200;
        Json body;
    };
    using Responder = std::function<Answer(const Json& request)>;

    explicit FakeChatService(Responder responder = nullptr, int threads = 32);
    ~FakeChatService();
    FakeChatService(const FakeChatService&) = delete;
    FakeChatService& operator=(const FakeChatService&) = delete;

    std::string origin() const;    // http://127.0.0.1:<port>
    std::string base_url() const;  // origin + "/v1"
    void set_responder(Responder responder);

    std::vector<Json> requests() const;
    std::size_t request_count() const;
    std::size_t in_flight() const;
    std::size_t most_in_flight() const;
    // Waits until `count` requests have been in flight at once (a reached count
    // stays reached, so every waiter sees it); false at the limit.
    bool wait_for_in_flight(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // A gate a responder can wait on until the test opens it.
    void hold_until_opened();
    void open_gate();
    void close_gate();

    // A whole chat.completion reply with a text or tool calls.
    static Json completion(const Json& content, const Json& tool_calls = nullptr);
    // One entry of a reply's tool_calls, its arguments as JSON text.
    static Json tool_call(const std::string& id, const std::string& name, const std::string& arguments);

private:
    LoopbackServer http_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Responder responder_;
    std::vector<Json> requests_;
    std::size_t in_flight_ = 0;
    std::size_t most_in_flight_ = 0;
    bool gate_open_ = false;
};

}  // namespace vantu::fakes
