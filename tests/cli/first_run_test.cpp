/*
 * Exercises the sign-in offer of a first run, the warnings about missing browser control, and the
 * banner's text and colours. The offer runs against fake services that log their calls into one
 * list, so a test can compare the order of the steps as well as the captured standard output. The
 * warnings and the banner are built as styled text, encoded to a string and compared with escape
 * sequences taken from the same palette, so a changed colour value does not break them.
 */
#include <gtest/gtest.h>

#include "cli/banner.hpp"
#include "cli/first_run.hpp"
#include "common/interrupt.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {
namespace {

// The callbacks made by services() capture this object's address, so it must stay alive and in
// place while they are in use. Set answer and login_result before the run.
struct Dialogue {
    std::vector<std::string> calls;
    // Without a value it plays the end of input; an empty string is a bare Enter, which accepts
    // the offer.
    std::optional<std::string> answer;
    bool login_result = false;

    FirstRunServices services() {
        FirstRunServices s;
        s.print_banner = [this] { calls.push_back("banner"); };
        s.read_line = [this](const std::string& prompt) {
            calls.push_back("ask " + prompt);
            return answer;
        };
        s.login = [this] {
            // Logged before the result is returned, so a failed sign-in shows in calls too.
            calls.push_back("login");
            return login_result;
        };
        s.install_browser_support = [this] { calls.push_back("browser"); };
        return s;
    }
};

// For runs that return normally: an exception would leave the capture of standard output open, so
// the end-of-input test does its own capturing.
std::string run_dialogue(Dialogue& dialogue, bool needs_login, bool* shown = nullptr) {
    ::testing::internal::CaptureStdout();
    bool result = handle_first_run(needs_login, dialogue.services());
    if (shown) *shown = result;
    return ::testing::internal::GetCapturedStdout();
}

TEST(FirstRun, NothingHappensWithoutTheNeedToSignIn) {
    Dialogue dialogue;
    // Starts as true so that the check below proves the result was really written.
    bool shown = true;
    EXPECT_EQ(run_dialogue(dialogue, false, &shown), "");
    EXPECT_FALSE(shown);
    EXPECT_TRUE(dialogue.calls.empty());
}

TEST(FirstRun, AnswersThatAcceptAndRefuse) {
    const Colors& c = colors();
    // The question itself is missing from the expected output because it goes to the fake
    // read_line, which prints nothing.
    const std::string welcome = "\n" + c.BOLD.sgr() + "Welcome to Vantu!\x1b[0m\n" + c.YELLOW.sgr() +
                                "Sign in to sync your conversations across devices.\x1b[0m\n\n";
    struct Case {
        std::string answer;
        bool accepted;
    };
    // Case and surrounding blanks do not matter ("  YES " accepts), while an unknown word such as
    // "sure" refuses. login_result stays false, so the accepted cases follow the path of a failed
    // sign-in.
    for (const Case& test : {Case{"", true}, Case{"y", true}, Case{"  YES ", true}, Case{"Y", true}, Case{"n", false},
                             Case{"no", false}, Case{"sure", false}}) {
        Dialogue dialogue;
        dialogue.answer = test.answer;
        bool shown = false;
        const std::string output = run_dialogue(dialogue, true, &shown);
        EXPECT_TRUE(shown);
        std::vector<std::string> expected_calls = {"banner", "ask Sign in now? (Y/n): "};
        if (test.accepted) expected_calls.push_back("login");
        // Browser support comes last whether the offer was accepted or refused.
        expected_calls.push_back("browser");
        EXPECT_EQ(dialogue.calls, expected_calls) << "answer '" << test.answer << "'";
        const std::string after =
            test.accepted ? "\n" + c.YELLOW.sgr() + "You can sign in later with: vantu login\x1b[0m\n\n"
                          : "\n" + c.YELLOW.sgr() + "No problem! Sign in anytime with: vantu login\x1b[0m\n\n";
        EXPECT_EQ(output, welcome + after) << "answer '" << test.answer << "'";
    }
}

TEST(FirstRun, SuccessfulSignInAddsOneEmptyLine) {
    Dialogue dialogue;
    dialogue.answer = "y";
    dialogue.login_result = true;
    const std::string output = run_dialogue(dialogue, true);
    // The welcome text already ends in two newlines; success adds the third.
    EXPECT_EQ(output.substr(output.size() - 3), "\n\n\n");
    EXPECT_EQ(dialogue.calls.back(), "browser");
}

TEST(FirstRun, EndOfInputAtThePromptEndsTheRunWithoutInstalling) {
    Dialogue dialogue;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(handle_first_run(true, dialogue.services()), std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    // With the question as the last call, neither the sign-in nor the browser step ran.
    EXPECT_EQ(dialogue.calls.back(), "ask Sign in now? (Y/n): ");
}

TEST(ToolCheck, WarningsFollowTheMissingFacilities) {
    const Colors& c = colors();
    const std::string dim = Colors::theme().DIM.sgr();
    const std::string reset = "\x1b[0m";
    std::string rule;
    // The rule character takes several bytes in UTF-8, so it is appended as a string 40 times.
    for (int i = 0; i < 40; ++i) rule += "─";
    const std::string rule_line = dim + rule + reset + "\n";
    const std::string chrome = c.YELLOW.sgr() + "⚠" + reset + "  " + dim +
                               "Chrome control unavailable - enable: Chrome → View → Developer → Allow JavaScript "
                               "from Apple Events" +
                               reset + "\n";
    const std::string browser = c.YELLOW.sgr() + "⚠" + reset + "  " + dim +
                                "No browser control available - install chromium: sudo apt-get install chromium" +
                                reset + "\n";
    const auto shown = [](const BrowserFacilities& facilities) {
        return common::encode_styled(tool_availability_text(facilities));
    };
    // The second flag matters only when the first is false: {true, false} prints nothing, {false,
    // true} gives one warning and {false, false} both. The rules appear only around a warning.
    EXPECT_EQ(shown({true, true}), "");
    EXPECT_EQ(shown({true, false}), "");
    EXPECT_EQ(shown({false, true}), rule_line + chrome + rule_line);
    EXPECT_EQ(shown({false, false}), rule_line + chrome + browser + rule_line);
}

TEST(Colors, BannerBandsShareTheirValues) {
    const Colors c = Colors::from(ui::make_palette("light"));
    EXPECT_EQ(c.ORANGE, c.DEEP_ORANGE);
    EXPECT_EQ(c.RED_ORANGE, c.BRIGHT_RED);
    EXPECT_EQ(c.GREEN, ui::make_palette("light").SUCCESS);
}

TEST(Banner, StatusLineWithEmptyModelNames) {
    const ui::Palette palette = ui::make_palette("dark");
    const Colors c = Colors::from(palette);
    const common::StyledText styled = banner_text(c, palette, "", "");
    const std::string text = common::encode_styled(styled);
    const std::string reset = "\x1b[0m";
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    // Empty names leave their marks and labels in place, so the line ends right after "swarm: ".
    EXPECT_NE(text.find(palette.DIM.sgr() + "v0.7.11" + reset + "  " + palette.HIGHLIGHT.sgr() + "⚡ " + reset + "  " +
                        palette.DIM.sgr() + "swarm: " + reset + "\n"),
              std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    // Art lines 3 and 4 take the deep orange band, the others the red-orange one.
    std::vector<std::string> bands;
    // Only the art may be bold, or the list would grow past its six entries. A bold span in
    // another style than red-orange counts as "deep".
    for (const common::Span& span : styled)
        if (span.style.bold) bands.push_back(span.style == c.BOLD.with(c.RED_ORANGE) ? "red" : "deep");
    EXPECT_EQ(bands, (std::vector<std::string>{"red", "red", "deep", "deep", "red", "red"}));
}

// The model names come from settings: whatever sequences they carry show as text.
TEST(Banner, ModelNamesCannotColourTheScreen) {
    const ui::Palette palette = ui::make_palette("dark");
    const std::string text = common::encode_styled(
        banner_text(Colors::from(palette), palette, "m\x1b[38;2;1;2;3mX", "s\x1b[48;2;4;5;6m\x1b[30;40mY\x1b]0;t\x07"));
    // The banner has escape sequences of its own, so the search is for the exact ones the names
    // carried.
    EXPECT_EQ(text.find("\x1b[38;2;1;2;3m"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[48;2;4;5;6m"), std::string::npos);
    // Control bytes turn into caret notation: ESC shows as ^[ and BEL as ^G, with the rest of the
    // sequence left readable.
    EXPECT_NE(text.find("⚡ m^[[38;2;1;2;3mX"), std::string::npos) << text;
    EXPECT_NE(text.find("swarm: s^[[48;2;4;5;6m^[[30;40mY^[]0;t^G"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantu::cli
