/*
 * Runs an HTTP server on a free loopback port with its accept loop on a separate thread, and finds
 * loopback ports for callers that need no server. start() binds before it launches the thread, so
 * port() and origin() hold the real port once it returns.
 */
#include "fakes/loopback_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vantu::fakes {

LoopbackServer::LoopbackServer(std::string who) : who_(std::move(who)), server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error(who_ + ": cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

void LoopbackServer::stop() {
    // Covers both a server that was never started and one already stopped, so the destructor can
    // call this after an explicit stop().
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

int bind_loopback_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose one; getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a socket to 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int free_loopback_port() {
    int port = 0;
    ::close(bind_loopback_socket(port));
    return port;
}

}  // namespace vantu::fakes
