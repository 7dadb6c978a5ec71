#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace vantu::fakes {

int serve_on_loopback(httplib::Server& server, std::thread& thread, const std::string& who) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(who + ": cannot bind 127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    return port;
}

}  // namespace vantu::fakes
