/*
 * Plays the browser end of the DevTools protocol for tests, with real sockets and blocking
 * threads. One thread accepts connections and starts a further thread for each, which serves
 * either a single HTTP request or, after an upgrade, a WebSocket command loop. The test changes
 * the script and the target list and reads the recorded commands while those threads run, so this
 * state, the descriptors and the thread list are shared under `mutex_`; the counters and flags are
 * atomics. Shutting a socket down is what gets a thread out of a blocking call.
 */
#include "fakes/fake_devtools.hpp"

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fakes/loopback_server.hpp"

namespace vantu::fakes {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

FakeDevTools::FakeDevTools() {
    listen_fd_ = bind_loopback_socket(port_);
    ::listen(listen_fd_, 16);
    // Started in the body because `acceptor_` is declared before the mutex and the lists its loop
    // uses; here they are all built.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDevTools::~FakeDevTools() {
    // Set before the shutdown: the failing accept must already see it, or the loop would go round
    // again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    // Once the acceptor is gone, no connection can be added behind the back of drop_connections().
    acceptor_.join();
    ::close(listen_fd_);
    drop_connections();
    std::vector<std::thread> threads;
    {
        // The threads are moved out under the lock and joined without it, since serve() needs the
        // same mutex to finish.
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
}

std::string FakeDevTools::page_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/FAKE"; }

void FakeDevTools::set_script(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void FakeDevTools::set_targets_body(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_body_ = std::move(body);
}

void FakeDevTools::drop_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown acts on the socket itself, so it also ends reads on the duplicate held by Asio. The
    // descriptor stays open, as closing it is left to serve().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<Json> FakeDevTools::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::string FakeDevTools::reply(const Json& command, const Json& result) {
    // `command` must have an `id`: operator[] on a const Json cannot add a missing key.
    return Json{{"id", command["id"]}, {"result", result}}.dump();
}

void FakeDevTools::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // Held over both steps, so that the descriptor is listed before its thread can try to
        // remove it. Finished threads stay in `connections_` until the destructor joins them.
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeDevTools::serve(int fd) {
    // Asio owns a copy; `fd` stays listed (for drop_connections) until closed below.
    serve_socket(::dup(fd));
    // Delisting and closing share one lock, so drop_connections() can never hit a descriptor
    // number that the system has meanwhile given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

void FakeDevTools::serve_socket(int fd) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), fd);
    try {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        if (websocket::is_upgrade(request)) {
            if (request.count(http::field::origin) > 0) saw_origin_ = true;
            websocket::stream<tcp::socket> ws(std::move(socket));
            // http::read has already consumed the handshake, so the parsed request is passed on
            // instead of being read again.
            ws.accept(request);
            ++websocket_connections_;
            // Left by exception only: a closed connection makes the read throw, and a message that
            // is no JSON makes the parse throw.
            for (;;) {
                beast::flat_buffer in;
                ws.read(in);
                const Json command = Json::parse(beast::buffers_to_string(in.data()));
                Script script;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Recorded before the answer goes out, so a client that has its reply finds
                    // the command in commands(). The script is copied here and runs without the
                    // lock, so it may call back into this object.
                    commands_.push_back(command);
                    script = script_;
                }
                const std::vector<std::string> out =
                    script ? script(command) : std::vector<std::string>{reply(command, Json::object())};
                ws.text(true);
                for (const std::string& message : out) ws.write(net::buffer(message));
            }
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        const std::string target = std::string(request.target());
        if (target == "/json/version") {
            response.body() = R"({"Browser": "FakeChrome/1.0", "Protocol-Version": "1.3"})";
        } else if (target == "/json" || target == "/json/list") {
            ++target_list_requests_;
            std::lock_guard<std::mutex> lock(mutex_);
            response.body() = !targets_body_.empty() ? targets_body_
                                                     : Json::array({{{"id", "FAKE"},
                                                                     {"type", "page"},
                                                                     {"url", "about:blank"},
                                                                     {"webSocketDebuggerUrl", page_url()}}})
                                                           .dump();
        } else {
            response.result(http::status::not_found);
        }
        response.keep_alive(false);
        // Takes Content-Length from the body, so it has to follow the last change to it.
        response.prepare_payload();
        http::write(socket, response);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
        // The client went away, or the test ended the connection.
    }
}

}  // namespace vantu::fakes
