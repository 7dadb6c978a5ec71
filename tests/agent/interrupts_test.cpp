/*
 * Checks the two ways a user can break into a running agent: SIGINT through InterruptHandler, and
 * the ESC key through EscKeyListener. The signal tests install a marker handler first, so that
 * comparing addresses shows whether the guard put the earlier handler back. The ESC tests give the
 * listener the child side of a pseudo-terminal, type into the master side and poll for the effect,
 * because the listener works on a thread of its own. The last test puts a pipe where the terminal
 * would be.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "agent/interrupts.hpp"
#include "common/interrupt.hpp"

namespace vantu::agent {
namespace {

using common::UserInterrupt;

// Empty on purpose: its address is what the tests compare, and having it installed keeps a raised
// SIGINT from ending the process, as the default action would.
extern "C" void marker_handler(int) {}

// With a null new action sigaction only reports the installed one, so looking changes nothing.
struct sigaction current_sigint() {
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    return now;
}

// The SIGINT action and the pending flag belong to the process, not to a test, so both are set to
// a known state before each test and put back after it.
class InterruptHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::clear_interrupt();
        struct sigaction marker {};
        marker.sa_handler = marker_handler;
        sigemptyset(&marker.sa_mask);
        ::sigaction(SIGINT, &marker, &saved_);
    }
    void TearDown() override {
        ::sigaction(SIGINT, &saved_, nullptr);
        common::clear_interrupt();
    }
    struct sigaction saved_ {};
};

TEST_F(InterruptHandlerTest, CtrlCInsideTheBlockRaisesUserInterruptAndRestoresTheHandler) {
    InterruptHandler guard;
    // Stays empty if run throws nothing, so the comparison below fails instead of passing
    // unnoticed.
    std::string message;
    try {
        guard.run([] {
            EXPECT_EQ(current_sigint().sa_handler, &InterruptHandler::handle);
            ::raise(SIGINT);
            common::interruptible_sleep(30);
        });
    } catch (const UserInterrupt& interrupt) {
        message = interrupt.message;
    }
    EXPECT_EQ(message, "User interrupted");
    EXPECT_EQ(current_sigint().sa_handler, &marker_handler);
    // Raising the exception must also use up the request, or the next interruptible step would
    // stop for the same key press.
    EXPECT_FALSE(common::interrupt_pending());
}

TEST_F(InterruptHandlerTest, BlockEndingNormallyRestoresTheHandlerAndReturnsItsValue) {
    InterruptHandler guard;
    EXPECT_EQ(guard.run([] { return 42; }), 42);
    EXPECT_EQ(current_sigint().sa_handler, &marker_handler);
    EXPECT_FALSE(guard.inside());
}

TEST_F(InterruptHandlerTest, InterruptTooLateForTheWorkIsRaisedOnLeaving) {
    InterruptHandler guard;
    // The block has no wait that could notice the signal, so the exception has to come from run
    // itself once the block has returned.
    EXPECT_THROW(guard.run([] { ::raise(SIGINT); }), UserInterrupt);
    EXPECT_EQ(current_sigint().sa_handler, &marker_handler);
}

// A tool's run: a Ctrl+C pressed before the tool starts keeps it from running;
// one it could not notice leaves what it did standing, and tells the caller.
TEST_F(InterruptHandlerTest, AToolRunEndsUnrunOrHandsBackWhatItDidWhenTheInterruptCameLate) {
    InterruptHandler guard;
    // Starts as true so that the false expected below must have been written by run_to_end.
    bool heard_late = true;
    bool ran = false;
    ::raise(SIGINT);  // the marker handler: nothing pending yet
    EXPECT_EQ(guard.run_to_end([] { return 1; }, heard_late), 1);
    EXPECT_FALSE(heard_late);

    common::request_interrupt();  // pressed before the guard was entered
    // The throw has to come before the block is called; had the block run, its assignment would
    // show in ran.
    EXPECT_THROW(guard.run_to_end([&] { return ran = true; }, heard_late), UserInterrupt);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(common::interrupt_pending());
    EXPECT_EQ(current_sigint().sa_handler, &marker_handler);

    // Unlike run, a late interrupt does not throw here: the block's 7 is returned and heard_late
    // carries the news.
    EXPECT_EQ(guard.run_to_end(
                  [] {
                      ::raise(SIGINT);
                      return 7;
                  },
                  heard_late),
              7);
    EXPECT_TRUE(heard_late);
    EXPECT_FALSE(common::interrupt_pending()) << "taken by the caller";
    EXPECT_EQ(current_sigint().sa_handler, &marker_handler);
}

TEST_F(InterruptHandlerTest, OtherErrorsPassUnchanged) {
    InterruptHandler guard;
    EXPECT_THROW(guard.run([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(current_sigint().sa_handler, &marker_handler);
}

// A pseudo-terminal whose child side stands in for standard input. How the
// terminal is read is ui::watch_for_esc's part (tests/ui); here: the flag.
class EscListenerTest : public ::testing::Test {
protected:
    // openpty already ran as a member initializer; a failure asserted here keeps the test body
    // from running.
    void SetUp() override { ASSERT_EQ(opened_, 0); }
    // The listener is stopped while slave_ is still open, since stopping is what restores the
    // terminal. A test may have stopped it already, so a second stop must do no harm.
    void TearDown() override {
        listener_.stop();
        ::close(master_);
        ::close(slave_);
    }
    void type(const char* bytes) {
        ASSERT_EQ(::write(master_, bytes, std::strlen(bytes)), (ssize_t)std::strlen(bytes));
    }
    tcflag_t local_flags() {
        termios attrs{};
        ::tcgetattr(slave_, &attrs);
        return attrs.c_lflag;
    }
    // The listener has switched the terminal once canonical mode is off.
    bool wait_for_watching() {
        // 2000 tries with a pause of 1 ms each give the listener's thread at least two seconds
        // before the test fails.
        for (int i = 0; i < 2000; ++i) {
            if (!(local_flags() & ICANON)) return true;
            std::this_thread::yield();
            ::usleep(1000);
        }
        return false;
    }
    bool wait_for_flag() {
        for (int i = 0; i < 2000; ++i) {
            // esc_pressed only looks, so the flag is still there for check_and_reset afterwards.
            if (listener_.esc_pressed()) return true;
            ::usleep(1000);
        }
        return false;
    }
    // The order of these members matters: they are initialized from top to bottom, so openpty
    // fills both descriptors after their -1 defaults and before listener_ takes slave_.
    int master_ = -1;
    int slave_ = -1;
    const int opened_ = ::openpty(&master_, &slave_, nullptr, nullptr, nullptr);
    EscKeyListener listener_{slave_};
};

TEST_F(EscListenerTest, EscIsRecordedOnceAndTheTerminalIsRestored) {
    const tcflag_t before = local_flags();
    ASSERT_TRUE(before & ICANON);
    listener_.start();
    ASSERT_TRUE(wait_for_watching());
    EXPECT_FALSE(local_flags() & ECHO);
    // ISIG stays on so that Ctrl+C still becomes a SIGINT while the listener holds the terminal.
    EXPECT_TRUE(local_flags() & ISIG);
    // The two ordinary letters must be passed over without ending the watch before the ESC byte
    // arrives.
    type("ab\x1b");
    ASSERT_TRUE(wait_for_flag());
    EXPECT_TRUE(listener_.check_and_reset());
    EXPECT_FALSE(listener_.check_and_reset());
    listener_.stop();
    EXPECT_EQ(local_flags(), before);
}

TEST_F(EscListenerTest, ArrowKeyCountsAsEscAndSpentListenerNeedsARestart) {
    listener_.start();
    ASSERT_TRUE(wait_for_watching());
    // The up arrow sends ESC, "[" and "A"; its first byte is enough to set the flag.
    type("\x1b[A");
    ASSERT_TRUE(wait_for_flag());
    listener_.start();  // spent: no second thread, the flag stays
    EXPECT_TRUE(listener_.esc_pressed());
    listener_.stop();
    EXPECT_TRUE(listener_.esc_pressed());  // stop keeps a recorded ESC
    listener_.start();                     // the next start clears it
    EXPECT_FALSE(listener_.esc_pressed());
}

TEST(EscListener, StandardInputThatIsNoTerminalIsLeftAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EscKeyListener listener(fds[0]);
    listener.start();
    ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
    listener.stop();
    EXPECT_FALSE(listener.check_and_reset());
    char c = 0;
    // The write end is still open, so had the listener taken the byte this read would block rather
    // than return 0.
    EXPECT_EQ(::read(fds[0], &c, 1), 1);  // the byte was not consumed
    ::close(fds[0]);
    ::close(fds[1]);
    EscKeyListener never_started;
    never_started.stop();
    EXPECT_FALSE(never_started.running());
}

}  // namespace
}  // namespace vantu::agent
