// An ending signal kills the program with that signal whether or not the
// listener thread runs yet (before it, nothing needs putting back).
#include "cli/exit_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "common/interrupt.hpp"
#include "common/program_end.hpp"
#include "fakes/temp_folders.hpp"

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

// A child whose main thread gets `signal_number` and then goes on to its normal
// end (the end work, then exit 0), as vantu's main does when the conversation
// returns. Everything the end work and main did is written to `record`.
int status_after_normal_end(int signal_number, const std::filesystem::path& record) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        common::install_signal_handlers();
        install_exit_signal_handling();
        start_exit_signal_listener();
        common::at_program_end([record] { std::ofstream(record, std::ios::app) << "end work\n"; });
        ::raise(signal_number);
        common::run_program_end_work();
        common::stop_if_exiting();
        std::ofstream(record, std::ios::app) << "main went on\n";
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// However main and the signal's thread meet, the end work runs once and the
// status is the signal's: main never ends the program with a status of its own.
TEST(ExitSignals, MainsNormalEndWaitsForTheSignalToEndTheProgram) {
    fakes::TempDir dir("vantu-exit-signals");
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", run " + std::to_string(run));
            const std::filesystem::path record =
                dir.path() / ("record-" + std::to_string(run) + "-" + std::to_string(signal_number));
            const int status = status_after_normal_end(signal_number, record);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), signal_number);
            std::ifstream in(record);
            const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(written, "end work\n");
        }
    }
}

}  // namespace
}  // namespace vantu::cli
