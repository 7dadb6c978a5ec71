#pragma once
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vantu::fakes {

// Binds `server` to a free port on 127.0.0.1 and runs its accept loop on `thread`.
// Returns the port once the loop runs: a stop() that came earlier would be lost.
// Throws std::runtime_error naming `who` when no port can be bound.
int serve_on_loopback(httplib::Server& server, std::thread& thread, const std::string& who);

}  // namespace vantu::fakes
