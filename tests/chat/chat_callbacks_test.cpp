/*
 * Checks the console side of a chat: the exact bytes shown for each kind of message, and how a
 * typed line is read, trimmed and recognized as a goodbye. Output tests point the standard output
 * descriptor at a temporary file, run the callbacks and put the descriptor back before comparing.
 * Input tests feed a pipe to the callbacks in place of a terminal, so lines and the end of input
 * come exactly when the test wants them.
 */
#include "chat/chat_callbacks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_folders.hpp"

namespace vantu::chat {
namespace {

// Sends standard output to a file for the life of the object; text() reads it.
class StdoutCapture {
public:
    StdoutCapture() : file_(dir_.path() / "stdout") {
        // Text still waiting in the stdio buffer belongs to whatever ran earlier. Without this
        // flush it would land in the capture file and spoil the exact comparison.
        std::fflush(stdout);
        // A second descriptor keeps the real output open while number 1 points at the file.
        // Working on descriptors catches output however it is written.
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Puts the output back even when a test leaves early on a failed ASSERT or an exception.
    ~StdoutCapture() { restore(); }
    // May be called twice, as happens when text() is followed by the destructor; the second call
    // finds -1 and does nothing. It flushes nothing, so only what the callbacks have flushed
    // themselves is in the file.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text() {
        // Reading ends the capture: anything printed afterwards goes to the real output.
        restore();
        std::string out;
        if (FILE* f = std::fopen(file_.c_str(), "rb")) {
            char buf[4096];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }

private:
    // Must stay above `file_`, whose path is built from it, since members are initialized in the
    // order they are declared.
    fakes::TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

struct DisplayCase {
    // Used as the suffix of the generated test's name, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    std::function<void(ChatCallbacks&)> call;
    std::string bytes;
};

class ConsoleDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ConsoleDisplay, WritesExactBytes) {
    ChatCallbacks callbacks;
    StdoutCapture capture;
    GetParam().call(callbacks);
    // text() restores the output before the comparison is made, so a failure report reaches the
    // real output.
    EXPECT_EQ(capture.text(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ConsoleDisplay,
    ::testing::Values(
        DisplayCase{"assistant", [](ChatCallbacks& c) { c.display_assistant_message("Hi there"); },
                    "\nVantu:\nHi there\n\n"},
        DisplayCase{"tool_start",
                    [](ChatCallbacks& c) {
                        // The arguments are passed but do not show: the expected line holds the
                        // tool's name alone.
                        c.display_tool_start("read", Json{{"path", "x"}});
                    },
                    "• read...\n"},
        DisplayCase{"tool_ok", [](ChatCallbacks& c) { c.display_tool_complete("read", true); }, " ✓\n"},
        DisplayCase{"tool_failed", [](ChatCallbacks& c) { c.display_tool_complete("read", false); }, " ✗\n"},
        DisplayCase{"system", [](ChatCallbacks& c) { c.display_system_message("INTERRUPTED"); }, "[INTERRUPTED]\n"},
        DisplayCase{"error", [](ChatCallbacks& c) { c.display_error(std::runtime_error("bad thing")); },
                    "[ERROR] bad thing\n"},
        DisplayCase{"empty_error", [](ChatCallbacks& c) { c.display_error(EndOfInput()); }, "[ERROR] \n"},
        DisplayCase{"end_completed",
                    [](ChatCallbacks& c) { c.on_conversation_end("completed_by_user", 3, Json::array()); }, "\n"},
        DisplayCase{"end_error", [](ChatCallbacks& c) { c.on_conversation_end("error", 1, Json::array({1})); }, "\n"},
        DisplayCase{"save_shows_nothing",
                    [](ChatCallbacks& c) {
                        c.save_message(Json{{"role", "user"}});
                    },
                    ""},
        // The model's and the services' texts show their controls instead of obeying them.
        DisplayCase{"assistant_controls",
                    [](ChatCallbacks& c) {
                        // The literal is split because "\x9b6" would be read as one longer hex
                        // escape. The bytes c2 9b are the one-character form of escape plus
                        // bracket, so they are shown as ^[[. The newline in the message is kept,
                        // while in a tool's name it becomes a blank.
                        c.display_assistant_message(
                            "a\x1b]52;c;aGk=\x07\nb\xc2\x9b"
                            "6n");
                    },
                    "\nVantu:\na^[]52;c;aGk=^G\nb^[[6n\n\n"},
        DisplayCase{"tool_start_controls",
                    [](ChatCallbacks& c) { c.display_tool_start("re\x1b[2Jad\n", Json::object()); },
                    "• re^[[2Jad ...\n"},
        DisplayCase{"system_controls", [](ChatCallbacks& c) { c.display_system_message("\x1b]0;t\x1b\\"); },
                    "[^[]0;t^[\\]\n"},
        DisplayCase{"error_controls",
                    [](ChatCallbacks& c) { c.display_error(std::runtime_error("bad \x1b[?1049h\r")); },
                    "[ERROR] bad ^[[?1049h^M\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ConsoleCallbacks, ShouldContinueTable) {
    ChatCallbacks callbacks;
    // The whole input must equal a goodbye word in any letter case. Nothing is trimmed here, so "
    // bye" and "exit\n" carry on; the trimming is left to get_user_input.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"done", false}, {"FINISH", false}, {"Quit", false},   {"bYe", false},  {"exit", false},
        {"", true},      {" bye", true},    {"bye now", true}, {"hello", true}, {"exit\n", true},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(callbacks.should_continue(input), expected) << input;
}

TEST(ConsoleCallbacks, TaskAndHistory) {
    ChatCallbacks callbacks;
    engine::SharedStore shared;
    // A store without a task gives an empty string, not an error, and a stored one comes back with
    // its blanks untouched.
    EXPECT_EQ(callbacks.get_initial_task(shared), "");
    shared.set("task", std::string("  as stored "));
    EXPECT_EQ(callbacks.get_initial_task(shared), "  as stored ");
    Json first = callbacks.load_conversation_history(shared);
    // Changing the returned history must not show in the next load, so each call has to give an
    // independent value.
    first.push_back(1);
    EXPECT_EQ(callbacks.load_conversation_history(shared), Json::array());
}

class PromptInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        // The callbacks read from the pipe's read end, and the test keeps the write end.
        callbacks_.input_fd = fds_[0];
    }
    void TearDown() override {
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    void feed(const std::string& bytes) {
        // Nothing reads while this writes, so the bytes must fit the pipe's buffer or the test
        // would block. The short lines used here do.
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    void end_input() {
        ::close(fds_[1]);
        // Closing the only write end is what the reader sees as the end of input. The -1 keeps
        // TearDown from closing the same number again.
        fds_[1] = -1;
    }
    ChatCallbacks callbacks_;
    int fds_[2] = {-1, -1};
};

TEST_F(PromptInput, ShowsTheMessageThenPromptsAndTrims) {
    // Both lines arrive in one write, so the first read must leave the second line for the next
    // call.
    feed("   BYE \t\nnext line\n");
    StdoutCapture capture;
    const std::string first = callbacks_.get_user_input("The answer");
    const std::string second = callbacks_.get_user_input("");
    // An empty message prints the prompt alone, which is why the second "You: " has no newline
    // before it.
    EXPECT_EQ(capture.text(), "\nThe answer\nYou: You: ");
    EXPECT_EQ(first, "BYE");
    // The trimmed "BYE" is a goodbye, though the raw line with its blanks would not be.
    EXPECT_FALSE(callbacks_.should_continue(first));
    EXPECT_EQ(second, "next line");
}

TEST_F(PromptInput, TheShownAnswerShowsItsControls) {
    feed("ok\n");
    StdoutCapture capture;
    EXPECT_EQ(callbacks_.get_user_input("x\x1b]0;t\x07"), "ok");
    EXPECT_EQ(capture.text(), "\nx^[]0;t^G\nYou: ");
}

TEST_F(PromptInput, EndOfInputIsAnErrorWithEmptyText) {
    // The last line has no newline. It still counts as a line, and only the read after it reports
    // the end.
    feed("last words");
    end_input();
    StdoutCapture capture;
    EXPECT_EQ(callbacks_.get_user_input(), "last words");
    try {
        callbacks_.get_user_input();
        FAIL() << "the end of input must be reported";
    } catch (const EndOfInput& e) {
        EXPECT_STREQ(e.what(), "");
    }
    // The second prompt appears although its read failed, so the prompt is printed before the
    // input is read.
    EXPECT_EQ(capture.text(), "You: You: ");
}

}  // namespace
}  // namespace vantu::chat
