/*
 * Lets several threads share one DevTools connection. A command is registered under its id and
 * sent, then its caller sleeps on changed_ while a reader thread takes messages off the transport
 * and dispatches them to replies, listeners and waiters. mutex_ guards the replies, the waiters,
 * the next id and the closed flag; listeners have a mutex of their own. The waits share
 * wait_until(), which also notices a closed connection, the deadline and the user's interrupt.
 */
#include "common/devtools_client.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd_write.hpp"
#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"

namespace vantu::common {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait on the conversation's thread looks for the user's interrupt.
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

const char* kClosedText = "Browser closed: the DevTools connection ended";

// Writing to a pipe whose reader has gone raises SIGPIPE, which ends the process by default.
// Ignored, the write fails with an error instead, which send() reports as DevToolsClosed. The
// setting holds for the whole process and is made once, by the static's initialiser.
void ignore_sigpipe() {
    static const bool once = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
}

// Seconds are shown as whole milliseconds, the rest cut off: 2.5 becomes "Timeout 2500ms
// exceeded".
std::string time_out_text(const std::string& what, double seconds) {
    return "Timeout " + std::to_string(static_cast<long long>(seconds * 1000)) + "ms exceeded waiting for " + what;
}

// One command message; `params` left out when empty.
std::string command_text(long long id, const std::string& method, const Json& params, const std::string& session_id) {
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    if (!params.is_null() && !params.empty()) message["params"] = params;
    if (!session_id.empty()) message["sessionId"] = session_id;
    return message.dump();
}

}  // namespace

// ---- Pipe transport ----

PipeTransport::PipeTransport(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
    ignore_sigpipe();
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

PipeTransport::~PipeTransport() {
    for (int fd : {write_fd_, read_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void PipeTransport::send(const std::string& message) {
    // The lock keeps messages of two threads from mixing on the pipe. The NUL can mark the end
    // because JSON text escapes that character inside strings.
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::string framed = message;
    framed.push_back('\0');
    if (write_fully(write_fd_, framed) != 0) throw DevToolsClosed(kClosedText);
}

std::optional<std::string> PipeTransport::receive() {
    for (;;) {
        // buffer_ may hold part of a message or several. If it holds "ab", scanned_ becomes 2;
        // when "c", a NUL and "d" arrive, the search resumes at 2, finds the NUL at 3, returns
        // "abc" and keeps "d" for the next call.
        const std::size_t end = buffer_.find('\0', scanned_);
        if (end != std::string::npos) {
            std::string message = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            scanned_ = 0;
            return message;
        }
        scanned_ = buffer_.size();
        pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // Looked at before the browser's descriptor, so close() wins even when more data is ready
        // to read.
        if (fds[1].revents != 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return std::nullopt;
        }
    }
}

void PipeTransport::close() {
    // Only wakes receive(); the descriptors stay open until the destructor, since another thread
    // may still be polling them. The byte is never read, so later calls that reach the poll end
    // too.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

// ---- Client ----

class DevToolsClient::Waiter {
public:
    // Filled in by dispatch() on the reader thread and read by the waiting thread, both under
    // mutex_.
    explicit Waiter(EventMatch match) : match(std::move(match)) {}
    EventMatch match;
    std::optional<DevToolsEvent> event;
};

DevToolsClient::DevToolsClient(std::unique_ptr<DevToolsTransport> transport, long long first_id)
    : transport_(std::move(transport)), next_id_(first_id) {
    // Started in the body, when the members that read_loop() uses are already set up.
    reader_ = std::thread([this] { read_loop(); });
}

DevToolsClient::~DevToolsClient() {
    // The reader may be blocked in receive(), so the join would hang without this.
    transport_->close();
    if (reader_.joinable()) reader_.join();
}

long long DevToolsClient::next_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_id_;
}

bool DevToolsClient::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void DevToolsClient::read_loop() {
    while (std::optional<std::string> text = transport_->receive()) dispatch(*text);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex before the wake-up, so a waiting call sees it and throws DevToolsClosed
    // rather than sitting out its time-out.
    closed_ = true;
    changed_.notify_all();
}

// Runs on the reader thread. A message with an integer id is treated as a reply, one with only a
// method as an event, and other valid JSON is ignored.
void DevToolsClient::dispatch(const std::string& text) {
    auto message = std::make_shared<Json>(try_parse_json(text));
    if (message->is_discarded()) {
        // Which command it answers cannot be told: every waiting one fails.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, reply] : replies_) {
            if (reply.done) continue;
            reply.done = true;
            reply.failure = "DevTools sent a message that is not JSON: " + text.substr(0, 200);
        }
        changed_.notify_all();
        return;
    }
    if (!message->is_object()) return;
    const Json& m = *message;
    if (m.contains("id") && m["id"].is_number_integer()) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = replies_.find(m["id"].get<long long>());
        const std::string session =
            m.contains("sessionId") && m["sessionId"].is_string() ? m["sessionId"].get<std::string>() : "";
        // A reply finds no entry when its command timed out or went through send_only(); that
        // reply, or one from another session, is dropped.
        if (found != replies_.end() && found->second.session_id == session) {
            found->second.done = true;
            found->second.message = message;
            changed_.notify_all();
        }
        return;
    }
    if (!m.contains("method") || !m["method"].is_string()) return;
    DevToolsEvent event;
    event.method = m["method"].get<std::string>();
    if (m.contains("sessionId") && m["sessionId"].is_string()) event.session_id = m["sessionId"].get<std::string>();
    event.params_ = std::make_shared<const Json>(m.contains("params") ? m["params"] : Json::object());
    {
        // mutex_ is free here, so a listener can call send_only(). listeners_mutex_ is held, so a
        // listener must not add or remove listeners.
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        for (auto& [id, listener] : listeners_) listener(event);
    }
    // Taken after the listeners ran. A thread in wait_for() holds this mutex from its test of
    // ready until it sleeps, so the wake-up below cannot fall in between and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& waiter : waiters_) {
        // The match function runs with mutex_ held and must not call back into the client.
        if (!waiter->event && waiter->match(event)) waiter->event = event;
    }
    changed_.notify_all();  // also for wait_for(), whose state the listeners keep
}

// ready is called with mutex_ held, so it must not call this client. Listeners write their state
// without that mutex, so state they share with ready needs its own lock.
void DevToolsClient::wait_for(const std::function<bool()>& ready, double timeout_seconds, const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wait_until(lock, timeout_seconds, ready)) throw DevToolsTimeout(time_out_text(what, timeout_seconds));
}

// Needs mutex_ held through `lock`. The condition is tested before the closed flag and the
// deadline, so a reply that has already come still counts after the connection ended, and a
// time-out of zero or less still gets one test.
bool DevToolsClient::wait_until(std::unique_lock<std::mutex>& lock, double timeout_seconds,
                                const std::function<bool()>& ready) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    const bool interruptible = on_interrupt_thread();
    while (!ready()) {
        if (closed_) throw DevToolsClosed(kClosedText);
        if (interruptible) check_interrupt();
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // An interrupt does not signal changed_, so on the interrupt thread the sleep is cut into
        // slices of at most 50 ms. Other threads sleep up to the deadline.
        const auto until = interruptible ? std::min(deadline, now + kInterruptCheck) : deadline;
        changed_.wait_until(lock, until);
    }
    return true;
}

Json DevToolsClient::call(const std::string& method, const Json& params, const std::string& session_id,
                          double timeout_seconds) {
    long long id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw DevToolsClosed(kClosedText);
        id = next_id_++;
        // Registered before sending, because the reply can arrive before send() returns.
        replies_[id].session_id = session_id;
    }
    try {
        transport_->send(command_text(id, method, params, session_id));
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody will wait for this id now, so its entry would stay in the map for good.
        replies_.erase(id);
        throw;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    struct Forget {  // runs while `lock` still holds the mutex
        std::map<long long, Reply>& replies;
        long long id;
        ~Forget() { replies.erase(id); }
    } forget{replies_, id};

    // Map references survive inserts and erasures of other ids, so this one holds while other
    // threads send commands.
    const Reply& reply = replies_[id];
    if (!wait_until(lock, timeout_seconds, [&] { return reply.done; })) {
        throw DevToolsTimeout(time_out_text(method, timeout_seconds));
    }
    if (!reply.failure.empty()) throw DevToolsError(reply.failure);
    const Json& answer = *reply.message;
    // The text is the error's own message when that is a string, otherwise the whole error value
    // as JSON.
    if (answer.contains("error")) {
        const Json& error = answer["error"];
        std::string text = error.is_object() && error.contains("message") && error["message"].is_string()
                               ? error["message"].get<std::string>()
                               : dumps(error);
        throw DevToolsReplyError(text);
    }
    return answer.contains("result") ? answer["result"] : Json::object();
}

void DevToolsClient::send_only(const std::string& method, const Json& params, const std::string& session_id) {
    long long id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw DevToolsClosed(kClosedText);
        id = next_id_++;  // no reply is awaited under it, so its reply finds no taker
    }
    // Sent without mutex_, so the reader can go on dispatching while a write blocks.
    transport_->send(command_text(id, method, params, session_id));
}

std::shared_ptr<DevToolsClient::Waiter> DevToolsClient::expect_event(EventMatch match) {
    auto waiter = std::make_shared<Waiter>(std::move(match));
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(waiter);
    return waiter;
}

void DevToolsClient::cancel(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the matching only; the caller's pointer stays valid, and an event already caught can
    // still be read through poll().
    std::erase(waiters_, waiter);
}

std::optional<DevToolsEvent> DevToolsClient::poll(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands out a copy and leaves the waiter registered, so wait() or cancel() is still needed to
    // remove it.
    return waiter->event;
}

DevToolsEvent DevToolsClient::wait(const std::shared_ptr<Waiter>& waiter, double timeout_seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Takes the waiter off the list however wait() ends, by event, time-out, closed connection or
    // interrupt. It is destroyed before `lock`, so the list changes under the mutex.
    struct Forget {
        std::vector<std::shared_ptr<Waiter>>& waiters;
        const std::shared_ptr<Waiter>& waiter;
        ~Forget() { std::erase(waiters, waiter); }
    } forget{waiters_, waiter};
    if (!wait_until(lock, timeout_seconds, [&] { return waiter->event.has_value(); })) {
        throw DevToolsTimeout(time_out_text("an event", timeout_seconds));
    }
    return *waiter->event;
}

int DevToolsClient::add_listener(Listener listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    const int id = next_listener_++;
    // Ids count up and the map is sorted by them, so listeners run in the order they were added.
    listeners_[id] = std::move(listener);
    return id;
}

void DevToolsClient::remove_listener(int id) {
    // Waits for a dispatch that is running listeners, so once this returns the removed listener is
    // not called again.
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.erase(id);
}

}  // namespace vantu::common
