#include "cli/exit_signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/program_end.hpp"
#include "ui/terminal.hpp"

namespace vantu::cli {

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_listening{false};

// Only flags and the self-pipe here: the work needs locks, files and waits, so a
// thread does it. Before that thread runs there is nothing to put back or end: die
// at once. Noting the signal first stops the conversation where it stands (as
// Ctrl+C does) and keeps it from starting anything new while the thread works.
void on_exit_signal(int signal_number) {
    if (!g_listening.load()) common::die_of_signal(signal_number);
    const int saved_errno = errno;
    common::note_exit_signal(signal_number);
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

void end_the_program() {
    unsigned char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) != 1) {
        if (errno != EINTR) return;
    }
    ui::restore_terminal_modes();
    common::run_program_end_work();
    common::end_process_groups(common::tracked_groups(), kExitGraceSeconds, common::system_clock());
    // A listener thread may have switched modes again meanwhile.
    ui::restore_terminal_modes();
    common::die_of_signal(common::exit_signal() != 0 ? common::exit_signal() : byte);
}

}  // namespace

void start_exit_signal_listener() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_signal_pipe[0] < 0) return;
        std::thread(end_the_program).detach();
        g_listening.store(true);
    });
}

void install_exit_signal_handling() {
    static std::once_flag once;
    std::call_once(once, [] {
        ui::remember_terminal_modes();
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        struct sigaction action {};
        action.sa_handler = on_exit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal_number : kExitSignals) ::sigaction(signal_number, &action, nullptr);
    });
}

}  // namespace vantu::cli
