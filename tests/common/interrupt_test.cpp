/*
 * Checks how an interrupt travels from a signal to the code that waits. SIGINT or
 * request_interrupt() leaves it pending, check_interrupt() and interruptible_sleep() turn it into
 * a UserInterrupt on the owning thread, and clear_interrupt() drops it. This state belongs to the
 * whole process, so the fixture starts and ends its tests with nothing pending. A noted exit
 * signal outlasts clearing, which is why that case runs in a child process.
 */
#include "common/interrupt.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

static_assert(!std::is_base_of_v<std::exception, UserInterrupt>,
              "a catch of std::exception must not swallow the user's interrupt");

// A zero timeout makes poll() report the present state instead of blocking. The POLLIN test
// matters because poll() also returns 1 for an error or hang-up alone.
bool fd_readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers come first: under SIGINT's default action a raise() would end the test
        // process.
        install_signal_handlers();
        clear_interrupt();
    }
    void TearDown() override { clear_interrupt(); }
};

TEST_F(InterruptTest, SigintSetsTheFlagAndWakesThePipe) {
    EXPECT_FALSE(interrupt_pending());
    EXPECT_FALSE(fd_readable(interrupt_fd()));
    ::raise(SIGINT);  // the process survives: the handler only records it
    ::raise(SIGINT);
    // raise() returns only after the handler has run, so the flag and the pipe can be read without
    // waiting.
    EXPECT_TRUE(interrupt_pending());
    EXPECT_TRUE(fd_readable(interrupt_fd()));
    clear_interrupt();
    EXPECT_FALSE(interrupt_pending());
    EXPECT_FALSE(fd_readable(interrupt_fd()));  // every wake-up byte is drained
}

TEST_F(InterruptTest, CheckThrowsOnceWithItsMessage) {
    check_interrupt();  // nothing pending: no throw
    request_interrupt();
    try {
        check_interrupt("Stopped by user");
        FAIL() << "expected UserInterrupt";
    } catch (const std::exception&) {
        FAIL() << "UserInterrupt must not be a std::exception";
    } catch (const UserInterrupt& interrupt) {
        EXPECT_EQ(interrupt.message, "Stopped by user");
    }
    EXPECT_FALSE(interrupt_pending());
    check_interrupt();
    EXPECT_EQ(UserInterrupt{}.message, "User interrupted");
}

TEST_F(InterruptTest, SleepEndsEarlyWhenASignalArrivesFromAnotherThread) {
    std::thread sender([] { ::kill(::getpid(), SIGINT); });
    const auto start = std::chrono::steady_clock::now();
    // The signal may land before the sleep begins; the sleep must throw then too. EXPECT_THROW,
    // unlike ASSERT_THROW, goes on to join() after a failure, and destroying an unjoined thread
    // would end the process.
    EXPECT_THROW(interruptible_sleep(60), UserInterrupt);
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(interrupt_pending());
}

TEST_F(InterruptTest, SleepRunsItsCourseWithoutAnInterrupt) {
    const auto start = std::chrono::steady_clock::now();
    interruptible_sleep(0.02);
    interruptible_sleep(0);
    interruptible_sleep(-1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(InterruptTest, BackgroundThreadsLeaveTheInterruptToTheConversationThread) {
    ASSERT_TRUE(on_interrupt_thread());
    request_interrupt();
    // Starts as true so that only a real answer from the background thread can turn it false.
    bool background_owner = true;
    std::thread background([&] {
        background_owner = on_interrupt_thread();
        interruptible_sleep(0.01);  // must neither throw nor take the interrupt
    });
    background.join();
    EXPECT_FALSE(background_owner);
    EXPECT_TRUE(interrupt_pending());
    EXPECT_THROW(check_interrupt(), UserInterrupt);
}

// An exit signal is noted for good, so it runs in a child of its own, which ends
// with status 0 when all went as it should.
[[noreturn]] void exit_signal_keeps_the_interrupt() {
    install_signal_handlers();
    bool ok = exit_signal() == 0;
    note_exit_signal(SIGHUP);
    note_exit_signal(SIGTERM);  // the first one counts
    ok = ok && exit_signal() == SIGHUP;
    // Two rounds show that neither the throw nor clear_interrupt() uses up the noted signal.
    for (int round = 0; round < 2; ++round) {
        try {
            check_interrupt();
            ok = false;
        } catch (const UserInterrupt&) {}
        clear_interrupt();  // taken for handled, as the turn loop does after Ctrl+C
        ok = ok && interrupt_pending() && fd_readable(interrupt_fd());
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        interruptible_sleep(60);
        ok = false;
    } catch (const UserInterrupt&) {}
    ok = ok && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
    // The exit status carries the result to the parent; _Exit skips atexit handlers and static
    // destructors.
    std::_Exit(ok ? 0 : 1);
}

TEST(ExitSignalNote, KeepsEveryLaterWaitInterrupted) {
    EXPECT_EXIT(exit_signal_keeps_the_interrupt(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalSetup, SigpipeIsIgnored) {
    install_signal_handlers();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], "x", 1), -1);  // EPIPE instead of death by SIGPIPE
    // errno is read before the next close(), which could change it.
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vantu::common
