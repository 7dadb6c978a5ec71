#include "common/interrupt.hpp"

#include <thread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/cancellation.hpp"

namespace vantu::common {

namespace {

std::atomic<bool> g_pending{false};
std::atomic<int> g_exit_signal{0};
// Both ends are read from the signal handler, so they live in lock-free atomics.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void create_self_pipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_read_fd.store(fds[0]);
            g_write_fd.store(fds[1]);
        }
    });
}

void wake_pipe() {
    const int fd = g_write_fd.load();
    if (fd < 0) return;
    const char byte = 1;
    // A full pipe already wakes every poller; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

void drain_pipe() {
    const int fd = g_read_fd.load();
    if (fd < 0) return;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {}
}

// Keeps "the pipe is readable" equal to "an interrupt is pending", also when a
// signal lands between the two steps.
void sync_pipe_with_flag() {
    drain_pipe();
    if (g_pending.load()) wake_pipe();
}

extern "C" void on_sigint(int) {
    const int saved_errno = errno;
    g_pending.store(true);
    wake_pipe();
    errno = saved_errno;
}

}  // namespace

namespace {
std::atomic<std::thread::id> g_interrupt_thread{};
}  // namespace

bool on_interrupt_thread() {
    const std::thread::id owner = g_interrupt_thread.load();
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

void install_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_interrupt_thread.store(std::this_thread::get_id());
        create_self_pipe();
        struct sigaction action {};
        action.sa_handler = on_sigint;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
    });
}

bool interrupt_pending() { return g_pending.load(); }

void clear_interrupt() {
    // The program is ending: nothing may take the interrupt for handled.
    if (g_exit_signal.load() != 0) return;
    g_pending.store(false);
    sync_pipe_with_flag();
}

void request_interrupt() {
    create_self_pipe();
    g_pending.store(true);
    wake_pipe();
}

void signal_interrupt() {
    const int saved_errno = errno;
    g_pending.store(true);
    wake_pipe();
    errno = saved_errno;
}

void note_exit_signal(int signal_number) {
    int none = 0;
    g_exit_signal.compare_exchange_strong(none, signal_number);
    signal_interrupt();
}

int exit_signal() { return g_exit_signal.load(); }

void check_interrupt(const std::string& message) {
    if (!g_pending.load()) return;
    clear_interrupt();
    throw UserInterrupt{message};
}

void check_own_interrupt() {
    if (g_pending.load() && on_interrupt_thread()) check_interrupt();
    check_cancellation();
}

int interrupt_fd() {
    create_self_pipe();
    return g_read_fd.load();
}

namespace {

// Off the interrupt thread only the thread's cancellation ends a sleep.
void sleep_unless_cancelled(std::chrono::steady_clock::time_point deadline) {
    const std::shared_ptr<Cancellation> cancellation = thread_cancellation();
    if (!cancellation || cancellation->fd() < 0) {
        std::this_thread::sleep_until(deadline);
        check_cancellation();
        return;
    }
    for (;;) {
        check_cancellation();
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd pfd{cancellation->fd(), POLLIN, 0};
        ::poll(&pfd, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
    }
}

// Sleeps up to `seconds` or until the user's interrupt is pending on the
// interrupt thread (elsewhere, until the thread's cancellation); whether it
// ended for the interrupt.
bool sleep_unless_interrupted(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    if (!on_interrupt_thread()) {
        sleep_unless_cancelled(deadline);
        return false;
    }
    const int fd = interrupt_fd();
    for (;;) {
        if (g_pending.load()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int timeout = left > 1000000 ? 1000000 : static_cast<int>(left);
        if (::poll(&pfd, 1, timeout) > 0 && !g_pending.load()) {
            // Readable without a pending interrupt: a clear raced with a signal.
            sync_pipe_with_flag();
        }
    }
}

}  // namespace

void interruptible_sleep(double seconds) {
    if (sleep_unless_interrupted(seconds)) check_interrupt();
}

void sleep_until_interrupted(double seconds) { sleep_unless_interrupted(seconds); }

bool wait_to_read(int fd) {
    const bool interruptible = on_interrupt_thread();
    const std::shared_ptr<Cancellation> cancellation = interruptible ? nullptr : thread_cancellation();
    pollfd fds[2] = {{fd, POLLIN, 0},
                     {interruptible  ? interrupt_fd()
                      : cancellation ? cancellation->fd()
                                     : -1,
                      POLLIN, 0}};
    for (;;) {
        if (interruptible) check_interrupt();
        check_cancellation();
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && fds[0].revents != 0) return true;
        // Readable without a pending interrupt: a clear raced with a signal.
        if (ready > 0 && !g_pending.load()) sync_pipe_with_flag();
    }
}

}  // namespace vantu::common
