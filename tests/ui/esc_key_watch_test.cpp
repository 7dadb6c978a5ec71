// The ESC watch on a pseudo-terminal whose child side stands in for standard input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ui/esc_key_watch.hpp"

namespace vantu::ui {
namespace {

// The watch runs on its own thread against slave_, while the test body writes keys to master_ and
// looks at the modes of slave_. What the two threads share apart from the descriptors is atomic,
// so no lock is needed.
class EscKeyWatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    // The flag is cleared before the join, or a watch that saw no ESC would keep the join waiting.
    // The descriptors are closed last, so that the thread does not lose its terminal while it
    // reads. joinable() covers a test that failed before start().
    void TearDown() override {
        keep_watching_ = false;
        if (watcher_.joinable()) watcher_.join();
        ::close(master_);
        ::close(slave_);
    }
    void start() {
        watcher_ = std::thread([this] {
            // pressed_ is stored before returned_, so a test that has seen returned_ can rely on
            // pressed_.
            pressed_ = watch_for_esc(slave_, [this] { return keep_watching_.load(); });
            returned_ = true;
        });
    }
    void type(const char* bytes) {
        ASSERT_EQ(::write(master_, bytes, std::strlen(bytes)), (ssize_t)std::strlen(bytes));
    }
    tcflag_t local_flags() {
        termios attrs{};
        ::tcgetattr(slave_, &attrs);
        return attrs.c_lflag;
    }
    template <class Condition>
    static bool poll_until(Condition done) {
        // 20000 rounds of 1 ms give a slow machine about 20 seconds before the wait counts as
        // failed.
        for (int i = 0; i < 20000; ++i) {
            if (done()) return true;
            ::usleep(1000);
        }
        return false;
    }
    // The watch has switched the terminal once canonical mode is off.
    bool wait_for_watching() {
        return poll_until([this] { return !(local_flags() & ICANON); });
    }
    // Whatever was typed has been taken from the terminal.
    bool wait_until_read() {
        return poll_until([this] {
            int waiting = 0;
            return ::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == 0;
        });
    }
    bool wait_until_returned() {
        return poll_until([this] { return returned_.load(); });
    }

    int master_ = -1;
    int slave_ = -1;
    std::thread watcher_;
    std::atomic<bool> keep_watching_{true};
    std::atomic<bool> pressed_{false};
    std::atomic<bool> returned_{false};
};

TEST_F(EscKeyWatchTest, EscEndsTheWatchAndTheModesComeBack) {
    const tcflag_t before = local_flags();
    ASSERT_TRUE(before & ICANON);
    start();
    ASSERT_TRUE(wait_for_watching());
    EXPECT_FALSE(local_flags() & ECHO);
    // ISIG stays on, so Ctrl+C still raises its signal during the watch.
    EXPECT_TRUE(local_flags() & ISIG);
    // The two plain letters come first, so the watch has to pass over them to reach the ESC.
    type("ab\x1b");
    ASSERT_TRUE(wait_until_returned());
    EXPECT_TRUE(pressed_);
    EXPECT_EQ(local_flags(), before);
}

TEST_F(EscKeyWatchTest, StoppingEndsTheWatchWithoutAPress) {
    const tcflag_t before = local_flags();
    start();
    ASSERT_TRUE(wait_for_watching());
    type("plain keys");
    ASSERT_TRUE(wait_until_read());
    // Cleared only once the keys have been taken; otherwise the watch could end without having
    // looked at them.
    keep_watching_ = false;
    ASSERT_TRUE(wait_until_returned());
    EXPECT_FALSE(pressed_);
    EXPECT_EQ(local_flags(), before);
}

TEST_F(EscKeyWatchTest, TerminalAnswersAreDroppedButAnEscAfterThemCounts) {
    start();
    ASSERT_TRUE(wait_for_watching());
    // Each piece is read on its own; once the byte after it has been taken, the
    // watch has finished with it.
    for (const char* answer : {"\x1b]11;rgb:0000/0000/0000\x07", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", "\x1bP1$r0m\x1b\\",
                               "\x1b[24;80R", "\x1b[?62;22c"}) {
        type(answer);
        ASSERT_TRUE(wait_until_read());
        type("q");
        ASSERT_TRUE(wait_until_read());
        // The + 1 leaves the ESC out of the failure message, which would otherwise act on the
        // terminal that shows it.
        EXPECT_FALSE(returned_) << answer + 1;
    }
    // Answer and ESC arrive in one write, so the watch must find where the answer ends and go on
    // with the rest.
    type("\x1b[?1;2c\x1b");
    ASSERT_TRUE(wait_until_returned());
    EXPECT_TRUE(pressed_);
}

TEST(EscKeyWatch, InputThatIsNoTerminalIsLeftAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
    // The callback asks to go on for ever, so the call returns only if the watch itself refuses a
    // pipe.
    EXPECT_FALSE(watch_for_esc(fds[0], [] { return true; }));
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);  // the byte was not consumed
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vantu::ui
