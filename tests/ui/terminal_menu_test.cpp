// The generic menu: its style names, and the menu itself in a pseudo-terminal
// (highlight, wrapping, choosing, leaving, the status bar and the preview pane,
// the terminal left as it was) and without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.hpp"
#include "fakes/pty_harness.hpp"
#include "ui/terminal_menu.hpp"

namespace vantu::ui {
namespace {

using fakes::Key;
using fakes::PtyHarness;

TEST(TerminalMenuStyles, NamesBecomeOneSequence) {
    const struct {
        std::vector<std::string> names;
        const char* sequence;
    } cases[] = {
        {{"fg_cyan", "bold"}, "\x1b[1;36m"},
        {{"fg_yellow"}, "\x1b[33m"},
        {{"no_such_style", "underline"}, "\x1b[4m"},
        {{"no_such_style"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(menu_style(c.names).sgr(), c.sequence);
}

std::vector<std::string> menu_args(std::vector<std::string> args) {
    args.insert(args.begin(), UI_TERMINAL_MENU_DRIVER);
    return args;
}

bool row_shown(const PtyHarness& term, const std::string& row) {
    return term.wait_for_screen(
        [&](const std::string& screen) { return ("\n" + screen + "\n").find("\n" + row + "\n") != std::string::npos; });
}

TEST(TerminalMenuScreen, MovesWrapsAndChooses) {
    PtyHarness term({.argv = menu_args({"alpha", "beta", "gamma"})});
    ASSERT_TRUE(term.wait_for_text("BEFORE\nPick one\n> alpha\n  beta\n  gamma")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_raw("\x1b[1;36m> \x1b[0m\x1b[1;36malpha")) << term.raw_output();
    term.key(Key::Down);
    EXPECT_TRUE(row_shown(term, "> beta")) << term.screen_text();
    term.key(Key::Up);
    term.key(Key::Up);  // past the first row to the last
    EXPECT_TRUE(row_shown(term, "> gamma")) << term.screen_text();
    term.key(Key::Down);  // and past the last back to the first
    EXPECT_TRUE(row_shown(term, "> alpha")) << term.screen_text();
    term.key(Key::Up);
    EXPECT_TRUE(row_shown(term, "> gamma")) << term.screen_text();
    term.key(Key::Enter);
    // The menu is erased; what stood above it stays.
    ASSERT_TRUE(term.wait_for_text("BEFORE\nCHOSEN 2")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);
    EXPECT_EQ(term.screen_text().find("Pick one"), std::string::npos) << term.screen_text();
    EXPECT_EQ(term.terminal_modes(), PtyHarness::fresh_terminal_modes());
}

TEST(TerminalMenuScreen, LeavingChoosesNothing) {
    const struct {
        const char* name;
        Key key;
        const char* outcome;
        int status;
    } cases[] = {
        {"escape", Key::Esc, "CHOSEN NONE", 0},
        {"ctrl+c", Key::CtrlC, "INTERRUPTED", 130},
        {"ctrl+d", Key::CtrlD, "CHOSEN NONE", 0},
    };
    for (const auto& c : cases) {
        PtyHarness term({.argv = menu_args({"alpha", "beta"})});
        ASSERT_TRUE(term.wait_for_text("> alpha")) << c.name << "\n" << term.screen_text();
        term.key(c.key);
        EXPECT_TRUE(term.wait_for_text(c.outcome)) << c.name << "\n" << term.screen_text();
        EXPECT_EQ(term.wait_exit(), c.status) << c.name;
        EXPECT_EQ(term.terminal_modes(), PtyHarness::fresh_terminal_modes()) << c.name;
    }
    PtyHarness term({.argv = menu_args({"alpha", "beta"})});
    ASSERT_TRUE(term.wait_for_text("> alpha")) << term.screen_text();
    term.type("xq");  // other letters do nothing; q leaves
    EXPECT_TRUE(term.wait_for_text("CHOSEN NONE")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);
}

TEST(TerminalMenuScreen, StatusBarAndPreviewFollowTheHighlight) {
    PtyHarness term({.argv = menu_args({"--status", "--preview", "one", "two"})});
    ASSERT_TRUE(term.wait_for_text("at one")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Details")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("about one")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_raw("\x1b[33mat one\x1b[0m")) << term.raw_output();
    term.key(Key::Down);
    EXPECT_TRUE(term.wait_for_text("at two")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("about two")) << term.screen_text();
    term.key(Key::Enter);
    EXPECT_TRUE(term.wait_for_text("CHOSEN 1")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);
}

// The preview stands beside the list only while the widest row shows whole, and
// a row is as wide as it is shown: its colour codes in their visible form.
TEST(TerminalMenuScreen, ARowsEscapesCountWhenThePreviewIsPlaced) {
    // 39 columns shown, 28 without the codes: with the cursor, too wide to leave
    // the 40 columns of the preview beside it on an 80-column screen.
    const std::string entry = "\x1b[31m" + std::string(28, 'x') + "\x1b[0m";
    PtyHarness term({.argv = menu_args({"--preview", entry, "two"})});
    ASSERT_TRUE(term.wait_for_text("Details")) << term.screen_text();
    EXPECT_TRUE(row_shown(term, "> ^[[31m" + std::string(28, 'x') + "^[[0m")) << term.screen_text();
    EXPECT_TRUE(row_shown(term, "  two")) << term.screen_text();
    term.key(Key::Enter);
    EXPECT_TRUE(term.wait_for_text("CHOSEN 0")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);
}

TEST(TerminalMenuScreen, WithoutATerminalNothingIsChosen) {
    common::ProcessOptions options;
    options.argv = menu_args({"alpha", "beta"});
    options.input = "\r";
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "BEFORE\nCHOSEN NONE\n");
}

}  // namespace
}  // namespace vantu::ui
