#include "agent/interrupts.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "ui/esc_key_watch.hpp"

namespace vantu::agent {

// ---- InterruptHandler ----------------------------------------------------------

void InterruptHandler::handle(int) {
    // Only async-signal-safe work here: the flag and the self-pipe.
    common::request_interrupt();
}

void InterruptHandler::enter() {
    // The self-pipe must exist before the handler can run.
    (void)common::interrupt_fd();
    struct sigaction action {};
    action.sa_handler = &InterruptHandler::handle;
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
    std::mutex lock;  // guards esc_pressed
    bool esc_pressed = false;
    std::mutex finished_lock;
    std::condition_variable finished_cv;
    bool thread_active = false;  // a watching thread exists and has not ended
};

namespace {

void listen_loop(std::shared_ptr<EscKeyListener::State> state, int fd) {
    if (ui::watch_for_esc(fd, [&] { return state->running.load(); })) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->esc_pressed = true;
    }
    std::lock_guard<std::mutex> guard(state->finished_lock);
    state->thread_active = false;
    state->finished_cv.notify_all();
}

}  // namespace

EscKeyListener::EscKeyListener(int input_fd) : state_(std::make_shared<State>()), input_fd_(input_fd) {}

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
