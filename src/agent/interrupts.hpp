#pragma once
// Ending the current turn at the user's request: a Ctrl+C guard around a reply
// or a tool call, and a watcher of the ESC key while a reply streams.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/interrupt.hpp"

namespace vantu::agent {

// While inside, SIGINT marks the user's interrupt; the work inside (requests,
// child processes, waits) notices it and throws common::UserInterrupt
// "User interrupted". Leaving puts the earlier SIGINT handler back. Not reentrant.
class InterruptHandler {
public:
    void enter();
    void leave();
    bool inside() const { return inside_; }

    // Runs `work` inside the guard. An interrupt that arrived too late for the
    // work to notice is raised once the guard is left.
    template <class Work>
    auto run(Work&& work) -> decltype(work()) {
        enter();
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                leave();
                common::check_interrupt("User interrupted");
            } else {
                auto result = work();
                leave();
                common::check_interrupt("User interrupted");
                return result;
            }
        } catch (...) {
            if (inside_) leave();
            throw;
        }
    }

    // Runs a tool's `work` inside the guard. An interrupt heard before the work
    // starts ends it unrun. One that came too late for the work to notice leaves
    // its outcome standing, as its effect may have landed: the interrupt is then
    // taken (cleared) and `heard_late` set, for the caller to keep the outcome
    // and end the turn after.
    template <class Work>
    auto run_to_end(Work&& work, bool& heard_late) -> decltype(work()) {
        heard_late = false;
        enter();
        try {
            common::check_interrupt("User interrupted");
            auto result = work();
            leave();
            if (common::interrupt_pending()) {
                heard_late = true;
                common::clear_interrupt();
            }
            return result;
        } catch (...) {
            if (inside_) leave();
            throw;
        }
    }

    static void handle(int signum);

private:
    struct sigaction original_handler_ {};
    bool inside_ = false;
};

// Watches standard input for ESC on a background thread while a reply streams
// (ui::watch_for_esc does the terminal's part) and keeps a press in a flag the
// streaming call polls. Nothing happens when standard input is no terminal.
class EscKeyListener {
public:
    // `input_fd` stands for standard input (tests hand in another terminal).
    explicit EscKeyListener(int input_fd = STDIN_FILENO);
    ~EscKeyListener();
    EscKeyListener(const EscKeyListener&) = delete;
    EscKeyListener& operator=(const EscKeyListener&) = delete;

    void start();
    // Waits at most 0.5 s for the watching thread.
    void stop();
    // True once per ESC read since the flag was last cleared.
    bool check_and_reset();

    bool running() const;
    bool esc_pressed() const;
    struct State;

private:
    std::shared_ptr<State> state_;
    const int input_fd_;
};

}  // namespace vantu::agent
