#pragma once
// The HTTP server every fake service runs on 127.0.0.1, and loopback ports for
// tests that need one without a server.
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vantu::fakes {

// One cpp-httplib server on a free port of 127.0.0.1, its accept loop on a
// thread of its own. Routes are added to server() before start().
class LoopbackServer {
public:
    // `who` names the fake in the error thrown when no port can be bound.
    explicit LoopbackServer(std::string who);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }
    // Binds and runs the accept loop; returns once it runs, since a stop() that
    // came earlier would be lost. Throws std::runtime_error naming `who`.
    void start();
    // Ends the accept loop and joins its thread; later calls do nothing. An owner
    // whose handlers wait on its own state wakes them first, then calls this.
    void stop();

    int port() const { return port_; }
    std::string origin() const;  // "http://127.0.0.1:<port>"

private:
    std::string who_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A close-on-exec TCP socket bound (not listening) to a free port of 127.0.0.1;
// the port in `port`. Connections to it are refused while it stays bound.
int bind_loopback_socket(int& port);
// A port of 127.0.0.1 that was free a moment ago.
int free_loopback_port();

}  // namespace vantu::fakes
