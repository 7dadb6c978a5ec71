/*
 * Tests the chat's Ctrl+C handling with real SIGINTs, running each scenario in a forked child so
 * that signal dispositions and pending interrupts stay out of the test process. The child writes a
 * byte to the ask pipe for each press it wants; run_in_child turns the byte into a kill and
 * meanwhile gathers the child's standard output. The child goes on only once the signal shows in
 * the handler's count or as a pending interrupt, which fixes the order of the output.
 */
#include "chat/interrupt_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"

namespace vantu::chat {
namespace {

// The child asks the test for a Ctrl+C over a pipe and waits until its handler
// has seen it; what the child prints (the notices and its findings) is compared whole.
struct Child {
    int ask_fd = -1;

    // expected_count is what the handler's count should reach, not the presses sent in all: a test
    // that has asked was_interrupted in between passes 1 again.
    void press(InterruptHandler& handler, int expected_count) {
        const char byte = 'p';
        if (::write(ask_fd, &byte, 1) != 1) _exit(3);
        wait_until([&] { return handler.interrupt_count() >= expected_count || common::interrupt_pending(); });
    }
    // The 20 seconds stay below the parent's 30-second poll timeout, so a stuck child ends with
    // its own exit code before the parent gives up on it.
    static void wait_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) _exit(4);
            ::poll(nullptr, 0, 1);
        }
    }
    // Writes straight to the descriptor because the child ends through _exit, which leaves stdio
    // buffers unflushed.
    static void say(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(5);
    }
};

// Only its address matters: finding it installed again shows that leaving restored the previous
// handler rather than the default.
extern "C" void marker_handler(int) {}

// A null new action makes sigaction report the current one without changing it; whatever is not
// recognised here counts as the chat handler.
std::string disposition() {
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler == SIG_DFL) return "default";
    if (now.sa_handler == SIG_IGN) return "ignore";
    if (now.sa_handler == marker_handler) return "marker";
    return "chat handler";
}

void install_marker() {
    struct sigaction marker {};
    marker.sa_handler = marker_handler;
    sigemptyset(&marker.sa_mask);
    ::sigaction(SIGINT, &marker, nullptr);
}

// Runs `scenario` in a child process and answers its requests for a Ctrl+C with SIGINT.
std::string run_in_child(const std::function<void(Child&)>& scenario) {
    int out[2];
    int ask[2];
    if (::pipe(out) != 0 || ::pipe(ask) != 0) throw std::runtime_error("pipe");
    // Text still buffered in stdio would be copied by fork and could turn up in the child's
    // captured output too.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(ask[0]);
        Child child{ask[1]};
        ::signal(SIGINT, SIG_DFL);
        scenario(child);
        // The child is a copy of the whole test process, so returning from here would let it run
        // the remaining tests as well.
        _exit(0);
    }
    ::close(out[1]);
    ::close(ask[1]);
    // The parent's copies of the write ends are closed by now; with them open, read would not
    // report end of file when the child exits.
    std::string output;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {ask[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, 30000) <= 0) break;
        char buf[512];
        if (fds[1].revents) {
            const ssize_t n = ::read(ask[0], buf, sizeof buf);
            if (n <= 0) {
                // poll skips a negative descriptor, so a finished pipe stops waking the loop while
                // the other one is still drained.
                fds[1].fd = -1;
                --open_fds;
            }
            for (ssize_t i = 0; i < n; ++i) ::kill(pid, SIGINT);
        }
        if (fds[0].revents) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) {
                fds[0].fd = -1;
                --open_fds;
            } else {
                output.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ::close(ask[0]);
    // The raw wait status goes into the output, so any comparison fails visibly: _exit(4) after a
    // timeout shows as 1024, which is 4 times 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "<child failed " + std::to_string(status) + ">";
    return output;
}

const std::string kFirst = kFirstPressNotice;
const std::string kForce = kForceQuitNotice;

TEST(ChatInterruptHandler, OnePressIsNotedOnce) {
    const std::string output = run_in_child([](Child& child) {
        InterruptHandler handler;
        InterruptHandler::Scope scope(handler);
        child.press(handler, 1);
        Child::say(std::string("first ask ") + (handler.was_interrupted() ? "true" : "false"));
        Child::say(std::string("second ask ") + (handler.was_interrupted() ? "true" : "false"));
        Child::say(std::string("pending ") + (common::interrupt_pending() ? "yes" : "no"));
    });
    EXPECT_EQ(output, kFirst + "first ask true\nsecond ask false\npending no\n");
}

// Enters and leaves by hand instead of through a Scope, so the disposition can be printed after
// leaving. The second press already puts the marker back.
TEST(ChatInterruptHandler, TwoPressesForceQuitAndEndTheNextWait) {
    const std::string output = run_in_child([](Child& child) {
        install_marker();
        InterruptHandler handler;
        handler.enter();
        child.press(handler, 1);
        child.press(handler, 2);
        // press may return on the count alone, so the pending interrupt is awaited separately
        // before the sleep relies on it.
        Child::wait_until([] { return common::interrupt_pending(); });
        Child::say("disposition " + disposition());
        try {
            common::interruptible_sleep(60);
            Child::say("slept");
        } catch (const common::UserInterrupt&) {
            Child::say("UserInterrupt");
        }
        // Asked in its own statement because the operands of + have no fixed order, and the count
        // has to be read after the question.
        const bool asked = handler.was_interrupted();
        Child::say(std::string("ask ") + (asked ? "true" : "false") + " count " +
                   std::to_string(handler.interrupt_count()));
        handler.leave();
        Child::say("after leave " + disposition());
    });
    EXPECT_EQ(output, kFirst + kForce + "disposition marker\nUserInterrupt\nask false count 0\nafter leave marker\n");
}

TEST(ChatInterruptHandler, APressAfterTheQuestionIsAFirstPressAgain) {
    const std::string output = run_in_child([](Child& child) {
        InterruptHandler handler;
        InterruptHandler::Scope scope(handler);
        child.press(handler, 1);
        Child::say(std::string("ask ") + (handler.was_interrupted() ? "true" : "false"));
        child.press(handler, 1);
        Child::say(std::string("ask ") + (handler.was_interrupted() ? "true" : "false"));
        Child::say(std::string("pending ") + (common::interrupt_pending() ? "yes" : "no") + ", " + disposition());
    });
    EXPECT_EQ(output, kFirst + "ask true\n" + kFirst + "ask true\npending no, chat handler\n");
}

TEST(ChatInterruptHandler, ResetForgetsAPress) {
    const std::string output = run_in_child([](Child& child) {
        InterruptHandler handler;
        InterruptHandler::Scope scope(handler);
        child.press(handler, 1);
        handler.reset();
        Child::say(std::string("ask ") + (handler.was_interrupted() ? "true" : "false"));
    });
    EXPECT_EQ(output, kFirst + "ask false\n");
}

TEST(ChatInterruptHandler, LeavingOnAnErrorRestoresAndPassesItOn) {
    const std::string output = run_in_child([](Child&) {
        install_marker();
        InterruptHandler handler;
        try {
            InterruptHandler::Scope scope(handler);
            Child::say("inside " + disposition());
            throw std::runtime_error("boom");
        } catch (const std::runtime_error& e) {
            Child::say(std::string("caught ") + e.what() + ", " + disposition());
        }
        ::signal(SIGINT, SIG_DFL);
        // Entering again has to save the disposition in force now: leaving must give the default
        // back, not the marker seen at the first entry.
        handler.enter();
        handler.leave();
        Child::say("bare program " + disposition());
    });
    EXPECT_EQ(output, "inside chat handler\ncaught boom, marker\nbare program default\n");
}

TEST(ChatInterruptHandler, TheCountSurvivesLeaveAndEnter) {
    const std::string output = run_in_child([](Child& child) {
        InterruptHandler asked;
        asked.enter();
        child.press(asked, 1);
        asked.leave();
        asked.enter();
        Child::say(std::string("asked after re-entry ") + (asked.was_interrupted() ? "true" : "false"));
        asked.leave();

        // A press before leave and one after the next enter add up to two, so the second one
        // forces the quit although the handler was away in between.
        InterruptHandler pressed;
        pressed.enter();
        child.press(pressed, 1);
        pressed.leave();
        pressed.enter();
        child.press(pressed, 2);
        Child::say("count " + std::to_string(pressed.interrupt_count()) + ", pending " +
                   (common::interrupt_pending() ? "yes" : "no"));
        pressed.leave();
    });
    EXPECT_EQ(output, kFirst + "asked after re-entry true\n" + kFirst + kForce + "count 2, pending yes\n");
}

}  // namespace
}  // namespace vantu::chat
