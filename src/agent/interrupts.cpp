#include "agent/interrupts.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "ui/key_decoder.hpp"

namespace vantu::agent {

// ---- InterruptHandler ----------------------------------------------------------

void InterruptHandler::_handle(int) {
    // Only async-signal-safe work here: the flag and the self-pipe.
    common::request_interrupt();
}

void InterruptHandler::enter() {
    // The self-pipe must exist before the handler can run.
    (void)common::interrupt_fd();
    struct sigaction action {};
    action.sa_handler = &InterruptHandler::_handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &original_handler_);
    inside_ = true;
}

void InterruptHandler::leave() {
    ::sigaction(SIGINT, &original_handler_, nullptr);
    inside_ = false;
}

// ---- EscKeyListener --------------------------------------------------------------

// Shared with the watching thread, which may outlive the listener by up to a
// tenth of a second after a stop that timed out.
struct EscKeyListener::State {
    std::atomic<bool> running{false};
    std::mutex lock;                 // guards esc_pressed
    bool esc_pressed = false;
    std::mutex finished_lock;
    std::condition_variable finished_cv;
    bool thread_active = false;      // a watching thread exists and has not ended
};

namespace {

constexpr char kEsc = 27;

// Appends what the terminal has ready (a read returns after at most 0.1 s in the
// listener's mode); false when the input has ended or failed.
bool read_available(int fd, std::string& pending) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Reads more while a terminal answer may still be arriving; false when nothing came.
bool read_more(int fd, std::string& pending, int wait_ms) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & POLLIN) && read_available(fd, pending);
}

// Whether `pending` holds an ESC the user pressed. Bytes before it are dropped,
// and so are terminal answers that arrive with their ESC (a late answer to the
// colour query, for one); any other ESC counts, arrow and function keys included.
bool esc_in(int fd, std::string& pending) {
    for (;;) {
        const std::size_t at = pending.find(kEsc);
        if (at == std::string::npos) {
            pending.clear();
            return false;
        }
        pending.erase(0, at);
        ui::TerminalAnswer answer = ui::scan_terminal_answer(pending);
        // The rest of an answer follows its ESC closely; a lone ESC waits briefly for it.
        while (answer.scan == ui::AnswerScan::partial && read_more(fd, pending, pending.size() == 1 ? 30 : 500))
            answer = ui::scan_terminal_answer(pending);
        if (answer.scan == ui::AnswerScan::complete) {
            pending.erase(0, answer.length);
            continue;
        }
        // An OSC or DCS string cut short is an answer all the same.
        if (answer.scan == ui::AnswerScan::partial && pending.size() > 2 && (pending[1] == ']' || pending[1] == 'P')) {
            pending.clear();
            return false;
        }
        return true;
    }
}

void listen_loop(std::shared_ptr<EscKeyListener::State> state, int fd) {
    termios saved {};
    bool switched = false;
    if (fd >= 0 && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 1;
        switched = ::tcsetattr(fd, TCSANOW, &raw) == 0;
        std::string pending;
        while (switched && state->running.load()) {
            pollfd pfd{fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, 100);
            if (ready < 0) break;
            if (ready == 0 || !(pfd.revents & POLLIN)) {
                if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
                continue;
            }
            if (!read_available(fd, pending)) break;
            if (esc_in(fd, pending)) {
                std::lock_guard<std::mutex> guard(state->lock);
                state->esc_pressed = true;
                break;
            }
        }
        if (switched) ::tcsetattr(fd, TCSADRAIN, &saved);
    }
    std::lock_guard<std::mutex> guard(state->finished_lock);
    state->thread_active = false;
    state->finished_cv.notify_all();
}

}  // namespace

EscKeyListener::EscKeyListener() : state_(std::make_shared<State>()), input_fd_(STDIN_FILENO) {}

EscKeyListener::~EscKeyListener() { stop(); }

void EscKeyListener::start() {
    if (state_->running.load()) return;
    {
        // A thread of an earlier start that has not noticed its stop yet must
        // restore the terminal before a new one saves its modes.
        std::unique_lock<std::mutex> guard(state_->finished_lock);
        state_->finished_cv.wait_for(guard, std::chrono::milliseconds(500), [&] { return !state_->thread_active; });
        if (state_->thread_active) return;
        state_->thread_active = true;
    }
    state_->running.store(true);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->esc_pressed = false;
    }
    std::thread(listen_loop, state_, input_fd_).detach();
}

void EscKeyListener::stop() {
    state_->running.store(false);
    std::unique_lock<std::mutex> guard(state_->finished_lock);
    state_->finished_cv.wait_for(guard, std::chrono::milliseconds(500), [&] { return !state_->thread_active; });
}

bool EscKeyListener::check_and_reset() {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->esc_pressed) return false;
    state_->esc_pressed = false;
    return true;
}

bool EscKeyListener::running() const { return state_->running.load(); }

bool EscKeyListener::esc_pressed() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->esc_pressed;
}

}  // namespace vantu::agent
