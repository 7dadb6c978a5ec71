#include "common/devtools_websocket.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vantu::common {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A missing slash gives the path "/" and a missing port gives "80", but an empty host or a colon
// with no port after it yields nullopt.
std::optional<WebSocketAddress> parse_websocket_url(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    const std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    WebSocketAddress address;
    address.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::size_t port_colon;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        address.host = authority.substr(1, close - 1);
        // The search starts at the bracket because the address has colons of its own: in
        // "[::1]:9222" the bracket is at 4, the host is "::1" and the port colon is found at 5.
        port_colon = authority.find(':', close);
    } else {
        port_colon = authority.rfind(':');
        address.host = authority.substr(0, port_colon);
    }
    address.port = port_colon == std::string::npos ? "80" : authority.substr(port_colon + 1);
    if (address.host.empty() || address.port.empty()) return std::nullopt;
    return address;
}

struct WebSocketTransport::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::deque<std::string> inbox;
    // At most one read may be outstanding on the stream, so receive() starts another only when
    // this is false.
    bool reading = false;
    bool writing = false;
    // The front entry stays until its write completes, since the buffer given to async_write
    // refers to its text without copying it.
    std::deque<std::pair<std::string, std::shared_ptr<std::promise<void>>>> outbox;
    std::atomic<bool> ended{false};

    void start_read() {
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            if (ec) {
                ended = true;
                return;
            }
            inbox.push_back(beast::buffers_to_string(buffer.data()));
            // Without this the next message would be appended to the one just delivered.
            buffer.consume(buffer.size());
        });
    }

    void start_write() {
        if (writing || outbox.empty()) return;
        writing = true;
        ws.async_write(net::buffer(outbox.front().first), [this](beast::error_code ec, std::size_t) {
            writing = false;
            auto done = outbox.front().second;
            outbox.pop_front();
            if (ec) {
                ended = true;
                done->set_exception(std::make_exception_ptr(DevToolsClosed("WebSocket write failed: " + ec.message())));
            } else {
                done->set_value();
            }
            // Messages queued during this write found `writing` set and started nothing, so the
            // next one is started here.
            start_write();
        });
    }
};

WebSocketTransport::WebSocketTransport(const std::string& url, double timeout_seconds)
    : impl_(std::make_unique<Impl>()) {
    const auto address = parse_websocket_url(url);
    if (!address) throw DevToolsError("Not a WebSocket address: " + url);
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
    beast::error_code failure;
    try {
        tcp::resolver resolver(impl_->ioc);
        const auto endpoints = resolver.resolve(address->host, address->port);
        auto& stream = beast::get_lowest_layer(impl_->ws);
        stream.expires_after(limit);
        // Every resolved address in turn: "localhost" may give ::1 first.
        stream.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) { failure = ec; });
        impl_->ioc.run();
        // A run() that is out of work leaves the context stopped, and the next run would return at
        // once without this.
        impl_->ioc.restart();
        if (failure) throw beast::system_error(failure);
        stream.expires_after(limit);
        const std::string host =
            address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
        impl_->ws.async_handshake(host + ":" + address->port, address->path,
                                  [&](beast::error_code ec) { failure = ec; });
        impl_->ioc.run();
        impl_->ioc.restart();
        if (failure) throw beast::system_error(failure);
        stream.expires_never();
        impl_->ws.text(true);
    } catch (const std::exception& error) {
        throw DevToolsError(std::string("WebSocket connection failed: ") + error.what());
    }
}

WebSocketTransport::~WebSocketTransport() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

void WebSocketTransport::send(const std::string& message) {
    if (impl_->ended) throw DevToolsClosed("WebSocket connection closed");
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The reading thread runs every operation on the stream, writes included.
    net::post(impl_->ioc, [this, message, done] {
        impl_->outbox.emplace_back(message, done);
        impl_->start_write();
    });
    // close() may stop the context before the write runs, leaving the promise unset, so the flag
    // is checked every 50 ms.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (impl_->ended) throw DevToolsClosed("WebSocket connection closed");
    }
    future.get();
}

std::optional<std::string> WebSocketTransport::receive() {
    for (;;) {
        // Checked before the flag, so messages already read are still handed out after the
        // connection ends.
        if (!impl_->inbox.empty()) {
            std::string message = std::move(impl_->inbox.front());
            impl_->inbox.pop_front();
            return message;
        }
        if (impl_->ended) return std::nullopt;
        if (!impl_->reading) impl_->start_read();
        impl_->ioc.run_one();
        if (impl_->ioc.stopped()) {
            if (impl_->ended) return std::nullopt;
            impl_->ioc.restart();
        }
    }
}

void WebSocketTransport::close() {
    // Set before the stop, so a receive() woken by it finds the flag and returns nullopt.
    impl_->ended = true;
    impl_->ioc.stop();
}

}  // namespace vantu::common
