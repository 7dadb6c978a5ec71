/*
 * Checks the prompt from end to end: keys go in through a terminal or a pipe, and the assertions
 * look at the drawn screen, the raw bytes sent, or the RETURNED and EXPANDED lines of the driver.
 * The driver is a separate process that runs at its own pace, so a terminal test waits for the
 * n-th prompt, types, and then waits for the effect. Home gives a test its own home folder, and
 * Prompt runs the driver in it. History tests start the driver twice over one Home, so the second
 * run reads what the first stored. The InputFieldPlain tests go without a terminal, through
 * run_driver.
 */
#include <csignal>
// The input prompt in a real pseudo-terminal: a driver program runs the prompt
// the way the agent loop does and prints what it returned; the screen is read
// back through libvterm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/pty_harness.hpp"
#include "ui/style.hpp"

namespace vantu::ui {
namespace {

namespace fs = std::filesystem;
using fakes::PtyHarness;

constexpr std::string_view kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";
constexpr std::string_view kHome = "\x1b[H", kDelete = "\x1b[3~";
constexpr std::string_view kPromptStart = "  You ›";

class Home {
public:
    // Process id and test name keep tests that run at the same time apart, and remains of an
    // earlier run are removed first. Two Homes in one test would share a folder. Declare the Home
    // before the Prompt: locals are destroyed in reverse order, so the folder then outlives the
    // terminal that uses it.
    Home() {
        path_ = fs::temp_directory_path() / ("vantu_prompt_" + std::to_string(::getpid()) + "_" +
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

// The driver in a terminal of its own, asking `prompts` times; before each prompt
// it prints "ASK <n>".
class Prompt {
public:
    // The expected screens depend on the default of 40 columns. The label with its spaces takes 8
    // of them, which leaves 32 for text on the first row.
    Prompt(const Home& home, int prompts, int rows = 24, int cols = 40)
        : term_({.argv = {UI_INPUT_FIELD_DRIVER, std::to_string(prompts)},
                 .home = home.path().string(),
                 .env = {{"VANTU_THEME", "dark"}},
                 .rows = rows,
                 .cols = cols}) {}

    PtyHarness& term() { return term_; }
    void type(std::string_view keys) { term_.type(keys); }

    // Waits until the n-th prompt (from 1) is drawn, which happens once it reads keys.
    bool wait_for_prompt(int n) {
        // The marker has to match a whole line, so "ASK 1" is not found in "ASK 10". The prompt
        // row is searched from the marker downwards, which keeps the row of an earlier prompt,
        // still on the screen above, from counting.
        const std::string marker = "ASK " + std::to_string(n);
        return term_.wait_for_screen([&](const std::string& screen) {
            auto lines = common::split_lines_lf(screen);
            auto at = std::find(lines.begin(), lines.end(), marker);
            return at != lines.end() &&
                   std::any_of(at, lines.end(), [](const std::string& line) { return line.starts_with(kPromptStart); });
        });
    }
    // Waits until the row of the open prompt reads `row`.
    bool wait_for_row(const std::string& row) {
        return term_.wait_for_screen([&](const std::string& screen) { return prompt_row_of(screen) == row; });
    }
    // Looks at the raw bytes and not at the screen, where a result longer than 40 columns would be
    // broken over several rows.
    bool wait_for_output(const std::string& text) { return term_.wait_for_raw(text); }
    // Row of the lowest prompt on the screen, counted from 0, or -1 if there is none. The search
    // runs from the bottom because submitted prompts stay visible above the open one.
    int prompt_row() const {
        auto lines = common::split_lines_lf(term_.screen_text());
        for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i)
            if (lines[static_cast<std::size_t>(i)].starts_with(kPromptStart)) return i;
        return -1;
    }
    std::string dump() const { return term_.screen_text(); }

private:
    static std::string prompt_row_of(const std::string& screen) {
        auto lines = common::split_lines_lf(screen);
        // Searched from the bottom, so that the open prompt is found and not one already
        // submitted.
        for (auto line = lines.rbegin(); line != lines.rend(); ++line)
            if (line->starts_with(kPromptStart)) return *line;
        return "";
    }

    PtyHarness term_;
};

// One earlier run of the program in which each input was typed and submitted.
bool submit_in_one_run(const Home& home, const std::vector<std::string>& inputs) {
    Prompt run(home, static_cast<int>(inputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!run.wait_for_prompt(static_cast<int>(i) + 1)) return false;
        run.type(inputs[i] + "\r");
    }
    // DONE comes after the last prompt has returned. The history tests count on the entries being
    // in the file by then.
    return run.wait_for_output("DONE");
}

TEST(InputFieldScreen, TextPrintedMeanwhileAppearsAboveTheOpenPrompt) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1)) << p.dump();
    p.type("abc");
    ASSERT_TRUE(p.wait_for_row("  You › abc")) << p.dump();
    for (int n = 1; n <= 2; ++n) {
        ::kill(p.term().pid(), SIGUSR1);
        const std::string line = "background line " + std::to_string(n);
        ASSERT_TRUE(p.term().wait_for_text(line)) << p.dump();
    }
    // The prompt stays whole on the last row, below both lines, and keeps its text.
    ASSERT_TRUE(p.wait_for_row("  You › abc")) << p.dump();
    const auto lines = common::split_lines_lf(p.dump());
    EXPECT_EQ(lines.back(), "  You › abc") << p.dump();
    EXPECT_EQ(p.prompt_row(), static_cast<int>(lines.size()) - 1);
    EXPECT_LT(p.dump().find("background line 1"), p.dump().find("background line 2"));
    p.type("d\r");
    ASSERT_TRUE(p.wait_for_output("RETURNED[abcd]")) << p.dump();
}

TEST(InputFieldScreen, RuleAndPromptLayout) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1)) << p.dump();
    // Two empty rows follow the marker, the rule is on row 3 with a margin of 2 columns on each
    // side (40 - 4 = 36), and the prompt is on row 5.
    EXPECT_EQ(p.dump(), "ASK 1\n\n\n  " + repeat("─", 36) + "\n\n  You ›");
    // Row and column count from 0. Two spaces, "You", a space, the sign and a space make 8
    // columns, so typing starts at column 8.
    EXPECT_EQ(p.term().cursor(), std::make_pair(5, 8));
    p.type("hi");
    ASSERT_TRUE(p.wait_for_row("  You › hi")) << p.dump();
    EXPECT_EQ(p.term().cursor(), std::make_pair(5, 10));
    // The label in the dark prompt colour, the typed text in the palette's text colour.
    const std::string raw = p.term().raw_output();
    EXPECT_NE(raw.find("\x1b[38;2;255;136;68m  You ›\x1b[0m "), std::string::npos);
    EXPECT_NE(raw.find("\x1b[38;2;224;224;224mhi"), std::string::npos);
    p.type("\r");
    ASSERT_TRUE(p.wait_for_output("DONE")) << p.dump();
    // One empty line follows the input, then the caller's output starts at column 0.
    EXPECT_TRUE(p.term().wait_for_text("  You › hi\n\nRETURNED[hi]\nEXPANDED[hi]\nDONE")) << p.dump();
}

TEST(InputFieldScreen, TypingAndEditingKeys) {
    struct Case {
        std::string keys, expected;
    };
    // Copies as std::string, so that the cases below can join them to literals with +.
    const std::string left(kLeft), right(kRight);
    // Each case ends in the text that Enter returns. In the first, three steps left from the end
    // of "hello wrld" put the cursor behind the w, where the o goes in. In the last, the cursor
    // starts behind the c; Up keeps column 1, so X lands between a and b, and Down from column 2
    // stops at the end of the shorter line, where Y is added.
    const std::vector<Case> cases = {
        {"hello wrld" + left + left + left + "o", "hello world"},
        {"world\x01hello \x05!", "hello world!"},
        {"one two three\x17", "one two "},
        {"one two   \x17", "one "},
        {"abcdef" + left + left + left + "\x0b", "abc"},
        {"abcdef" + left + left + "\x15", "ef"},
        {"abc" + std::string(kHome) + std::string(kDelete) + "\x7f", "bc"},
        {"abc\x08\x7fz", "az"},
        {"abc" + left + right + "d", "abcd"},
        {"abcd\x01\x04", "bcd"},  // Ctrl+D deletes under the cursor when there is text
        {"漢字ab" + left + left + left + "\x7f", "字ab"},
        {"e\xcc\x81x" + left + "\x7f", "x"},  // e and a combining accent go together
        // Up and down move between the lines of a pasted text before reaching the history.
        {"\x1b[200~ab\rc\x1b[201~" + std::string(kUp) + "X" + std::string(kDown) + "Y", "aXb\\ncY"},
    };
    Home home;
    // All cases share one run, so the history already holds the earlier inputs when a later case
    // is typed. The expected texts all differ, so the output of one case cannot pass for that of
    // another.
    Prompt p(home, static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(p.wait_for_prompt(static_cast<int>(i) + 1)) << p.dump();
        p.type(cases[i].keys + "\r");
        EXPECT_TRUE(p.wait_for_output("RETURNED[" + cases[i].expected + "]")) << "case " << i << "\n" << p.dump();
    }
    EXPECT_TRUE(p.wait_for_output("DONE"));
}

TEST(InputFieldScreen, PastedControlsShowInTheirVisibleFormAndStayInTheText) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1)) << p.dump();
    // The bytes c2 9b are U+009B, the one-character form of ESC [, which is why it shows as ^[[
    // too. The literal is split because a hex escape takes in all hex digits that follow: the 2
    // and the b would otherwise become part of the escapes before them.
    p.type(
        "\x1b[200~a\xc2\x9b"
        "2J\x1b]0;t\x07"
        "b\x1b[201~");
    ASSERT_TRUE(p.term().wait_for_text("a^[[2J^[]0;t^Gb")) << p.dump();
    // Nothing pasted went out as a control: the typed text is all the terminal got of it.
    const std::string raw = p.term().raw_output();
    EXPECT_EQ(raw.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(raw.find("\x1b]0;t"), std::string::npos);
    p.type("\r");
    // Only the start is compared: visible() in the driver leaves the bytes c2 9b as they are, so
    // their form in the output is up to print_out.
    EXPECT_TRUE(p.wait_for_output("RETURNED[a")) << p.dump();
}

TEST(InputFieldScreen, CtrlOAloneReachesTheCallerAndTerminalAnswersAreNotTyped) {
    Home home;
    Prompt p(home, 3);
    ASSERT_TRUE(p.wait_for_prompt(1)) << p.dump();
    // No Enter follows: on an empty prompt the key submits by itself, and the caller gets the
    // control byte as the whole input.
    p.type("\x0f");
    EXPECT_TRUE(p.wait_for_output("RETURNED[\\x0f]")) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(2)) << p.dump();
    p.type("ab\x0f\r");  // within text it does nothing
    EXPECT_TRUE(p.wait_for_output("RETURNED[ab]")) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(3)) << p.dump();
    // A colour answer ended by ESC backslash, a cursor position report and a device attributes
    // answer arrive between two typed letters, and only the letters may remain.
    p.type("x\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[5;10R\x1b[?62;22cy\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[xy]")) << p.dump();
    EXPECT_TRUE(p.wait_for_output("DONE"));
}

TEST(InputFieldScreen, WideCharactersWrapWithoutSplitting) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type(repeat("漢", 20));
    // "  You › " takes 8 columns, leaving room for 16 wide characters on the first row.
    const std::string first_row = "  You › " + repeat("漢", 16), second_row = repeat("漢", 4);
    ASSERT_TRUE(p.term().wait_for_text(first_row + "\n" + second_row)) << p.dump();
    // The 4 characters left over take 2 columns each, so the cursor is at column 8 of the second
    // row.
    EXPECT_EQ(p.term().cursor(), std::make_pair(6, 8));
    // Four steps left, one for each wide character, lead back to the start of the second row. The
    // first row is full at 8 + 32 columns, so the X opens the second row and pushes its 4
    // characters along.
    for (int i = 0; i < 4; ++i) p.type(kLeft);
    p.type("X");
    ASSERT_TRUE(p.term().wait_for_text(first_row + "\nX" + second_row)) << p.dump();
    EXPECT_EQ(p.term().cursor(), std::make_pair(6, 1));
}

TEST(InputFieldScreen, HistoryAcrossTwoRunsInAPrivateFile) {
    Home home;
    ASSERT_TRUE(submit_in_one_run(home, {"first entry", "second"}));
    struct stat st {};
    ASSERT_EQ(::stat(home.history_file().c_str(), &st), 0);
    // Inputs can hold private text, so only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Prompt second(home, 1);
    ASSERT_TRUE(second.wait_for_prompt(1));
    second.type(kUp);
    EXPECT_TRUE(second.wait_for_row("  You › second")) << second.dump();
    second.type(kUp);
    EXPECT_TRUE(second.wait_for_row("  You › first entry")) << second.dump();
    second.type(std::string(kUp) + std::string(kDown));  // nothing older, then one newer
    EXPECT_TRUE(second.wait_for_row("  You › second")) << second.dump();
    // A draft typed below the newest entry is kept while browsing.
    second.type(std::string(kDown) + "draft" + std::string(kUp) + std::string(kDown));
    EXPECT_TRUE(second.wait_for_row("  You › draft")) << second.dump();
    // A recalled entry is opened with the cursor at its end, so the typed text is added to it and
    // the result is submitted as a new input.
    second.type(std::string(kUp) + " again\r");
    EXPECT_TRUE(second.wait_for_output("RETURNED[second again]")) << second.dump();
}

TEST(InputFieldScreen, TabCompletesSlashCommands) {
    Home home;
    Prompt p(home, 4);
    ASSERT_TRUE(p.wait_for_prompt(1));
    // Two commands match, so the first Tab only lists them and leaves the text alone. The next
    // ones put the matches in one after the other.
    p.type("/c\t");
    ASSERT_TRUE(p.term().wait_for_text("  You › /c\n /clear   /compact")) << p.dump();
    // The cursor stays behind the typed text (8 + 2 columns) although the list is drawn below it.
    EXPECT_EQ(p.term().cursor(), std::make_pair(5, 10));
    p.type("\t");
    EXPECT_TRUE(p.wait_for_row("  You › /clear")) << p.dump();
    p.type("\t");
    EXPECT_TRUE(p.wait_for_row("  You › /compact")) << p.dump();
    p.type("\r");
    ASSERT_TRUE(p.wait_for_output("RETURNED[/compact]")) << p.dump();
    // The list is gone once the input is submitted.
    EXPECT_TRUE(p.term().wait_for_text("  You › /compact\n\nRETURNED[/compact]")) << p.dump();

    ASSERT_TRUE(p.wait_for_prompt(2));
    // With a single match the first Tab already fills it in, so Enter can follow at once.
    p.type("/h\t\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[/help]")) << p.dump();

    // Letter case counts, and the whole text before the cursor must start a word.
    ASSERT_TRUE(p.wait_for_prompt(3));
    p.type("/C\t\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[/C]")) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(4));
    p.type("x /c\t\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[x /c]")) << p.dump();
}

TEST(InputFieldScreen, SuggestionFromHistoryIsDimAndAcceptedWithRight) {
    Home home;
    ASSERT_TRUE(submit_in_one_run(home, {"deploy the app", "deploy the docs"}));
    Prompt p(home, 2);
    // The most recent match is offered; Enter without accepting keeps what was typed.
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("dep");
    ASSERT_TRUE(p.wait_for_row("  You › deploy the docs")) << p.dump();
    // Column 11 is 8 plus the three typed letters: the rest of the row is only offered and not yet
    // part of the input.
    EXPECT_EQ(p.term().cursor().second, 11);
    p.type("\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[dep]")) << p.dump();

    ASSERT_TRUE(p.wait_for_prompt(2));
    // The a rules out "deploy the docs", so the older entry is offered. The "dep" submitted just
    // before is newer still, but does not begin with the typed text.
    p.type("deploy the a");
    ASSERT_TRUE(p.wait_for_row("  You › deploy the app")) << p.dump();
    // The suggested rest is drawn muted, after the typed text.
    EXPECT_NE(p.term().raw_output().find("deploy the a\x1b[0m\x1b[2mpp"), std::string::npos);
    // Right at the end of the text takes over the suggestion, where within the text it would move
    // the cursor.
    p.type(std::string(kRight) + "\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[deploy the app]")) << p.dump();
}

TEST(InputFieldScreen, BracketedPasteOf200LinesIsCollapsedAndExpanded) {
    Home home;
    Prompt p(home, 2);
    ASSERT_TRUE(p.wait_for_prompt(1));
    std::string pasted;
    // Lines are parted by CR, as a terminal sends them in a paste. The last line has no break,
    // which keeps the count at exactly 200.
    for (int i = 1; i <= 200; ++i) pasted += "line " + std::to_string(i) + (i < 200 ? "\r" : "");
    // A pasted line break must not submit the input.
    p.term().paste(pasted);
    // Taller than the terminal: a window of its last 23 rows follows the cursor.
    std::string window;
    for (int i = 178; i <= 200; ++i) window += "\nline " + std::to_string(i);
    ASSERT_TRUE(p.term().wait_for_screen([&](const std::string& screen) { return screen.ends_with(window); }))
        << p.dump();
    EXPECT_EQ(p.term().cursor(), std::make_pair(23, 8));
    EXPECT_EQ(p.term().raw_output().find("RETURNED"), std::string::npos);
    p.type("\r");
    // The text is kept with LF in place of CR, one for one, so the length stays the same: 1000 for
    // the words and spaces, 492 digits and 199 breaks make 1691.
    const std::size_t chars = common::cp_length(common::replace_all(pasted, "\r", "\n"));
    const std::string counts = std::to_string(chars) + " chars";
    ASSERT_TRUE(p.wait_for_output("📋 Pasted " + counts + " (200 lines)")) << p.dump();
    EXPECT_TRUE(p.wait_for_output("RETURNED[[📋 Pasted text #1: " + counts + " / 200 lines]]")) << p.dump();
    EXPECT_TRUE(p.wait_for_output("EXPANDED[" + counts + ", 200 lines, ending 98\\nline 199\\nline 200]")) << p.dump();

    // The placeholder typed again later in the conversation still expands.
    ASSERT_TRUE(p.wait_for_prompt(2));
    // The counts in this placeholder are wrong on purpose: the number 1 alone finds the paste,
    // which the driver's buffer still holds from the first prompt. "see " adds 4 characters and no
    // line.
    p.type("see [📋 Pasted text #1: 1 chars / 1 lines]\r");
    EXPECT_TRUE(p.wait_for_output("EXPANDED[" + std::to_string(chars + 4) + " chars, 200 lines")) << p.dump();
}

TEST(InputFieldScreen, CtrlCAndCtrlDInterruptAndRestoreTheTerminal) {
    Home home;
    Prompt p(home, 3);
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("half typed");
    ASSERT_TRUE(p.wait_for_row("  You › half typed"));
    p.term().key(fakes::Key::CtrlC);
    ASSERT_TRUE(p.wait_for_output("INTERRUPTED[]")) << p.dump();
    // The text stays on screen, then one empty line, then the caller's line.
    EXPECT_TRUE(p.term().wait_for_text("  You › half typed\n\nINTERRUPTED[]")) << p.dump();
    ASSERT_TRUE(p.wait_for_prompt(2));
    // Ctrl+D on an empty prompt is an interrupt for the caller and not the end of input, so the
    // driver goes on to its third prompt.
    p.term().key(fakes::Key::CtrlD);
    // Waits for the prompt and not for INTERRUPTED[], which the first interrupt has already
    // printed.
    ASSERT_TRUE(p.wait_for_prompt(3));
    EXPECT_TRUE(p.term().wait_for_text("  You ›\n\nINTERRUPTED[]\nASK 3")) << p.dump();
    p.type("ok\r");
    ASSERT_TRUE(p.wait_for_output("DONE")) << p.dump();
    // Lines printed after the prompt start at column 0: output processing is back on.
    EXPECT_TRUE(p.term().wait_for_text("RETURNED[ok]\nEXPANDED[ok]\nDONE")) << p.dump();
    EXPECT_EQ(p.term().wait_exit(), 0);
}

TEST(InputFieldScreen, RedrawsAfterAResize) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1));
    p.type("abcdefghijklmnopqrstuvwxyz0123456789");
    // Of the 36 characters 32 fit beside the label and 4 wrap.
    ASSERT_TRUE(p.term().wait_for_text("  You › abcdefghijklmnopqrstuvwxyz012345\n6789")) << p.dump();
    // At 20 columns the first row has room for 12 characters, the second takes 20 and the third
    // the last 4. That puts the cursor on row 7, two below the prompt row 5, at column 4.
    p.term().resize(24, 20);
    EXPECT_TRUE(p.term().wait_for_screen([](const std::string& screen) {
        return screen.ends_with("  You › abcdefghijkl\nmnopqrstuvwxyz012345\n6789");
    })) << p.dump();
    EXPECT_EQ(p.term().cursor(), std::make_pair(7, 4));
    // At 60 columns the 44 columns of label and text fit on one row again, and no piece of the
    // wrapped rows may remain below it.
    p.term().resize(24, 60);
    EXPECT_TRUE(p.term().wait_for_screen([](const std::string& screen) {
        return screen.ends_with("  You › abcdefghijklmnopqrstuvwxyz0123456789");
    })) << p.dump();
    p.type("\r");
    EXPECT_TRUE(p.wait_for_output("RETURNED[abcdefghijklmnopqrstuvwxyz0123456789]")) << p.dump();
}

TEST(InputFieldScreen, SigtermAtThePromptRestoresTheTerminal) {
    Home home;
    Prompt p(home, 1);
    ASSERT_TRUE(p.wait_for_prompt(1));
    // A descriptor of the test's own on the driver's terminal lets it read the modes after the
    // driver has ended. O_NOCTTY keeps that terminal from becoming the controlling one of the test
    // process.
    const int tty = ::open(("/proc/" + std::to_string(p.term().pid()) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    struct termios during {};
    ASSERT_EQ(::tcgetattr(tty, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    ::kill(p.term().pid(), SIGTERM);
    // The driver puts the modes back and still ends by the signal, which shows as a negative
    // status and not as one of its exit codes 0 and 3.
    EXPECT_EQ(p.term().wait_exit(), -SIGTERM);
    struct termios after {};
    ASSERT_EQ(::tcgetattr(tty, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
    EXPECT_NE(after.c_oflag & OPOST, 0u);
    // This sequence switches bracketed paste off; left on, it would put paste markers around text
    // pasted into the next program.
    EXPECT_NE(p.term().raw_output().find("\x1b[?2004l"), std::string::npos);
    ::close(tty);
}

// Runs the driver without a terminal, which makes the prompt read plain lines. With nullopt there
// is nothing to read; the time limit ends a driver that would hang or keep asking.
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
    // Three lines for five prompts: the fourth finds the end of input and the driver leaves with
    // 3. The first line must lose its CR as well as its LF, and the last counts although no break
    // ends it.
    const auto result = run_driver(home, "first\r\nsecond line\nlast without break", 5);
    EXPECT_EQ(result.exit_code, 3);
    // The line break after the label is printed by the program, because no typed Enter is echoed
    // here.
    EXPECT_NE(result.out.find("  \x1b[38;5;208mYou ›\x1b[0m \nRETURNED[first]"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RETURNED[first]"), std::string::npos);
    EXPECT_NE(result.out.find("RETURNED[second line]"), std::string::npos);
    EXPECT_NE(result.out.find("RETURNED[last without break]"), std::string::npos);
    EXPECT_NE(result.out.find("END OF INPUT"), std::string::npos);
    EXPECT_EQ(result.out.find("INTERRUPTED"), std::string::npos);
    // Only what is typed at a terminal goes into the history; piped lines do not even create the
    // file.
    EXPECT_FALSE(fs::exists(home.history_file()));
}

TEST(InputFieldPlain, ClosedInputEndsAtOnce) {
    Home home;
    const auto result = run_driver(home, std::nullopt, 100);
    EXPECT_EQ(result.exit_code, 3);
    // 100 prompts are allowed but only one may show: the end of input has to stop the loop instead
    // of looking like an empty line each time.
    EXPECT_EQ(common::count_occurrences(result.out, "You ›"), 1u);
    EXPECT_NE(result.out.find("END OF INPUT"), std::string::npos);
}

TEST(InputFieldPlain, LargePipedInputIsCollapsed) {
    Home home;
    // A single line is collapsed for its length alone, without the many line breaks of a paste.
    const std::string big(6000, 'x');
    const auto result = run_driver(home, big + "\n", 1);
    EXPECT_NE(result.out.find("📋 Pasted 6000 chars (1 lines)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RETURNED[[📋 Pasted text #1: 6000 chars / 1 lines]]"), std::string::npos);
    EXPECT_NE(result.out.find("EXPANDED[6000 chars, 1 lines, ending xxxx"), std::string::npos);
}

}  // namespace
}  // namespace vantu::ui
