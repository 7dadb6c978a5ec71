// One plain line read from standard input, which each test replaces by a pipe.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/interrupt.hpp"
#include "ui/terminal_line.hpp"

namespace vantu::ui {
namespace {

class TerminalLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_stdin_ = ::dup(STDIN_FILENO);
        ASSERT_GE(saved_stdin_, 0);
        common::clear_interrupt();
    }
    void TearDown() override {
        ::dup2(saved_stdin_, STDIN_FILENO);
        ::close(saved_stdin_);
        if (writer_ >= 0) ::close(writer_);
        common::clear_interrupt();
    }
    // Standard input becomes a pipe holding `typed`; the writing end stays open when `more_to_come`.
    void feed(const std::string& typed, bool more_to_come = false) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        if (more_to_come) {
            writer_ = fds[1];
        } else {
            ::close(fds[1]);
        }
    }
    int saved_stdin_ = -1;
    int writer_ = -1;
};

TEST_F(TerminalLineTest, ReadsOneLineAfterItsPrompt) {
    struct Case {
        std::string typed;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"yes\nand more\n", "yes"}, {"\n", ""}, {"no line break", "no line break"},  // the input ends inside the line
        {"", std::nullopt},                                                          // the input ends before it
        {"\x1b[24;80Ry\n", "y"},  // a late terminal answer is no part of the line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        feed(c.typed);
        ::testing::internal::CaptureStdout();
        const std::optional<std::string> line = read_terminal_line("  Continue? ");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  Continue? ");
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(TerminalLineTest, ThePendingInterruptEndsTheWait) {
    feed("", /*more_to_come=*/true);
    common::request_interrupt();
    ::testing::internal::CaptureStdout();
    std::optional<std::string> message;
    try {
        read_terminal_line("? ");
    } catch (const common::UserInterrupt& interrupt) {
        message = interrupt.message;
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(message, "User interrupted");
    EXPECT_FALSE(common::interrupt_pending());
}

}  // namespace
}  // namespace vantu::ui
