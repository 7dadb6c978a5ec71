// The shared fakes checked through the real HTTP client and a real shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"

namespace vantu::fakes {
namespace {

using common::HttpRequest;
using common::SseEvent;
using common::SseParser;
using common::SseStream;

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
}

std::vector<Json> payloads(const std::vector<std::string>& chunks) {
    SseParser parser;
    std::vector<Json> out;
    for (const auto& event : parser.feed(joined(chunks)))
        if (event.data != "[DONE]") out.push_back(Json::parse(event.data));
    return out;
}

HttpRequest post_to(const std::string& url, const std::string& body) {
    HttpRequest request = common::json_post(url, body, {{"Authorization", "Bearer test-key"}});
    request.timeout = 20;
    return request;
}

TEST(FakeModelServer, OpenAiServesScriptedBytesExactlyAndRecordsTheRequest) {
    FakeModelServer server(ModelApi::OpenAI);
    const auto chunks = openai::text_reply("Hello, wörld!", 3);
    server.push_sse(chunks);
    server.push(Reply::sse(fixture_chunks("openai-chat-parallel-tool-calls.sse")));

    auto first = common::http_request(post_to(server.base_url() + "/chat/completions",
                                              R"({"model": "m", "stream": true})"));
    EXPECT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(first.body, joined(chunks));
    EXPECT_EQ(first.header("content-type").value_or("").rfind("text/event-stream", 0), 0u);

    auto second = common::http_request(post_to(server.origin() + "/chat/completions", "{}"));
    EXPECT_EQ(second.body, read_fixture("openai-chat-parallel-tool-calls.sse"));

    ASSERT_TRUE(server.wait_for_requests(2));
    const auto recorded = server.request(0);
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.path, "/v1/chat/completions");
    EXPECT_EQ(recorded.header("Authorization"), "Bearer test-key");
    EXPECT_EQ(recorded.json()["model"], "m");
    EXPECT_EQ(server.request(1).path, "/chat/completions");
    EXPECT_EQ(server.replies_left(), 0u);
}

TEST(FakeModelServer, AnthropicReplaysAFixtureByteForByte) {
    FakeModelServer server(ModelApi::Anthropic);
    server.push(Reply::sse(fixture_chunks("anthropic-text.sse", {5, 1, 17})));
    auto response = common::http_request(post_to(server.base_url() + "/v1/messages", "{\"max_tokens\": 5}"));
    EXPECT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.body, read_fixture("anthropic-text.sse"));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.request(0).json()["max_tokens"], 5);
}

TEST(FakeModelServer, ErrorRepliesAndAnEmptyQueue) {
    FakeModelServer server(ModelApi::Anthropic);
    server.push(anthropic::error_reply(429, "rate_limit_error", "slow down", {{"retry-after", "3"}}));
    auto limited = common::http_request(post_to(server.base_url() + "/v1/messages", "{}"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "3");
    EXPECT_EQ(Json::parse(limited.body)["error"]["type"], "rate_limit_error");

    auto unscripted = common::http_request(post_to(server.base_url() + "/v1/messages", "{}"));
    EXPECT_EQ(unscripted.status, 500);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(FakeModelServer, GatedChunksWaitForTheTest) {
    FakeModelServer server(ModelApi::OpenAI);
    server.push(Reply::sse({openai::data_chunk({{"n", 1}}), openai::data_chunk({{"n", 2}}),
                            openai::done_chunk()})
                    .gate());
    auto stream = SseStream::open(post_to(server.base_url() + "/chat/completions", "{}"));
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(server.chunks_sent(), 0u);
    server.release();
    auto first = stream->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "{\"n\":1}");
    EXPECT_EQ(server.chunks_sent(), 1u);
    server.release_all();
    EXPECT_EQ(stream->next()->data, "{\"n\":2}");
    EXPECT_EQ(stream->next()->data, "[DONE]");
    EXPECT_FALSE(stream->next());
    EXPECT_EQ(stream->error(), "");
}

TEST(FakeModelServer, DropMidStreamAndStallUntilTheClientCloses) {
    FakeModelServer server(ModelApi::Anthropic);
    server.push(Reply::sse(anthropic::text_reply("abcdefgh", 2)).drop_after(2));
    server.push(Reply::stall({anthropic::event_chunk("ping", {{"type", "ping"}})}));

    auto dropped = SseStream::open(post_to(server.base_url() + "/v1/messages", "{}"));
    int events = 0;
    while (dropped->next()) ++events;
    EXPECT_EQ(events, 2);
    EXPECT_FALSE(dropped->error().empty());

    auto stalled = SseStream::open(post_to(server.base_url() + "/v1/messages", "{}"));
    auto ping = stalled->next();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->event, "ping");
    EXPECT_FALSE(server.client_closed());
    stalled.reset();
    EXPECT_TRUE(server.wait_for_client_close());
}

TEST(FakeModelServer, BuildersSplitToolArgumentsThatJoinBackWhole) {
    const Json arguments = {{"path", "src/main.cpp"}, {"limit", 20}};
    const auto openai_events = payloads(openai::tool_call_reply("call_1", "read_file", arguments, 4));
    std::string joined_arguments;
    for (const auto& chunk : openai_events)
        for (const auto& choice : chunk["choices"])
            if (choice["delta"].contains("tool_calls"))
                joined_arguments += choice["delta"]["tool_calls"][0]["function"]["arguments"].get<std::string>();
    EXPECT_EQ(Json::parse(joined_arguments), arguments);
    EXPECT_EQ(openai_events.back()["usage"]["total_tokens"], 19);

    const auto anthropic_events = payloads(anthropic::tool_use_reply("toolu_1", "read_file", arguments, 4));
    std::string partial;
    std::vector<std::string> types;
    for (const auto& event : anthropic_events) {
        types.push_back(event["type"]);
        if (event["type"] == "content_block_delta") partial += event["delta"]["partial_json"].get<std::string>();
    }
    EXPECT_EQ(Json::parse(partial), arguments);
    EXPECT_EQ(types.front(), "message_start");
    EXPECT_EQ(types.back(), "message_stop");
}

TEST(PtyHarness, RunsAShellTypesAndReadsTheScreen) {
    PtyHarness pty({.argv = {"/bin/sh", "-c", "printf hello; read x; echo got:$x"}});
    ASSERT_TRUE(pty.wait_for_text("hello")) << pty.screen_text();
    pty.type("abc");
    pty.key(Key::Enter);
    ASSERT_TRUE(pty.wait_for_text("got:abc")) << pty.screen_text();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(pty.screen_text(), "helloabc\ngot:abc");
    EXPECT_NE(pty.raw_output().find("got:abc"), std::string::npos);
}

TEST(PtyHarness, AnswersTerminalQueriesLikeARealTerminal) {
    PtyHarness pty({.argv = {"/bin/bash", "-c",
                             "stty -echo; printf 'ab\\033[6n'; IFS= read -rs -d R pos; echo \" pos:${pos#*[}\";"
                             "printf '\\033]11;?\\033\\\\'; IFS= read -rs -d '\\' bg; bg=${bg#*;};"
                             "echo \"bg:${bg%?}\""},
                    .background_color = "rgb:1c1c/1c1c/1c1c"});
    ASSERT_TRUE(pty.wait_for_text("bg:")) << pty.screen_text();
    EXPECT_EQ(pty.screen_text(), "ab pos:1;3\nbg:rgb:1c1c/1c1c/1c1c");
    EXPECT_EQ(pty.wait_exit(), 0);
}

TEST(PtyHarness, EnvironmentSizeResizeAndExitStatus) {
    PtyHarness pty({.argv = {"/bin/sh", "-c", "echo \"$HOME|$TERM|$EXTRA|$(pwd)\"; stty size; read x; stty size; exit 3"},
                    .env = {{"EXTRA", "yes"}},
                    .rows = 10,
                    .cols = 100});
    const std::string first_line = pty.home() + "|xterm-256color|yes|" + pty.home();
    ASSERT_TRUE(pty.wait_for_text("10 100")) << pty.screen_text();
    EXPECT_EQ(pty.row_text(0), first_line);
    pty.resize(30, 120);
    pty.key(Key::Enter);
    ASSERT_TRUE(pty.wait_for_text("30 120")) << pty.screen_text();
    EXPECT_EQ(pty.wait_exit(), 3);
}

TEST(PtyHarness, CtrlCReachesTheProgramAndDestructionKillsIt) {
    // The trap is set before "ready" shows, so the interrupt cannot come too early.
    PtyHarness pty({.argv = {"/bin/sh", "-c", "trap 'exit 42' INT; echo ready; while :; do sleep 0.05; done"}});
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.key(Key::CtrlC);
    EXPECT_EQ(pty.wait_exit(), 42);

    pid_t pid = 0;
    {
        PtyHarness lingering({.argv = {"/bin/sh", "-c", "echo up; sleep 30"}});
        ASSERT_TRUE(lingering.wait_for_text("up"));
        pid = lingering.pid();
    }
    EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace vantu::fakes
