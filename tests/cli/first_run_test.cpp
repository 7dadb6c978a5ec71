#include <gtest/gtest.h>

#include "cli/banner.hpp"
#include "cli/first_run.hpp"
#include "common/interrupt.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {
namespace {

struct Dialogue {
    std::vector<std::string> calls;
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
            calls.push_back("login");
            return login_result;
        };
        s.install_browser_support = [this] { calls.push_back("browser"); };
        return s;
    }
};

std::string run_dialogue(Dialogue& dialogue, bool needs_login, bool* shown = nullptr) {
    ::testing::internal::CaptureStdout();
    bool result = handle_first_run(needs_login, dialogue.services());
    if (shown) *shown = result;
    return ::testing::internal::GetCapturedStdout();
}

TEST(FirstRun, NothingHappensWithoutTheNeedToSignIn) {
    Dialogue dialogue;
    bool shown = true;
    EXPECT_EQ(run_dialogue(dialogue, false, &shown), "");
    EXPECT_FALSE(shown);
    EXPECT_TRUE(dialogue.calls.empty());
}

TEST(FirstRun, AnswersThatAcceptAndRefuse) {
    const Colors& c = colors();
    const std::string welcome = "\n" + c.BOLD + "Welcome to Vantu!" + c.RESET + "\n" + c.YELLOW +
                                "Sign in to sync your conversations across devices." + c.RESET + "\n\n";
    struct Case {
        std::string answer;
        bool accepted;
    };
    for (const Case& test : {Case{"", true}, Case{"y", true}, Case{"  YES ", true}, Case{"Y", true}, Case{"n", false},
                             Case{"no", false}, Case{"sure", false}}) {
        Dialogue dialogue;
        dialogue.answer = test.answer;
        bool shown = false;
        const std::string output = run_dialogue(dialogue, true, &shown);
        EXPECT_TRUE(shown);
        std::vector<std::string> expected_calls = {"banner", "ask Sign in now? (Y/n): "};
        if (test.accepted) expected_calls.push_back("login");
        expected_calls.push_back("browser");
        EXPECT_EQ(dialogue.calls, expected_calls) << "answer '" << test.answer << "'";
        const std::string after =
            test.accepted ? "\n" + c.YELLOW + "You can sign in later with: vantu login" + c.RESET + "\n\n"
                          : "\n" + c.YELLOW + "No problem! Sign in anytime with: vantu login" + c.RESET + "\n\n";
        EXPECT_EQ(output, welcome + after) << "answer '" << test.answer << "'";
    }
}

TEST(FirstRun, SuccessfulSignInAddsOneEmptyLine) {
    Dialogue dialogue;
    dialogue.answer = "y";
    dialogue.login_result = true;
    const std::string output = run_dialogue(dialogue, true);
    EXPECT_EQ(output.substr(output.size() - 3), "\n\n\n");
    EXPECT_EQ(dialogue.calls.back(), "browser");
}

TEST(FirstRun, EndOfInputAtThePromptEndsTheRunWithoutInstalling) {
    Dialogue dialogue;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(handle_first_run(true, dialogue.services()), std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dialogue.calls.back(), "ask Sign in now? (Y/n): ");
}

TEST(ToolCheck, WarningsFollowTheMissingFacilities) {
    const Colors& c = colors();
    const std::string& dim = Colors::theme().DIM;
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "─";
    const std::string rule_line = dim + rule + c.RESET + "\n";
    const std::string chrome = c.YELLOW + "⚠" + c.RESET + "  " + dim +
                               "Chrome control unavailable - enable: Chrome → View → Developer → Allow JavaScript "
                               "from Apple Events" +
                               c.RESET + "\n";
    const std::string browser = c.YELLOW + "⚠" + c.RESET + "  " + dim +
                                "No browser control available - install chromium: sudo apt-get install chromium" +
                                c.RESET + "\n";

    EXPECT_EQ(tool_availability_text({true, true}), "");
    EXPECT_EQ(tool_availability_text({true, false}), "");
    EXPECT_EQ(tool_availability_text({false, true}), rule_line + chrome + rule_line);
    EXPECT_EQ(tool_availability_text({false, false}), rule_line + chrome + browser + rule_line);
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
    const std::string text = banner_text(c, palette, "", "");
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_NE(text.find(palette.DIM + "v0.7.11" + c.RESET + "  " + palette.HIGHLIGHT + "⚡ " + c.RESET + "  " +
                        palette.DIM + "swarm: " + c.RESET + "\n"),
              std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    // Art lines 3 and 4 take the deep orange band, the others the red-orange one.
    std::vector<std::string> bands;
    for (std::size_t at = text.find(c.BOLD); at != std::string::npos; at = text.find(c.BOLD, at + 1))
        bands.push_back(text.substr(at + c.BOLD.size(), c.RED_ORANGE.size()) == c.RED_ORANGE ? "red" : "deep");
    EXPECT_EQ(bands, (std::vector<std::string>{"red", "red", "deep", "deep", "red", "red"}));
}

}  // namespace
}  // namespace vantu::cli
