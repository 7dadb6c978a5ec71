// The chat driver in a pseudo-terminal: the chat node with the console callbacks
// against the fake model service, keys typed as a user types them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_test_support.hpp"
#include "common/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"

namespace vantu::chat {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::Key;
using fakes::PtyHarness;
using testing::calls_reply;
using testing::completion;
using testing::text_reply;
using testing::tool_call;

// Starts the driver as a separate process, so the tests can observe it only through the screen,
// its exit code and the requests the server receives. No tools argument is passed, which makes the
// driver use an empty list.
std::unique_ptr<PtyHarness> start_driver(const FakeModelServer& server, const std::string& task) {
    return std::make_unique<PtyHarness>(
        fakes::PtyOptions{.argv = {CHAT_DRIVER, server.base_url(), task}, .rows = 30, .cols = 80});
}

// A whole reply held back until the test releases it.
fakes::Reply held_text_reply(const std::string& text) {
    // The content type is replaced because the client should see an ordinary JSON reply; the gate
    // then holds it until release_all.
    fakes::Reply reply = fakes::Reply::sse({completion(text).dump()});
    reply.content_type = "application/json";
    return reply.gate();
}

TEST(ChatEndToEnd, ToolCallTextAndBye) {
    FakeModelServer server;
    server.push(calls_reply(Json::array({tool_call("call_1", "read", R"({"path": "notes.txt"})")})));
    server.push(text_reply("All done."));
    auto term = start_driver(server, "Read my notes");

    // Typing waits for the prompt, so the keys are not sent while the model is still being asked.
    ASSERT_TRUE(term->wait_for_raw("You: ")) << term->screen_text();
    term->type("bye\r");
    ASSERT_TRUE(term->wait_for_text("status: completed_by_user")) << term->screen_text();
    EXPECT_EQ(term->wait_exit(), 0);
    // "All done." appears twice because the node shows the reply once as the assistant's message
    // and again when it prompts for input.
    EXPECT_EQ(term->screen_text(),
              "• read...\n"
              " ✓\n"
              "\n"
              "Vantu:\n"
              "All done.\n"
              "\n"
              "\n"
              "All done.\n"
              "You: bye\n"
              "\n"
              "status: completed_by_user");

    ASSERT_EQ(server.request_count(), 2u);
    const Json second = server.request(1).json();
    // The four messages are the system prompt, the task, the assistant's tool call and the tool's
    // answer, so index 3 is the tool message.
    ASSERT_EQ(second["messages"].size(), 4u);
    EXPECT_EQ(second["messages"][1], (Json{{"role", "user"}, {"content", "Read my notes"}}));
    EXPECT_EQ(second["messages"][3]["role"], "tool");
    EXPECT_EQ(second["messages"][3]["tool_call_id"], "call_1");
    EXPECT_EQ(second["messages"][3]["content"],
              R"({"success": true, "message": "Tool read called with args: {'path': 'notes.txt'}"})");
    EXPECT_FALSE(server.request(0).header("authorization"));
}

// A single press does not cancel the request in flight: its reply is still shown and a line is
// still read, and the run stops before a second request.
TEST(ChatEndToEnd, OneCtrlCDuringTheRequestEndsAtTheNextTurn) {
    FakeModelServer server;
    server.push(held_text_reply("Here it is."));
    auto term = start_driver(server, "Tell me");

    // Without this wait the key could arrive before the request was made, which is a different
    // case.
    ASSERT_TRUE(server.wait_for_requests(1));
    term->key(Key::CtrlC);
    ASSERT_TRUE(term->wait_for_text("[INTERRUPTED] Press Ctrl+C again to force quit")) << term->screen_text();
    // Released only after the notice is on screen, which proves the notice does not wait for the
    // reply.
    server.release_all();
    ASSERT_TRUE(term->wait_for_raw("You: ")) << term->screen_text();
    EXPECT_NE(term->screen_text().find("Vantu:\nHere it is."), std::string::npos) << term->screen_text();
    term->type("one more thing\r");
    ASSERT_TRUE(term->wait_for_text("status: interrupted")) << term->screen_text();
    EXPECT_EQ(term->wait_exit(), 0);
    const std::string screen = term->screen_text();
    EXPECT_NE(screen.find("You: one more thing\n[INTERRUPTED]\n\nstatus: interrupted"), std::string::npos) << screen;
    // The typed line was accepted but not sent to the model.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ChatEndToEnd, TwoCtrlCAtThePromptForceQuit) {
    FakeModelServer server;
    server.push(text_reply("Hi."));
    auto term = start_driver(server, "Hello");

    ASSERT_TRUE(term->wait_for_raw("You: ")) << term->screen_text();
    term->key(Key::CtrlC);
    // Waiting for the first notice keeps the two presses apart, so the second one is seen as the
    // force quit.
    ASSERT_TRUE(term->wait_for_text("[INTERRUPTED] Press Ctrl+C again")) << term->screen_text();
    term->key(Key::CtrlC);
    ASSERT_TRUE(term->wait_for_text("[FORCE QUIT]")) << term->screen_text();
    ASSERT_TRUE(term->wait_for_text("status: interrupted")) << term->screen_text();
    // Even a forced quit returns through the driver's normal path, which prints the status and
    // exits with 0.
    EXPECT_EQ(term->wait_exit(), 0);
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace vantu::chat
