// The input prompt in a real pseudo-terminal: a driver program runs the prompt
// the way the agent loop does and prints what it returned; the screen is read
// back through libvterm.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "pty_screen.hpp"

namespace vantu::ui {
namespace {

namespace fs = std::filesystem;
using testing::PtyScreen;

constexpr std::string_view kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";
constexpr std::string_view kHome = "\x1b[H", kDelete = "\x1b[3~";

class Home {
public:
    Home() {
        path_ = fs::temp_directory_path() /
                ("vantu_prompt_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Home() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path history_file() const { return path_ / ".vantu" / "input_history.txt"; }

private:
    fs::path path_;
};

// The driver in a terminal of its own, asking `prompts` times.
class Prompt {
public:
    Prompt(const Home& home, int prompts, int rows = 24, int cols = 40, const std::string& label = "You")
        : screen_(rows, cols, [&] {
              ::setenv("HOME", home.path().c_str(), 1);
              ::setenv("VANTU_THEME", "dark", 1);
              const std::string count = std::to_string(prompts);
              ::execl(UI_INPUT_FIELD_DRIVER, UI_INPUT_FIELD_DRIVER, count.c_str(), label.c_str(), nullptr);
              ::_exit(127);
          }) {}

    PtyScreen& screen() { return screen_; }

    // Waits until the n-th prompt (counted from 1) is drawn and reading keys.
    bool wait_for_prompt(int n) {
        return screen_.wait_until([&] { return count("You ›") >= n; });
    }
    bool wait_for(const std::string& text) {
        return screen_.wait_until([&] { return count(text) > 0; });
    }
    int count(const std::string& text) const {
        const auto lines = screen_.all_lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    std::string dump() const { return common::join(screen_.all_lines(), "\n"); }
    void type(std::string_view keys) { screen_.type(std::string(keys)); }

private:
    PtyScreen screen_;
};

TEST(InputFieldScreen, RuleAndPromptLayout) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1)) << p.dump();
    const auto rows = p.screen().rows();
    EXPECT_EQ(rows[0], "");
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(rows[2], "  " + common::replace_all(std::string(36, '-'), "-", "─"));
    EXPECT_EQ(rows[3], "");
    EXPECT_EQ(rows[4], "  You ›");
    p.type("hi");
    ASSERT_TRUE(p.screen().wait_until([&] { return p.screen().row(4) == "  You › hi"; })) << p.dump();
    // The label is orange-red, the typed text light grey in a dark theme.
    const VTermScreenCell arrow = p.screen().cell(4, 6);
    ASSERT_TRUE(VTERM_COLOR_IS_RGB(&arrow.fg));
    EXPECT_EQ((std::vector<int>{arrow.fg.rgb.red, arrow.fg.rgb.green, arrow.fg.rgb.blue}),
              (std::vector<int>{0xff, 0x88, 0x44}));
    const VTermScreenCell typed = p.screen().cell(4, 8);
    ASSERT_TRUE(VTERM_COLOR_IS_RGB(&typed.fg));
    EXPECT_EQ(typed.fg.rgb.red, 0xe0);
    p.type("\r");
    ASSERT_TRUE(p.wait_for("RETURNED[hi]")) << p.dump();
    // One empty line follows the input, then the caller's output starts at column 0.
    const auto lines = p.screen().all_lines();
    auto at = std::find(lines.begin(), lines.end(), "  You › hi");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "");
    EXPECT_EQ(*(at + 2), "RETURNED[hi]");
}

TEST(InputFieldScreen, TypingAndEditingKeys) {
    struct Case { std::string keys, expected; };
    const std::vector<Case> cases = {
        {"hello wrld" + std::string(kLeft) + std::string(kLeft) + std::string(kLeft) + "o", "hello world"},
        {"world\x01hello \x05!", "hello world!"},
        {"one two three\x17", "one two "},
        {"one two   \x17", "one "},
        {"abcdef" + std::string(kLeft) + std::string(kLeft) + std::string(kLeft) + "\x0b", "abc"},
        {"abcdef" + std::string(kLeft) + std::string(kLeft) + "\x15", "ef"},
        {"abc" + std::string(kHome) + std::string(kDelete) + "\x7f", "bc"},
        {"abc\x08\x7fz", "az"},
        {"abc" + std::string(kLeft) + std::string(kRight) + "d", "abcd"},
        {"abcd\x01\x04", "bcd"},   // Ctrl+D deletes under the cursor when there is text
        {"漢字ab" + std::string(kLeft) + std::string(kLeft) + std::string(kLeft) + "\x7f", "字ab"},
        {"e\xcc\x81x" + std::string(kLeft) + "\x7f", "x"},   // e + combining acute
    };
    Home home;
    Prompt p(home, static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(p.wait_for_prompt(static_cast<int>(i) + 1)) << p.dump();
        p.type(cases[i].keys + "\r");
        EXPECT_TRUE(p.wait_for("RETURNED[" + cases[i].expected + "]")) << "case " << i << "\n" << p.dump();
    }
    EXPECT_TRUE(p.wait_for("DONE"));
}

TEST(InputFieldScreen, WideCharactersWrapWithoutSplitting) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1));
    std::string text;
    for (int i = 0; i < 20; ++i) text += "漢";
    p.type(text);
    // "  You › " takes 8 columns, leaving 16 wide characters on the first row.
    std::string first_row = "  You › ", second_row;
    for (int i = 0; i < 16; ++i) first_row += "漢";
    for (int i = 0; i < 4; ++i) second_row += "漢";
    EXPECT_TRUE(p.screen().wait_until([&] { return p.screen().row(4) == first_row && p.screen().row(5) == second_row; }))
        << p.dump();
    // Typed before the 17th character lands at the start of the second row.
    for (int i = 0; i < 4; ++i) p.type(kLeft);
    p.type("X");
    EXPECT_TRUE(p.screen().wait_until([&] { return p.screen().row(5) == "X" + second_row; })) << p.dump();
}

TEST(InputFieldScreen, HistoryAcrossTwoRunsInAPrivateFile) {
    Home home;
    {
        Prompt first(home, 2);
        ASSERT_TRUE(first.wait_for_prompt(1));
        first.type("first entry\r");
        ASSERT_TRUE(first.wait_for_prompt(2));
        first.type("second\r");
        ASSERT_TRUE(first.wait_for("DONE")) << first.dump();
    }
    struct stat st {};
    ASSERT_EQ(::stat(home.history_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Prompt second(home, 2);
    ASSERT_TRUE(second.wait_for_prompt(1));
    second.type(kUp);
    EXPECT_TRUE(second.wait_for("You › second")) << second.dump();
    second.type(kUp);
    EXPECT_TRUE(second.wait_for("You › first entry")) << second.dump();
    second.type(kUp);   // nothing older: stays
    second.type(kDown);
    EXPECT_TRUE(second.screen().wait_until([&] { return second.screen().row(4) == "  You › second"; }))
        << second.dump();
    second.type(std::string(kDown) + "draft" + std::string(kUp) + std::string(kDown));
    EXPECT_TRUE(second.screen().wait_until([&] { return second.screen().row(4) == "  You › draft"; }))
        << second.dump();
    second.type(std::string(kUp) + " again\r");
    EXPECT_TRUE(second.wait_for("RETURNED[second again]")) << second.dump();
}

TEST(InputFieldScreen, TabCompletesSlashCommands) {
    Home home;
    Prompt p(home, 4);
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("/c\t");
    EXPECT_TRUE(p.screen().wait_until([&] {
        return p.screen().row(5).find("/clear") != std::string::npos &&
               p.screen().row(5).find("/compact") != std::string::npos;
    })) << p.dump();
    p.type("\t");
    EXPECT_TRUE(p.screen().wait_until([&] { return p.screen().row(4) == "  You › /clear"; })) << p.dump();
    p.type("\t");
    EXPECT_TRUE(p.screen().wait_until([&] { return p.screen().row(4) == "  You › /compact"; })) << p.dump();
    p.type("\r");
    ASSERT_TRUE(p.wait_for("RETURNED[/compact]")) << p.dump();

    ASSERT_TRUE(p.wait_for_prompt(2));
    p.type("/h\t\r");
    EXPECT_TRUE(p.wait_for("RETURNED[/help]")) << p.dump();

    // Letter case counts, and the whole text before the cursor must start a word.
    ASSERT_TRUE(p.wait_for_prompt(3));
    p.type("/C\t\r");
    EXPECT_TRUE(p.wait_for("RETURNED[/C]")) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(4));
    p.type("x /c\t\r");
    EXPECT_TRUE(p.wait_for("RETURNED[x /c]")) << p.dump();
}

TEST(InputFieldScreen, SuggestionFromHistoryIsDimAndAcceptedWithRight) {
    Home home;
    {
        Prompt first(home, 2);
        ASSERT_TRUE(first.wait_for_prompt(1));
        first.type("deploy the app\r");
        ASSERT_TRUE(first.wait_for_prompt(2));
        first.type("deploy the docs\r");
        ASSERT_TRUE(first.wait_for("DONE"));
    }
    Prompt p(home, 2);
    // The most recent match is offered; Enter without accepting keeps what was typed.
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("dep");
    ASSERT_TRUE(p.screen().wait_until([&] { return p.screen().row(4) == "  You › deploy the docs"; })) << p.dump();
    p.type("\r");
    EXPECT_TRUE(p.wait_for("RETURNED[dep]")) << p.dump();

    ASSERT_TRUE(p.wait_for_prompt(2));
    p.type("deploy the a");
    ASSERT_TRUE(p.screen().wait_until([&] { return p.count("You › deploy the app") == 1; })) << p.dump();
    // Typed cells carry the text colour; the suggested rest does not.
    const auto rows = p.screen().rows();
    const int row = static_cast<int>(std::find(rows.begin(), rows.end(), "  You › deploy the app") - rows.begin());
    const VTermScreenCell typed = p.screen().cell(row, 19), suggested = p.screen().cell(row, 20);
    EXPECT_FALSE(VTERM_COLOR_IS_DEFAULT_FG(&typed.fg));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&suggested.fg));
    p.type(std::string(kRight) + "\r");
    EXPECT_TRUE(p.wait_for("RETURNED[deploy the app]")) << p.dump();
}

TEST(InputFieldScreen, BracketedPasteOf200LinesIsCollapsedAndExpanded) {
    Home home;
    Prompt p(home, 2, 24, 100);
    ASSERT_TRUE(p.wait_for_prompt(1));
    std::string pasted;
    for (int i = 1; i <= 200; ++i) pasted += "line " + std::to_string(i) + (i < 200 ? "\r" : "");
    // A pasted line break must not submit the input.
    p.type("\x1b[200~" + pasted + "\x1b[201~");
    ASSERT_TRUE(p.wait_for("line 200")) << p.dump();
    EXPECT_EQ(p.count("RETURNED"), 0);
    p.type("\r");
    const std::size_t chars = common::cp_length(common::replace_all(pasted, "\r", "\n"));
    const std::string counts = std::to_string(chars) + " chars";
    ASSERT_TRUE(p.wait_for("📋 Pasted " + counts + " (200 lines)")) << p.dump();
    EXPECT_TRUE(p.wait_for("RETURNED[[📋 Pasted text #1: " + counts + " / 200 lines]]")) << p.dump();
    EXPECT_TRUE(p.wait_for("EXPANDED[" + counts + ", 200 lines, ending 98\\nline 199\\nline 200]")) << p.dump();

    // The placeholder typed again later in the conversation still expands.
    ASSERT_TRUE(p.wait_for_prompt(2));
    p.type("see [📋 Pasted text #1: 1 chars / 1 lines]\r");
    EXPECT_TRUE(p.wait_for("EXPANDED[" + std::to_string(chars + 4) + " chars, 200 lines")) << p.dump();
}

TEST(InputFieldScreen, CtrlCAndCtrlDInterruptAndRestoreTheTerminal) {
    Home home;
    Prompt p(home, 3);
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("half typed\x03");
    ASSERT_TRUE(p.wait_for("INTERRUPTED[]")) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(2));
    p.type("\x04");
    ASSERT_TRUE(p.screen().wait_until([&] { return p.count("INTERRUPTED[]") == 2; })) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(3));
    p.type("ok\r");
    ASSERT_TRUE(p.wait_for("DONE")) << p.dump();
    // Each interrupt leaves the text on screen and one empty line before the caller's line.
    const auto lines = p.screen().all_lines();
    auto at = std::find(lines.begin(), lines.end(), "  You › half typed");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "");
    EXPECT_EQ(*(at + 2), "INTERRUPTED[]");
    // Lines printed after the prompt start at column 0: output processing is back on.
    EXPECT_EQ(lines.back(), "DONE");
}

TEST(InputFieldScreen, RedrawsAfterAResize) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("abcdefghijklmnopqrstuvwxyz0123456789");
    ASSERT_TRUE(p.screen().wait_until([&] { return p.screen().row(5) == "6789"; }))
        << p.dump();
    // Narrow the terminal to 20 columns: the prompt is laid out again at that width.
    const int tty = ::open(("/proc/" + std::to_string(p.screen().pid()) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 20;
    ASSERT_EQ(::ioctl(tty, TIOCSWINSZ, &size), 0);
    EXPECT_TRUE(p.screen().wait_until([&] {
        return p.screen().row(4) == "  You › abcdefghijkl" && p.screen().row(5) == "mnopqrstuvwxyz012345" &&
               p.screen().row(6) == "6789" && p.screen().row(7).empty();
    })) << p.dump();
    ::close(tty);
    p.type("\r");
    EXPECT_TRUE(p.wait_for("RETURNED[abcdefghijklmnopqrstuvwxyz01234")) << p.dump();
}

TEST(InputFieldScreen, SigtermAtThePromptRestoresTheTerminal) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1));
    const int tty = ::open(("/proc/" + std::to_string(p.screen().pid()) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    struct termios during {};
    ASSERT_EQ(::tcgetattr(tty, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    ::kill(p.screen().pid(), SIGTERM);
    const int status = p.screen().exit_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    struct termios after {};
    ASSERT_EQ(::tcgetattr(tty, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
    EXPECT_NE(after.c_oflag & OPOST, 0u);
    ::close(tty);
}

common::ProcessResult run_driver(const Home& home, std::optional<std::string> input, int prompts) {
    common::ProcessOptions options;
    options.argv = {UI_INPUT_FIELD_DRIVER, std::to_string(prompts)};
    options.env_set = {{"HOME", home.path().string()}, {"VANTU_THEME", "dark"}};
    options.input = std::move(input);
    options.timeout_seconds = 30;
    return common::run_process(options);
}

TEST(InputFieldPlain, PipedLinesThenEndOfInputIsReportedAsSuch) {
    Home home;
    const auto result = run_driver(home, "first\r\nsecond line\nlast without break", 5);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.out.find("  \x1b[38;5;208mYou ›\x1b[0m \nRETURNED[first]"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RETURNED[first]"), std::string::npos);
    EXPECT_NE(result.out.find("RETURNED[second line]"), std::string::npos);
    EXPECT_NE(result.out.find("RETURNED[last without break]"), std::string::npos);
    EXPECT_NE(result.out.find("END OF INPUT"), std::string::npos);
    EXPECT_EQ(result.out.find("INTERRUPTED"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.history_file()));
}

TEST(InputFieldPlain, ClosedInputEndsAtOnce) {
    Home home;
    const auto result = run_driver(home, std::nullopt, 100);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(common::count_occurrences(result.out, "You ›"), 1u);
    EXPECT_NE(result.out.find("END OF INPUT"), std::string::npos);
}

TEST(InputFieldPlain, LargePipedInputIsCollapsed) {
    Home home;
    const std::string big(6000, 'x');
    const auto result = run_driver(home, big + "\n", 1);
    EXPECT_NE(result.out.find("📋 Pasted 6000 chars (1 lines)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RETURNED[[📋 Pasted text #1: 6000 chars / 1 lines]]"), std::string::npos);
    EXPECT_NE(result.out.find("EXPANDED[6000 chars, 1 lines, ending xxxx"), std::string::npos);
}

}  // namespace
}  // namespace vantu::ui
