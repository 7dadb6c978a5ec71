// The shared fakes checked through the real HTTP client and a real shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/pty_harness.hpp"

namespace vantu::fakes {
namespace {

using common::HttpRequest;
using common::SseEvent;
using common::SseParser;
using common::SseStream;

// Gives the whole body as the client should receive it, without regard to where the chunks were
// cut.
std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
}

// Parses the chunks as a client would and returns the JSON of their events. The closing [DONE] of
// the OpenAI stream is not JSON, so it is left out and back() is the last real event.
std::vector<Json> payloads(const std::vector<std::string>& chunks) {
    SseParser parser;
    std::vector<Json> out;
    for (const auto& event : parser.feed(joined(chunks)))
        if (event.data != "[DONE]") out.push_back(Json::parse(event.data));
    return out;
}

// The limit of 20 seconds turns a server that does not answer into a failed test instead of a
// hang.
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

    // For this protocol base_url() already ends in /v1 and origin() does not. The recorded paths
    // further down show the difference, and both are served.
    auto first =
        common::http_request(post_to(server.base_url() + "/chat/completions", R"({"model": "m", "stream": true})"));
    EXPECT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(first.body, joined(chunks));
    // A match at position 0 means "starts with", so a charset after the media type would be
    // accepted.
    EXPECT_EQ(first.header("content-type").value_or("").rfind("text/event-stream", 0), 0u);

    auto second = common::http_request(post_to(server.origin() + "/chat/completions", "{}"));
    EXPECT_EQ(second.body, read_fixture("openai-chat-parallel-tool-calls.sse"));

    // Stops the test if a request is missing, before the records are read by index.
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
    // The fixture is cut into uneven chunks, and the body must still equal the file byte for byte.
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

    // The one scripted reply is used up. A further request gets a 500 instead of waiting, and it
    // is still recorded, so the count is 2.
    auto unscripted = common::http_request(post_to(server.base_url() + "/v1/messages", "{}"));
    EXPECT_EQ(unscripted.status, 500);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(FakeModelServer, GatedChunksWaitForTheTest) {
    FakeModelServer server(ModelApi::OpenAI);
    // A gated reply sends its status and headers at once and holds the chunks. release() lets one
    // through and release_all() the rest, so the test decides how far the stream has got.
    server.push(
        Reply::sse({openai::data_chunk({{"n", 1}}), openai::data_chunk({{"n", 2}}), openai::done_chunk()}).gate());
    auto stream = SseStream::open(post_to(server.base_url() + "/chat/completions", "{}"));
    EXPECT_EQ(stream->status(), 200);
    // The stream is open with status 200 although no chunk has left yet.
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
    // After the last chunk next() yields nothing and the error stays empty. That is how a finished
    // stream differs from one cut off.
    EXPECT_EQ(stream->error(), "");
}

TEST(FakeModelServer, DropMidStreamAndStallUntilTheClientCloses) {
    FakeModelServer server(ModelApi::Anthropic);
    // Two chunks, which are two events, go out before the connection breaks. The client still gets
    // both, and then an error instead of a normal end.
    server.push(Reply::sse(anthropic::text_reply("abcdefgh", 2)).drop_after(2));
    // Sends the ping and then keeps the connection open, so the stream ends when the client
    // leaves.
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
    // Destroying the stream closes the connection. The server notices this in its own time, hence
    // the wait instead of a direct check.
    stalled.reset();
    EXPECT_TRUE(server.wait_for_client_close());
}

TEST(FakeModelServer, BuildersSplitToolArgumentsThatJoinBackWhole) {
    const Json arguments = {{"path", "src/main.cpp"}, {"limit", 20}};
    // The builder cuts the arguments as text, so a single piece need not be valid JSON. They are
    // parsed after the pieces have been joined.
    const auto openai_events = payloads(openai::tool_call_reply("call_1", "read_file", arguments, 4));
    std::string joined_arguments;
    for (const auto& chunk : openai_events)
        for (const auto& choice : chunk["choices"])
            if (choice["delta"].contains("tool_calls"))
                joined_arguments += choice["delta"]["tool_calls"][0]["function"]["arguments"].get<std::string>();
    EXPECT_EQ(Json::parse(joined_arguments), arguments);
    // The usage comes in the last event before [DONE], which payloads() has dropped.
    EXPECT_EQ(openai_events.back()["usage"]["total_tokens"], 19);

    const auto anthropic_events = payloads(anthropic::tool_use_reply("toolu_1", "read_file", arguments, 4));
    std::string partial;
    std::vector<std::string> types;
    for (const auto& event : anthropic_events) {
        types.push_back(event["type"]);
        // Here the pieces are in partial_json, inside delta events that lie between message_start
        // and message_stop.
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
    // The terminal echoes what is typed, so abc stands right after hello. Enter then moves to the
    // next line, where the shell prints its answer.
    EXPECT_EQ(pty.screen_text(), "helloabc\ngot:abc");
    EXPECT_NE(pty.raw_output().find("got:abc"), std::string::npos);
}

TEST(PtyHarness, AnswersTerminalQueriesLikeARealTerminal) {
    // The shell plays a program that questions its terminal. Echo is off so that the replies do
    // not show on the screen. After ab the cursor is in row 1, column 3; the reply to 6n ends in
    // R, so read stops there, and cutting up to the bracket leaves 1;3. The colour reply ends in
    // ESC and a backslash: read takes the backslash away, the cut at the first semicolon removes
    // the prefix, and the last cut drops the ESC.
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
    PtyHarness pty(
        {.argv = {"/bin/sh", "-c", "echo \"$HOME|$TERM|$EXTRA|$(pwd)\"; stty size; read x; stty size; exit 3"},
         .env = {{"EXTRA", "yes"}},
         .rows = 10,
         .cols = 100});
    // HOME and the working directory are the harness's own folder, TERM is set by the harness, and
    // EXTRA comes from the options.
    const std::string first_line = pty.home() + "|xterm-256color|yes|" + pty.home();
    ASSERT_TRUE(pty.wait_for_text("10 100")) << pty.screen_text();
    EXPECT_EQ(pty.row_text(0), first_line);
    // The script is blocked in read, so the new size is in place before Enter lets the second stty
    // run. stty prints rows first, then columns.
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
    // 42 comes from the trap, which shows that the key arrived as SIGINT and that the shell
    // handled it.
    EXPECT_EQ(pty.wait_exit(), 42);

    pid_t pid = 0;
    {
        // The program would run for 30 seconds, so if it is gone after the block, the destructor
        // ended it.
        PtyHarness lingering({.argv = {"/bin/sh", "-c", "echo up; sleep 30"}});
        ASSERT_TRUE(lingering.wait_for_text("up"));
        pid = lingering.pid();
    }
    // Signal 0 sends nothing and just asks whether the process exists. A zombie would still count,
    // so a failure here means that the child was reaped too.
    EXPECT_NE(kill(pid, 0), 0);
}

// Starts a program with one argument, or with none when the argument is null, since the first null
// ends the list. Returns -1 if the fork fails. The caller must reap the child; a program that
// cannot be started shows as exit code 127.
pid_t start_program(const char* program, const char* argument) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program, program, argument, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Polls for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Looks the process up in a full scan, whereas process_entry() asks for a single one.
bool listed(pid_t pid) {
    const auto processes = running_processes();
    return std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
}

TEST(ProcScan, ListsAChildUntilItIsReapedAndThenSkipsIt) {
    // Sleeps far longer than the test needs, so it cannot end by itself between the checks.
    const pid_t child = start_program("/bin/sleep", "1000");
    ASSERT_GT(child, 0);
    const auto entry = process_entry(child);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parent, ::getpid());
    // A forked child stays in its parent's process group until someone moves it.
    EXPECT_EQ(entry->group, ::getpgrp());
    EXPECT_TRUE(process_alive(child));
    EXPECT_TRUE(listed(child));
    // The exec may not have happened yet; once it has, the arguments are there.
    EXPECT_TRUE(eventually([&] {
        const auto now = process_entry(child);
        // The arguments are separated and ended by zero bytes: 10 + 1 + 4 + 1 = 16. The length is
        // given because a plain C string would stop at the first zero. The literal is split
        // because \0 followed by 1 would be read as one octal escape.
        return now && now->cmdline == std::string(
                                          "/bin/sleep\0"
                                          "1000\0",
                                          16);
    }));

    ::kill(child, SIGKILL);
    // Killed but not yet waited for, the child is a zombie: it still has its pid, yet must not
    // count as alive.
    EXPECT_TRUE(eventually([&] { return !process_alive(child); })) << "a zombie is not alive";
    int status = 0;
    // Reaping frees the process entry, so from here on the lookups must find nothing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_entry(child));
    EXPECT_FALSE(process_alive(child));
    EXPECT_FALSE(listed(child));
}

// Processes that start and end all through the scans: each scan finishes without
// throwing, whichever file of a process vanished under it.
TEST(ProcScan, ProcessesEndingDuringTheScanAreSkipped) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            const pid_t pid = start_program("/bin/true", nullptr);
            // Reaps each child before starting the next, so zombies do not pile up.
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
    });
    for (int i = 0; i < 40; ++i) {
        std::vector<ProcessEntry> processes;
        EXPECT_NO_THROW(processes = running_processes());
        // This process is alive throughout, so it must be in each scan. That rules out a scan that
        // avoids errors by returning too little.
        EXPECT_TRUE(
            std::any_of(processes.begin(), processes.end(), [](const ProcessEntry& p) { return p.pid == ::getpid(); }));
    }
    // The checks in the loop do not leave the test when they fail, so this point is reached and
    // the thread is joined. Destroying a thread that is still joinable would end the whole test
    // program.
    stop = true;
    churn.join();
}

}  // namespace
}  // namespace vantu::fakes
