/*
 * Checks three launch helpers: picking a first task out of the program's arguments, reading the
 * last messages of a stored session, and laying them out as a coloured preview. The session tests
 * write JSON records, one per line, into a file in a temporary home and read them back from there.
 * The layout test builds its messages by hand, so it needs no file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cli/launch.hpp"
#include "cli_test_support.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {
namespace {

// Arguments with a single dash are passed over and the first one with two dashes wins, so
// "--second" is ignored. A bare "--" gives an empty task, which differs from no task at all.
TEST(InitialTask, FirstDoubleDashArgumentWithoutItsDashes) {
    EXPECT_EQ(initial_task_from({}), std::nullopt);
    EXPECT_EQ(initial_task_from({"-x", "-y z"}), std::nullopt);
    EXPECT_EQ(initial_task_from({"-x", "--Your task description", "--second"}), "Your task description");
    EXPECT_EQ(initial_task_from({"--"}), "");
}

// The file does not exist until write() is called. Its path is built from home, so home has to
// stay declared before it.
struct PreviewTest : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    std::filesystem::path file = home.path() / "s.jsonl";

    // Each call replaces the whole file, and the stream closes on return, so a read that follows
    // sees everything.
    void write(const std::string& text) {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    // Content is Json, not a string, so that a record can also carry null.
    static std::string line(const std::string& role, const Json& content) {
        return common::dumps(Json{{"role", role}, {"content", content}, {"timestamp", "2026-12-16T05:00:00"}}) + "\n";
    }
};

std::vector<std::string> rendered(const std::vector<PreviewMessage>& messages) {
    std::vector<std::string> out;
    for (const PreviewMessage& m : messages) out.push_back(m.role + ": " + m.text);
    return out;
}

// Messages 1 to 8 and the last user message make nine candidates, so the first three drop out and
// 4 is the oldest kept. The line break in "two\nlines" comes back as a blank.
TEST_F(PreviewTest, KeepsTheLastSixUserAndAssistantMessagesWithContent) {
    std::string text;
    for (int i = 1; i <= 8; ++i) text += line(i % 2 ? "user" : "assistant", "message " + std::to_string(i));
    text += line("tool", "tool output") + line("assistant", "") + line("assistant", nullptr) + "\n   \n";
    text += line("system", "summary") + line("user", "two\nlines");
    write(text);
    EXPECT_EQ(rendered(read_preview_messages(file)),
              (std::vector<std::string>{"assistant: message 4", "user: message 5", "assistant: message 6",
                                        "user: message 7", "assistant: message 8", "user: two lines"}));
}

TEST_F(PreviewTest, OnlyTheLastTwentyNonBlankLinesCount) {
    std::string text = line("user", "too early");
    for (int i = 0; i < 20; ++i) text += line("tool", "x") + "\n";
    write(text);
    EXPECT_TRUE(read_preview_messages(file).empty());
}

// Each message is also cut to 120 characters, so 500 letters b come back as 120.
TEST_F(PreviewTest, ReadsOnlyTheTailAndSkipsTheRecordCutAtItsStart) {
    const std::string long_text(600, 'a');
    std::string text = line("user", "first");
    while (text.size() < kPreviewTailBytes + 100) text += line("assistant", long_text);
    text += line("user", std::string(500, 'b'));
    write(text);
    const std::vector<PreviewMessage> messages = read_preview_messages(file);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages.back().text, std::string(120, 'b'));
    EXPECT_EQ(messages.front().text, std::string(120, 'a'));
}

// "é" takes two bytes in UTF-8, so the 120 characters kept of 130 make 240 bytes.
TEST_F(PreviewTest, CutsByCharactersNotBytes) {
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "é";
    write(line("assistant", wide));
    const std::vector<PreviewMessage> messages = read_preview_messages(file);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text.size(), 240u);
}

TEST_F(PreviewTest, MissingEmptyOrUnparsableFilesGiveNothing) {
    EXPECT_TRUE(read_preview_messages(file).empty());
    write("");
    EXPECT_TRUE(read_preview_messages(file).empty());
    // The second line is a record without its closing brace.
    write("not json\n{\"role\": \"user\"\n");
    EXPECT_TRUE(read_preview_messages(file).empty());
}

TEST(PreviewText, RulesHeadingAndColouredSpeakers) {
    ui::Palette palette;
    palette.MUTED = ui::Style::foreground("31");
    palette.HIGHLIGHT = ui::Style::foreground("32");
    palette.ACCENT = ui::Style::foreground("33");
    // The palette's styles written as short tokens.
    const auto tokens = [](const common::StyledText& text) {
        std::string out = common::encode_styled(text);
        for (const auto& [code, token] : std::vector<std::pair<std::string, std::string>>{
                 {"\x1b[31m", "<m>"}, {"\x1b[32m", "<h>"}, {"\x1b[33m", "<a>"}, {"\x1b[0m", "</>"}})
            out = common::replace_all(out, code, token);
        return out;
    };
    std::string rule;
    for (int i = 0; i < 56; ++i) rule += "─";
    // The count is a string shown as given, so "?" can stand for it. In the second call ESC
    // becomes ^[, BEL ^G, the tab a blank and the two-byte control C2 9B ^[[. Its literal is split
    // before "6n" because the hex escape would otherwise take in the 6.
    EXPECT_EQ(tokens(preview_text({{"user", "hi"}, {"assistant", "hello"}}, "?", palette)),
              "  <m>" + rule + "</>\n" + "  <m>Resuming (? messages) — last exchanges:</>\n" + "  <m>" + rule +
                  "</>\n" + "  <h>You:</> <m>hi</>\n" + "  <a>Vantu:</> <m>hello</>\n" + "  <m>" + rule + "</>\n\n");
    // Stored messages show their controls, colour codes included.
    EXPECT_NE(tokens(preview_text({{"assistant",
                                    "a\x1b]0;t\x07\tb\xc2\x9b"
                                    "6n\x1b[38;2;1;2;3m"}},
                                  "1", palette))
                  .find("  <a>Vantu:</> <m>a^[]0;t^G b^[[6n^[[38;2;1;2;3m</>\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vantu::cli
