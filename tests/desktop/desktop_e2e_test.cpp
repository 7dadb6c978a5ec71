// A conversation of the real program whose model asks about the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/hashing.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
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

constexpr auto LIMIT = 60s;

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

std::unique_ptr<PtyHarness> start_vantu(const fakes::TempHome& home, const FakeModelServer& server,
                                        const std::optional<std::string>& display) {
    fakes::PtyOptions options;
    options.argv = {fakes::vantu_binary(), "--look at the screen"};
    options.home = home.path().string();
    options.env = {{"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}, {"VANTU_THEME", "dark"}};
    if (display) options.env.emplace_back("DISPLAY", *display);
    options.rows = 50;
    options.cols = 120;
    return std::make_unique<PtyHarness>(options);
}

void finish(PtyHarness& vantu, FakeModelServer& server) {
    ASSERT_TRUE(server.wait_for_requests(server.request_count() + server.replies_left(), LIMIT));
    ASSERT_TRUE(vantu.wait_for_text("Done looking.", LIMIT)) << vantu.screen_text();
    ASSERT_TRUE(vantu.wait_for_screen([](const std::string& screen) {
        const size_t start = screen.rfind('\n');
        return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You ›";
    }, LIMIT)) << vantu.screen_text();
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(LIMIT), 0) << vantu.screen_text();
}

TEST(DesktopConversation, TheModelSeesTheWholeScreen) {
    fakes::TempHome home;
    testing::Xvfb display;
    FakeModelServer server;
    server.push_sse(fakes::openai::tool_call_reply("call_1", "screenshot_and_analyze",
                                                   Json{{"question", "What is on the screen?"}}));
    server.push(Reply::json(200, completion("A grey screen.")));
    server.push_sse(fakes::openai::text_reply("Done looking."));
    auto vantu = start_vantu(home, server, display.display());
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
    auto vantu = start_vantu(home, server, std::nullopt);
    finish(*vantu, server);
    const Json result = tool_result(server.request(1));
    EXPECT_EQ(result.dump(), Json({{"success", false}, {"error", "Cannot open display: DISPLAY is not set"}}).dump());
}

}  // namespace
}  // namespace vantu::desktop
