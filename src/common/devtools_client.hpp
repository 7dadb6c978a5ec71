#pragma once
// A client of the Chrome DevTools protocol: numbered commands and their replies
// (matched by id and session), events handed to waiters and listeners, error
// replies thrown as errors, time-outs, and the user's interrupt ending waits on
// the conversation's thread. The wire is a transport: the pipe of a browser we
// started (`--remote-debugging-pipe`) or a WebSocket to one the user runs.
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace vantu::common {

// An error reply of the browser, or a failure of the connection; what() is the text.
class DevToolsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The browser answered the command with an error reply.
class DevToolsReplyError : public DevToolsError {
public:
    using DevToolsError::DevToolsError;
};
class DevToolsTimeout : public DevToolsError {
public:
    using DevToolsError::DevToolsError;
};
// The connection ended (the browser exited or closed its end).
class DevToolsClosed : public DevToolsError {
public:
    using DevToolsError::DevToolsError;
};

// Carries whole protocol messages (JSON texts) both ways.
class DevToolsTransport {
public:
    virtual ~DevToolsTransport() = default;
    // Throws DevToolsClosed when the other end is gone.
    virtual void send(const std::string& message) = 0;
    // Blocks until a whole message arrives; nothing once the connection ended or
    // close() was called.
    virtual std::optional<std::string> receive() = 0;
    // Ends the connection; a receive() blocked in another thread returns. Thread-safe.
    virtual void close() = 0;
};

// The browser's `--remote-debugging-pipe`: messages ended by a NUL byte; we write
// to the browser's descriptor 3 and read its descriptor 4. Owns both descriptors.
class PipeTransport : public DevToolsTransport {
public:
    PipeTransport(int write_fd, int read_fd);
    ~PipeTransport() override;
    void send(const std::string& message) override;
    std::optional<std::string> receive() override;
    void close() override;

private:
    int write_fd_;
    int read_fd_;
    int wake_[2] = {-1, -1};
    std::string buffer_;
    std::size_t scanned_ = 0;
    std::mutex write_mutex_;
};

struct DevToolsEvent {
    std::string method;
    std::string session_id;               // empty for the browser's own events
    std::shared_ptr<const Json> params_;  // never empty
    const Json& params() const { return *params_; }
};

class DevToolsClient {
public:
    // Starts the thread that reads the transport. Command ids count up from
    // `first_id`, so a caller that reconnects can keep them from repeating.
    explicit DevToolsClient(std::unique_ptr<DevToolsTransport> transport, long long first_id = 1);
    // Closes the transport and waits for the reader.
    ~DevToolsClient();
    DevToolsClient(const DevToolsClient&) = delete;
    DevToolsClient& operator=(const DevToolsClient&) = delete;

    // Sends `method` (to `session_id`'s target when given; `params` left out when
    // empty) and waits up to `timeout_seconds` for its reply; answers the reply's
    // `result`, an empty record when it has none. A message that is not JSON fails
    // the commands waiting then (DevToolsError). Throws
    // DevToolsError with the error reply's message, DevToolsTimeout, DevToolsClosed,
    // and UserInterrupt when the user interrupts a wait on the conversation's thread.
    Json call(const std::string& method, const Json& params, const std::string& session_id = {},
              double timeout_seconds = 30.0);

    // Sends `method` without waiting: its reply is dropped when it comes. What a
    // listener may do on the reader thread, where it must not wait. Throws
    // DevToolsClosed when the connection has ended.
    void send_only(const std::string& method, const Json& params, const std::string& session_id = {});

    // An event waiter: made before the command that causes the event, so the
    // event cannot slip by in between. Keeps the first matching event.
    using EventMatch = std::function<bool(const DevToolsEvent&)>;
    class Waiter;
    std::shared_ptr<Waiter> expect_event(EventMatch match);
    // Waits for the waiter's event (throws as call() does); the waiter is done then.
    DevToolsEvent wait(const std::shared_ptr<Waiter>& waiter, double timeout_seconds);
    // Answers the event when it has come, without waiting.
    std::optional<DevToolsEvent> poll(const std::shared_ptr<Waiter>& waiter);
    void cancel(const std::shared_ptr<Waiter>& waiter);

    // Waits until `ready` answers true; it is asked again after every message that
    // arrives, so it suits state that listeners keep. Throws as call() does, the
    // time-out's text naming `what`.
    void wait_for(const std::function<bool()>& ready, double timeout_seconds, const std::string& what);

    // Called on the reader thread for every event, in order of arrival. A listener
    // must not wait on this client (the reader would wait for itself).
    using Listener = std::function<void(const DevToolsEvent&)>;
    int add_listener(Listener listener);
    void remove_listener(int id);

    // Whether the connection has ended.
    bool closed() const;
    // The id the next command will take.
    long long next_id() const;

private:
    struct Reply {
        std::string session_id;
        bool done = false;
        std::string failure;  // set when the reply cannot be read
        std::shared_ptr<Json> message;
    };

    void read_loop();
    void dispatch(const std::string& text);
    // Waits on the condition until `ready` holds, the deadline passes, the
    // connection ends or the user interrupts; false at the deadline.
    bool wait_until(std::unique_lock<std::mutex>& lock, double timeout_seconds, const std::function<bool()>& ready);

    std::unique_ptr<DevToolsTransport> transport_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long long next_id_ = 1;
    std::map<long long, Reply> replies_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    std::mutex listeners_mutex_;
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;
    bool closed_ = false;
    std::thread reader_;
};

}  // namespace vantu::common
