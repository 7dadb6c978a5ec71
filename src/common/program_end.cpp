#include "common/program_end.hpp"

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/interrupt.hpp"

namespace vantu::common {

namespace {

struct ProgramEnd {
    std::mutex mutex;
    std::vector<std::function<void()>> work;
    bool done = false;
};

// Never destroyed: the exit-signal thread may run the work while main returns.
ProgramEnd& program_end() {
    static auto* state = new ProgramEnd();
    return *state;
}

}  // namespace

void at_program_end(std::function<void()> work) {
    ProgramEnd& state = program_end();
    std::lock_guard lock(state.mutex);
    state.work.push_back(std::move(work));
}

void run_program_end_work() {
    ProgramEnd& state = program_end();
    std::lock_guard lock(state.mutex);
    if (state.done) return;
    state.done = true;
    for (auto it = state.work.rbegin(); it != state.work.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            // The process is ending; what one piece could not undo must not stop the others.
        }
    }
}

void stop_if_exiting() {
    const int signal_number = exit_signal();
    if (signal_number == 0) return;
    // The end work waits at most a few graces of seconds; far more means it is stuck.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    die_of_signal(signal_number);
}

void die_of_signal(int signal_number) {
    if (signal_number == SIGQUIT) {
        const struct rlimit no_core { 0, 0 };
        ::setrlimit(RLIMIT_CORE, &no_core);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // To this thread, where it is unblocked: delivered before raise returns.
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace vantu::common
