// A conversation of the real program whose model asks about the screen or types.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"
#include "x11_fixture.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::PtyHarness;
using fakes::Reply;

constexpr auto kLimit = 60s;

Json completion(const std::string& content) {
    return Json{{"id", "chatcmpl-v"},
                {"object", "chat.completion"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}};
}

// The tool message the second conversation request carries.
Json tool_result(const fakes::RecordedRequest& request) {
    const Json body = request.json();
    for (const Json& message : body["messages"])
        if (message.value("role", "") == "tool") return Json::parse(message["content"].get<std::string>());
    return nullptr;
}

std::unique_ptr<PtyHarness> start_vantu(const fs::path& home, const FakeModelServer& server,
                                        const std::optional<std::string>& display,
                                        const std::string& task = "look at the screen") {
    fakes::PtyOptions options;
    options.argv = {fakes::vantu_binary(), "--" + task};
    options.home = home.string();
    options.env = {{"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}, {"VANTU_THEME", "dark"}};
    if (display) options.env.emplace_back("DISPLAY", *display);
    options.rows = 50;
    options.cols = 120;
    return std::make_unique<PtyHarness>(options);
}

void wait_for_prompt(PtyHarness& vantu) {
    ASSERT_TRUE(vantu.wait_for_screen(
        [](const std::string& screen) {
            const size_t start = screen.rfind('\n');
            return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You ›";
        },
        kLimit))
        << vantu.screen_text();
}

void finish(PtyHarness& vantu, FakeModelServer& server, const std::string& last_words = "Done looking.") {
    ASSERT_TRUE(server.wait_for_requests(server.request_count() + server.replies_left(), kLimit));
    ASSERT_TRUE(vantu.wait_for_text(last_words, kLimit)) << vantu.screen_text();
    wait_for_prompt(vantu);
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(kLimit), 0) << vantu.screen_text();
}

// 60 characters from `first` on: CJK ideographs, which no key of the test
// server's keymap carries, so each one needs a spare key (the server has 19).
std::string rare_text(char32_t first) {
    std::u32string text;
    for (char32_t c = first; c < first + 60; ++c) text += c;
    return common::to_utf8(text);
}

TEST(DesktopConversation, TheModelSeesTheWholeScreen) {
    fakes::TempHome home;
    testing::Xvfb display;
    FakeModelServer server;
    server.push_sse(fakes::openai::tool_call_reply("call_1", "screenshot_and_analyze",
                                                   Json{{"question", "What is on the screen?"}}));
    server.push(Reply::json(200, completion("A grey screen.")));
    server.push_sse(fakes::openai::text_reply("Done looking."));
    auto vantu = start_vantu(home.path(), server, display.display());
    finish(*vantu, server);

    ASSERT_EQ(server.request_count(), 3u);
    const Json vision = server.request(1).json();
    const std::string url = vision["messages"][0]["content"][0]["image_url"]["url"];
    const std::string png = common::base64_decode(url.substr(url.find(',') + 1));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Width and height stand big-endian in the header chunk.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), testing::kScreenWidth);
    EXPECT_EQ(be32(20), testing::kScreenHeight);
    const Json result = tool_result(server.request(2));
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["answer"], "A grey screen.");
}

TEST(DesktopConversation, WithoutADisplayTheToolFailsAndTheConversationGoesOn) {
    fakes::TempHome home;
    FakeModelServer server;
    server.push_sse(fakes::openai::tool_call_reply("call_1", "desktop_screenshot", Json::object()));
    server.push_sse(fakes::openai::text_reply("Done looking."));
    auto vantu = start_vantu(home.path(), server, std::nullopt);
    finish(*vantu, server);
    const Json result = tool_result(server.request(1));
    EXPECT_EQ(result.dump(), Json({{"success", false}, {"error", "Cannot open display: DISPLAY is not set"}}).dump());
}

// ---- typing: the spare keys ----

// The spare-key records in `home`: how many keys each lists.
std::vector<size_t> recorded_keys(const fs::path& home) {
    std::vector<size_t> counts;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(home / ".vantu" / "spare-keys", ec)) {
        if (file.path().extension() != ".json") continue;
        const Json record = common::parse_json(common::read_file(file.path(), common::kStoreFileBytes).value());
        size_t keys = 0;
        for (const Json& writer : record["writers"]) keys += writer["keys"].size();
        counts.push_back(keys);
    }
    return counts;
}

// A server with a window that records the keys, and its keymap before any run.
struct TypingConversation : ::testing::Test {
    testing::Xvfb display;
    testing::RecordingWindow window;
    const std::vector<unsigned long> before = testing::server_keymap();

    // A run of the program whose model has `arguments` typed, then says "Done
    // typing.", in a home of its own or in `home`.
    struct Run {
        fakes::TempHome own_home;
        FakeModelServer server;
        std::unique_ptr<PtyHarness> vantu;
    };
    std::unique_ptr<Run> start_typing(const Json& arguments, const std::optional<fs::path>& home = std::nullopt) {
        auto run = std::make_unique<Run>();
        run->server.push_sse(fakes::openai::tool_call_reply("call_1", "desktop_type", arguments));
        run->server.push_sse(fakes::openai::text_reply("Done typing."));
        run->vantu = start_vantu(home.value_or(run->own_home.path()), run->server, display.display(), "type the text");
        return run;
    }
};

TEST_F(TypingConversation, RareCharactersTypedByTwoRunsArriveWholeAndLeaveTheKeymapAsItWas) {
    std::u32string expected;
    for (const char32_t first : {U'\u4e00', U'\u4e80'}) {
        const std::string text = rare_text(first);
        auto run = start_typing(Json{{"text", text}});
        expected += common::to_u32(text);
        EXPECT_TRUE(window.wait_for([&] { return window.typed().size() >= expected.size(); }, kLimit))
            << run->vantu->screen_text();
        finish(*run->vantu, run->server, "Done typing.");
        EXPECT_EQ(tool_result(run->server.request(1)).dump(),
                  Json({{"success", true}, {"message", "Typed 60 characters"}}).dump());
        EXPECT_TRUE(window.typed() == expected) << common::to_utf8(window.typed());
        EXPECT_EQ(testing::server_keymap(), before)
            << "after the run from U+" << std::hex << static_cast<unsigned>(first);
        EXPECT_TRUE(recorded_keys(run->own_home.path()).empty());
    }
}

// The keys the last typing bound stay until the next keyboard action; a signal
// that ends the program empties them all the same.
TEST_F(TypingConversation, ASignalThatEndsTheProgramEmptiesTheSpareKeys) {
    std::u32string expected;
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        const std::string text = rare_text(U'\u4f00');
        auto run = start_typing(Json{{"text", text}});
        PtyHarness& vantu = *run->vantu;
        expected += common::to_u32(text);
        ASSERT_TRUE(window.wait_for([&] { return window.typed().size() >= expected.size(); }, kLimit))
            << vantu.screen_text();
        ASSERT_TRUE(vantu.wait_for_text("Done typing.", kLimit)) << vantu.screen_text();
        EXPECT_NE(testing::server_keymap(), before);  // the last characters' keys are still bound
        EXPECT_EQ(recorded_keys(run->own_home.path()).size(), 1u);
        ::kill(vantu.pid(), signal_number);
        EXPECT_EQ(vantu.wait_exit(kLimit), -signal_number) << vantu.screen_text();
        EXPECT_EQ(testing::server_keymap(), before) << "after signal " << signal_number;
        EXPECT_TRUE(recorded_keys(run->own_home.path()).empty()) << "after signal " << signal_number;
    }
}

// Ctrl+C stops the typing in its wait after the first character (an interval of
// ten minutes); the key that character got stays bound until the program ends.
TEST_F(TypingConversation, CtrlCStopsTheTypingAndItsKeyIsEmptiedAtExit) {
    const std::string text = rare_text(U'\u5000');
    auto run = start_typing(Json{{"text", text}, {"interval", 600}});
    PtyHarness& vantu = *run->vantu;
    ASSERT_TRUE(window.wait_for([&] { return !window.typed().empty(); }, kLimit)) << vantu.screen_text();
    vantu.key(fakes::Key::CtrlC);
    ASSERT_TRUE(vantu.wait_for_text("(interrupted)", kLimit)) << vantu.screen_text();
    wait_for_prompt(vantu);
    EXPECT_NE(testing::server_keymap(), before);
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(kLimit), 0) << vantu.screen_text();
    EXPECT_TRUE(window.typed() == common::to_u32(text).substr(0, 1)) << common::to_utf8(window.typed());
    EXPECT_EQ(testing::server_keymap(), before);
}

// A run killed while it types can empty nothing: its keys stay bound, listed in
// the record it wrote before binding them. The next run empties them before it
// types, so it finds every spare key free, and at its end the keymap is as it
// was before the killed run.
TEST_F(TypingConversation, KeysOfARunKilledWhileTypingAreGivenBackToTheNextRun) {
    fakes::TempHome home;
    const int spare = testing::empty_key_count();
    {
        auto killed =
            start_typing(Json{{"text", common::to_utf8(testing::distinct_rare_characters(200))}}, home.path());
        ASSERT_TRUE(testing::wait_until([] { return testing::empty_key_count() == 0; }, kLimit))
            << killed->vantu->screen_text();
        ::kill(killed->vantu->pid(), SIGKILL);
        EXPECT_EQ(killed->vantu->wait_exit(kLimit), -SIGKILL);
    }
    EXPECT_EQ(testing::empty_key_count(), 0);
    EXPECT_EQ(recorded_keys(home.path()), std::vector<size_t>{static_cast<size_t>(spare)});

    const std::string rare = "\u9fa5";
    auto next = start_typing(Json{{"text", rare}}, home.path());
    EXPECT_TRUE(window.wait_for([&] { return !window.typed().empty() && window.typed().back() == U'\u9fa5'; }, kLimit))
        << next->vantu->screen_text();
    finish(*next->vantu, next->server, "Done typing.");
    EXPECT_EQ(tool_result(next->server.request(1)).dump(),
              Json({{"success", true}, {"message", "Typed 1 characters"}}).dump());
    EXPECT_EQ(testing::server_keymap(), before);
    EXPECT_TRUE(recorded_keys(home.path()).empty());
}

}  // namespace
}  // namespace vantu::desktop
