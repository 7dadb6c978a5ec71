#pragma once
// The DevTools protocol over a WebSocket (a browser the user started with
// --remote-debugging-port). Boost.Beast stays inside this component's source.
#include <memory>
#include <optional>
#include <string>

#include "common/devtools_client.hpp"

namespace vantu::common {

class WebSocketTransport : public DevToolsTransport {
public:
    // Connects to `url` ("ws://host:port/path"), trying every address the host
    // resolves to, handshake included, within `timeout_seconds`. Sends no Origin
    // header (Chromium refuses a handshake that has one). Throws DevToolsError.
    WebSocketTransport(const std::string& url, double timeout_seconds);
    ~WebSocketTransport() override;
    void send(const std::string& message) override;
    std::optional<std::string> receive() override;
    void close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Host, port and path of a ws:// address; nothing when it is not one.
struct WebSocketAddress {
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string path;
};
std::optional<WebSocketAddress> parse_websocket_url(const std::string& url);

}  // namespace vantu::common
