#pragma once
// A fake DevTools endpoint on 127.0.0.1: /json/version, /json (one page target by
// default) and that target's WebSocket, answering each command as the test's
// script says. It records the commands, the target-list requests, the WebSocket
// connections and whether a handshake carried an Origin header.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace vantu::fakes {

class FakeDevTools {
public:
    // The raw messages sent back for one command; none leaves it unanswered.
    using Script = std::function<std::vector<std::string>(const Json& command)>;

    FakeDevTools();
    ~FakeDevTools();
    FakeDevTools(const FakeDevTools&) = delete;
    FakeDevTools& operator=(const FakeDevTools&) = delete;

    int port() const { return port_; }
    // The default page target's WebSocket address.
    std::string page_url() const;
    // Answers every command with {"id", "result": {}} unless set.
    void set_script(Script script);
    // The body of /json in place of the one page target.
    void set_targets_body(std::string body);
    // Ends the open WebSocket connections, as a closed tab does.
    void drop_connections();

    std::vector<Json> commands() const;
    int target_list_requests() const { return target_list_requests_; }
    int websocket_connections() const { return websocket_connections_; }
    bool saw_origin_header() const { return saw_origin_; }

    // A reply to `command` with the given result.
    static std::string reply(const Json& command, const Json& result);

private:
    void accept_loop();
    void serve(int fd);
    void serve_socket(int fd);

    int port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> open_fds_;
    std::vector<Json> commands_;
    Script script_;
    std::string targets_body_;
    std::atomic<int> target_list_requests_{0};
    std::atomic<int> websocket_connections_{0};
    std::atomic<bool> saw_origin_{false};
};

}  // namespace vantu::fakes
