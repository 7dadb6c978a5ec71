// An ending signal kills the program with that signal whether or not the
// listener thread runs yet (before it, nothing needs putting back).
#include "cli/exit_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace vantu::cli {
namespace {

// The wait status of a child that installs the handling, maybe starts the
// listener, then gets `signal_number`; it exits 0 should the signal not end it.
int status_after(int signal_number, bool listener) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        install_exit_signal_handling();
        if (listener) start_exit_signal_listener();
        ::raise(signal_number);
        // The listener ends the program from its own thread: wait for it there.
        for (int i = 0; i < 3000; ++i) ::usleep(10000);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(ExitSignals, EndTheProgramWithTheSignalBeforeAndAfterTheListenerStarts) {
    for (const bool listener : {false, true}) {
        for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (listener ? ", listener running" : ", no listener"));
            const int status = status_after(signal_number, listener);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), signal_number);
            EXPECT_FALSE(WCOREDUMP(status)) << "SIGQUIT leaves no core file";
        }
    }
}

}  // namespace
}  // namespace vantu::cli
