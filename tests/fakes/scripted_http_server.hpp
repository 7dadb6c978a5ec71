#pragma once
// A plain HTTP service on 127.0.0.1 for tests of outside services (the crawl
// service, Tavily, DuckDuckGo, the package index): every request is recorded, and a handler per
// method and path scripts the answer. An answer may stall until the test
// releases it or the server goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_model_server.hpp"
#include "fakes/loopback_server.hpp"

namespace vantu::fakes {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool stall = false;  // hold the request open without answering

    static ScriptedAnswer json(int status, const Json& body);
    static ScriptedAnswer html(int status, std::string body);
    static ScriptedAnswer stalled();
};

class ScriptedHttpServer {
public:
    using Handler = std::function<ScriptedAnswer(const RecordedRequest& request)>;

    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::string origin() const;  // http://127.0.0.1:<port>
    // Answers POST requests to `path`; unknown paths get 404.
    void on_post(const std::string& path, Handler handler);
    // The same answer every time.
    void answer_post(const std::string& path, ScriptedAnswer answer);
    // The same for GET requests.
    void on_get(const std::string& path, Handler handler);
    void answer_get(const std::string& path, ScriptedAnswer answer);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Ends every stall.
    void release();

private:
    void on(const std::string& method, const std::string& path, Handler handler);

    LoopbackServer http_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
};

}  // namespace vantu::fakes
