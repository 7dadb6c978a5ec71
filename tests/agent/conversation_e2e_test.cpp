// Whole conversations in a pseudo-terminal: the driver runs the agent flow the
// way the command line does, against the fake model services on 127.0.0.1, with
// HOME in a temporary folder. The tests read the screen, the requests the fake
// received and the session file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"

namespace vantu::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::Key;
using fakes::PtyHarness;
using fakes::Reply;
namespace openai = fakes::openai;
namespace anthropic = fakes::anthropic;

constexpr std::string_view kPrompt = "You ›";

// Reads one NAME=value field off the screen. The search runs from the end, so the last match wins
// over the same text printed earlier. In "STATUS=ok TURNS=2", asking for TURNS gives "2". A
// missing name gives an empty string, which then fails the caller's comparison.
std::string outcome_field(const std::string& screen, const std::string& name) {
    const std::size_t at = screen.rfind(name + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size() + 1;
    // When the value runs to the end of the screen, find_first_of gives npos; the resulting length
    // is still huge and substr cuts it at the end of the text.
    return screen.substr(start, screen.find_first_of(" \n", start) - start);
}

// Collects the messages of one session in file order. The project folder's name is not known here,
// so every folder is tried; one without this session's file just gives a stream that fails to open
// and adds no lines. A missing projects folder or a line that is not JSON throws and fails the
// test.
std::vector<Json> session_lines(const fs::path& home, const std::string& session_id) {
    std::vector<Json> lines;
    const fs::path projects = home / ".vantu" / "projects";
    for (const auto& project : fs::directory_iterator(projects)) {
        std::ifstream in(project.path() / (session_id + ".jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) lines.push_back(Json::parse(line));
        }
    }
    return lines;
}

// Tool call arguments travel as a string that itself holds JSON, so the object is serialized here
// before the stream builder wraps it in a chunk.
std::string tool_args(const std::string& command) { return common::dumps(Json{{"command", command}}); }

// One conversation of the driver in its own terminal.
class Conversation {
public:
    // Starts the driver at once, so the replies must be queued on the server before this object is
    // made. The server must also outlive it; the tests declare the server first, which makes it
    // the last to be destroyed.
    explicit Conversation(FakeModelServer& server, std::vector<std::string> args = {},
                          std::vector<std::pair<std::string, std::string>> env = {}, bool self_hosted = true) {
        std::vector<std::string> argv = {AGENT_DRIVER};
        argv.insert(argv.end(), args.begin(), args.end());
        // With self_hosted false the driver gets no VANTU_LLM_URL, and the caller's env has to
        // carry the direct service's keys and addresses instead.
        if (self_hosted) env.emplace_back("VANTU_LLM_URL", server.origin());
        env.emplace_back("DO_NOT_TRACK", "1");
        env.emplace_back("VANTU_THEME", "dark");
        term = std::make_unique<PtyHarness>(fakes::PtyOptions{.argv = argv, .env = env, .rows = 60, .cols = 120});
    }

    PtyHarness& operator*() { return *term; }
    PtyHarness* operator->() { return term.get(); }

    // Waits for the driver to end and gives its outcome line's fields.
    void finish() {
        // A failed ASSERT leaves only this method, not the test. The fields then stay empty and
        // the caller's own checks on them fail too.
        ASSERT_TRUE(term->wait_for_text("STATUS=", 20s)) << term->screen_text();
        // The wait above proves only that the start of the outcome line was drawn. Reading the
        // screen after the exit makes sure that the fields behind STATUS have arrived as well.
        exit_status = term->wait_exit(20s);
        const std::string screen = term->screen_text();
        status = outcome_field(screen, "STATUS");
        turns = outcome_field(screen, "TURNS");
        session_id = outcome_field(screen, "SESSION");
        waits = outcome_field(screen, "WAITS");
    }

    std::unique_ptr<PtyHarness> term;
    // Stays empty until finish() has waited for the exit, and an empty optional equals no number,
    // so a run without an exit status cannot pass a comparison with 0 or 1.
    std::optional<int> exit_status;
    // Kept as the text that was printed, so the tests compare with "2" or "[2.0,4.0]" rather than
    // with numbers.
    std::string status, turns, session_id, waits;
};

// Polls a condition outside the screen (a file on disk) until it holds.
bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    // The steady clock is used because a change of the system time must not shorten or stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it gets at least one try even with a limit
    // of zero, and one more after the last sleep.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits for the prompt to appear for the `count`-th time.
bool wait_for_prompt(PtyHarness& term, std::size_t count) {
    // Earlier prompts still on the screen are counted too. After one answered prompt the caller
    // must therefore ask for 2; asking for 1 again would succeed at once, before the next turn is
    // over.
    return term.wait_for_screen(
        [&](const std::string& screen) { return common::count_occurrences(screen, kPrompt) >= count; }, 20s);
}

// The first two calls carry the same command but differ in form: call_a arrives in two fragments
// with a space after the colon, call_b in one fragment without it. To pass, the duplicate check
// has to look past that spacing. The third call has another command and must still run after the
// skipped one.
TEST(ConversationE2E, RepeatedToolCallIsSkippedButAnsweredAndTheSessionRecordsEveryMessage) {
    FakeModelServer server;
    server.push(openai::Stream()
                    .role()
                    .tool_call(0, "call_a", "bash", {"{\"command\": ", "\"echo first-run\"}"})
                    .tool_call(1, "call_b", "bash", {"{\"command\":\"echo first-run\"}"})
                    .tool_call(2, "call_c", "bash", {tool_args("echo second-run")})
                    .finish("tool_calls")
                    .reply());
    server.push_sse(openai::text_reply("Both commands ran."));

    Conversation run(server, {"--task", "run the two commands"});
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    // The carriage return is what the Enter key sends. The word "done" ends the conversation
    // instead of going to the model, which is why the server needs no third reply and the request
    // count stays at 2.
    run->type("done\r");
    run.finish();

    const std::string screen = run->screen_text();
    EXPECT_NE(screen.find("echo first-run"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[skipped duplicate]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("echo second-run"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Both commands ran."), std::string::npos) << screen;
    EXPECT_NE(screen.find("Goodbye!"), std::string::npos) << screen;
    EXPECT_EQ(run.status, "completed_by_user");
    EXPECT_EQ(run.turns, "2");
    EXPECT_EQ(run.exit_status, 0);

    ASSERT_EQ(server.request_count(), 2u);
    const Json first = server.request(0).json();
    EXPECT_EQ(first["messages"][0]["role"], "system");
    EXPECT_EQ(first["messages"][1], Json({{"role", "user"}, {"content", "run the two commands"}}));
    EXPECT_EQ(first["temperature"], 0.7);
    // An exact count of the tools offered to the model, so adding or removing one means changing
    // this number.
    EXPECT_EQ(first["tools"].size(), 45u);

    const Json second = server.request(1).json()["messages"];
    // The six are the system prompt, the task, the assistant message with its three calls, and one
    // tool answer for each call. The skipped call needs its answer as well: the chat completions
    // protocol expects every tool call id to be answered before the conversation goes on.
    ASSERT_EQ(second.size(), 6u) << second.dump();
    EXPECT_EQ(second[2]["role"], "assistant");
    ASSERT_EQ(second[2]["tool_calls"].size(), 3u);
    std::vector<std::string> answered;
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(second[i]["role"], "tool");
        answered.push_back(second[i]["tool_call_id"]);
    }
    // The answers must stand in the order of the calls, with the skipped one in its place between
    // the two that ran.
    EXPECT_EQ(answered, (std::vector<std::string>{"call_a", "call_b", "call_c"}));
    // The content of a tool message is a string holding JSON, so it takes a second parse to reach
    // its fields.
    const Json first_result = Json::parse(second[3]["content"].get<std::string>());
    EXPECT_EQ(first_result["success"], true);
    EXPECT_NE(first_result.dump().find("first-run"), std::string::npos);
    const Json skipped = Json::parse(second[4]["content"].get<std::string>());
    EXPECT_EQ(skipped["success"], false);
    EXPECT_NE(skipped["error"].get<std::string>().find("repeats"), std::string::npos);
    EXPECT_NE(second[5]["content"].get<std::string>().find("second-run"), std::string::npos);

    const std::vector<Json> lines = session_lines(run->home(), run.session_id);
    // Also six, but not the same six as in the request: the file has no system prompt and does
    // have the final answer. The order is user, assistant with calls, three tool answers,
    // assistant, which puts the answer to call_b at index 3.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["content"], "run the two commands");
    EXPECT_TRUE(lines[1].contains("tool_calls"));
    // No reasoning was streamed, so the key must be absent, not present with an empty value.
    EXPECT_FALSE(lines[1].contains("reasoning_content"));
    EXPECT_TRUE(lines[1].contains("timestamp"));
    EXPECT_EQ(lines[3]["tool_call_id"], "call_b");
    // The timestamp changes from run to run, so it is copied from the line under test. Comparing
    // the whole object still proves that the line holds no further keys.
    EXPECT_EQ(lines[5],
              Json({{"role", "assistant"}, {"content", "Both commands ran."}, {"timestamp", lines[5]["timestamp"]}}));
}

// The command sleeps for 30 seconds while each wait gives up after 20, so "(interrupted)" can't
// show up merely because the tool came to its end.
TEST(ConversationE2E, CtrlCDuringAToolEndsOnlyTheTurnAndRepairsTheExchange) {
    FakeModelServer server;
    server.push_sse(openai::tool_call_reply("call_sleep", "bash", Json{{"command", "sleep 30"}}));
    server.push_sse(openai::text_reply("Welcome back."));

    Conversation run(server, {"--task", "wait a while"});
    // The key is pressed only once the tool is known to be running; sent earlier, it would
    // interrupt the stream instead, which is the case of the next test.
    ASSERT_TRUE(run->wait_for_text("Running bash...", 20s)) << run->screen_text();
    run->key(Key::CtrlC);
    ASSERT_TRUE(run->wait_for_text("(interrupted)", 20s)) << run->screen_text();
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    run->type("are you there?\r");
    ASSERT_TRUE(run->wait_for_text("Welcome back.", 20s)) << run->screen_text();
    ASSERT_TRUE(wait_for_prompt(*run, 2)) << run->screen_text();
    run->type("exit\r");
    run.finish();

    EXPECT_EQ(run.status, "completed_by_user");
    ASSERT_EQ(server.request_count(), 2u);
    const Json messages = server.request(1).json()["messages"];
    // Only the system prompt and the two user messages are left. The assistant message with
    // call_sleep is gone: its call got no answer, and sending it back without one would break the
    // pairing of calls and answers.
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[1]["content"], "wait a while");
    EXPECT_EQ(messages[2]["content"], "are you there?");
}

TEST(ConversationE2E, CtrlCDuringAStreamEndsOnlyTheTurn) {
    FakeModelServer server;
    std::vector<std::string> partial = openai::Stream().role().text({"Thinking out loud"}).chunks();
    partial.pop_back();  // no "[DONE]": the reply is still under way when the user presses Ctrl+C
    server.push(Reply::stall(partial));
    server.push_sse(openai::text_reply("Fresh start."));

    Conversation run(server, {"--task", "think", "--no-titles"});
    ASSERT_TRUE(run->wait_for_text("Thinking out loud", 20s)) << run->screen_text();
    run->key(Key::CtrlC);
    ASSERT_TRUE(run->wait_for_text("(interrupted)", 20s)) << run->screen_text();
    // Leaving the turn is not enough. The agent must also close its connection to the stalled
    // reply, and the server sees that from its own side.
    EXPECT_TRUE(server.wait_for_client_close(20s));
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    run->type("go on\r");
    ASSERT_TRUE(run->wait_for_text("Fresh start.", 20s)) << run->screen_text();
    ASSERT_TRUE(wait_for_prompt(*run, 2));
    run->type("done\r");
    run.finish();
    EXPECT_EQ(run.status, "completed_by_user");
    EXPECT_EQ(run.turns, "3");
    const Json messages = server.request(1).json()["messages"];
    // System prompt, "think" and "go on": the text that was already on the screen when the key was
    // pressed does not go back to the model.
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[2]["content"], "go on");
}

// The server holds the chunks back until the test releases them, so the test decides how much of
// the reply the agent has seen when ESC arrives. The eight reasoning chunks lie between the
// visible text and the tail as room for the key to be noticed.
TEST(ConversationE2E, EscDuringAStreamEndsTheTurnAtTheNextChunkWithoutDrawingIt) {
    FakeModelServer server;
    openai::Stream stream;
    stream.role().text({"Visible part. "});
    for (int i = 0; i < 8; ++i) stream.reasoning({"hmm"});
    stream.text({"HIDDEN-TAIL"}).finish("stop");
    server.push(Reply::sse(stream.chunks()).gate());
    server.push_sse(openai::text_reply("Second reply."));

    Conversation run(server, {"--task", "talk"});
    // Lets through the role chunk and the visible text, and nothing after them.
    server.release(2);
    ASSERT_TRUE(run->wait_for_text("Visible part.", 20s)) << run->screen_text();
    run->key(Key::Esc);
    // Thinking chunks are never drawn, so whichever of them carries the check of
    // the ESC, nothing more of the reply reaches the screen.
    bool interrupted = false;
    // The key and the chunks reach the agent by different ways, so it isn't fixed which chunk
    // finds the ESC. One is released at a time, with up to 3 seconds to react, and the loop stops
    // at the first sign of the interruption. Even after eight rounds the tail is still held back,
    // so a failure here is not confused with a tail that was drawn.
    for (int i = 0; i < 8 && !interrupted; ++i) {
        server.release(1);
        interrupted = run->wait_for_text("(interrupted)", 3s);
    }
    ASSERT_TRUE(interrupted) << run->screen_text();
    // Frees the rest of the first reply so that the server isn't left holding it while the second
    // one is due.
    server.release_all();
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    EXPECT_EQ(run->screen_text().find("HIDDEN-TAIL"), std::string::npos);
    run->type("again\r");
    ASSERT_TRUE(run->wait_for_text("Second reply.", 20s)) << run->screen_text();
    ASSERT_TRUE(wait_for_prompt(*run, 2));
    run->type("quit\r");
    run.finish();
    EXPECT_EQ(run.status, "completed_by_user");
    // Checked once more at the very end, since a tail drawn late, during the second turn, would
    // escape the check above.
    EXPECT_EQ(run->screen_text().find("HIDDEN-TAIL"), std::string::npos);
    const Json messages = server.request(1).json()["messages"];
    // The interrupted reply is dropped from the history, visible part included, just as after
    // Ctrl+C.
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[2]["content"], "again");
}

TEST(ConversationE2E, RateLimitedAnswersAreRetriedAfterTheirWaits) {
    FakeModelServer server;
    for (int i = 0; i < 2; ++i) {
        server.push(openai::error_reply(429, "Rate limit reached for requests", "rate_limit_error", "rate_limit"));
    }
    server.push_sse(openai::text_reply("Made it through."));

    Conversation run(server, {"--task", "hello", "--fake-clock", "--no-titles"});
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    run->type("done\r");
    run.finish();

    const std::string screen = run->screen_text();
    EXPECT_NE(screen.find("[WARNING] Stream error: Error code: 429"), std::string::npos) << screen;
    // The leading full stop ties the wait to the end of the error text, so the two must stand in
    // one message.
    EXPECT_NE(screen.find(". Retrying in 2s..."), std::string::npos) << screen;
    EXPECT_NE(screen.find(". Retrying in 4s..."), std::string::npos) << screen;
    EXPECT_NE(screen.find("Made it through."), std::string::npos) << screen;
    // The wait doubles from 2 to 4 seconds. The driver reports the waits it was asked for, which
    // lets the test check them without depending on how long anything really took.
    EXPECT_EQ(run.waits, "[2.0,4.0]");
    EXPECT_EQ(run.status, "completed_by_user");
    // Two refusals and the reply that got through.
    EXPECT_EQ(server.request_count(), 3u);
}

// An empty reply is a stream that ends properly but has no text and no call. It is retried like an
// error, yet with a flat wait of 2 seconds instead of a doubling one.
TEST(ConversationE2E, SixEmptyRepliesEndInThePanelAndTheUsersNo) {
    FakeModelServer server;
    for (int i = 0; i < 6; ++i) server.push_sse(openai::Stream().role().finish("stop").chunks());

    Conversation run(server, {"--task", "hello", "--fake-clock"});
    ASSERT_TRUE(run->wait_for_text("Continue?", 20s)) << run->screen_text();
    run->type("n\r");
    run.finish();

    const std::string screen = run->screen_text();
    // Six attempts give five warnings and five waits, because the last failure leads to the panel
    // and its question instead of another retry.
    EXPECT_EQ(common::count_occurrences(screen, "[WARNING] Model returned empty response. Retrying in 2s..."), 5u)
        << screen;
    EXPECT_NE(screen.find("Empty Response"), std::string::npos);
    EXPECT_EQ(run.waits, "[2.0,2.0,2.0,2.0,2.0]");
    EXPECT_EQ(run.status, "completed_empty_response");
    // All six attempts belong to one turn; a retry doesn't count as a new one.
    EXPECT_EQ(run.turns, "1");
    EXPECT_EQ(server.request_count(), 6u);
    // The user's "n" ends the run as a failure, so a script that calls the command line can tell
    // it from a finished task.
    EXPECT_EQ(run.exit_status, 1);
}

// Replies whose stream fails after some text, in both protocols (a stream cut
// short, an error event, a chunk nested past the JSON depth bound): each is a
// failed attempt (warning, wait, next attempt), its half answer is never kept,
// and after the sixth the run ends in the Stream Error panel with status 1.
TEST(ConversationE2E, RepliesCutAfterTheirTextAreFailedAttemptsAndTheRunFails) {
    // Holds just the settings that are the same for each case. The two addresses depend on the
    // port of that case's server and are added inside the loop.
    const std::vector<std::pair<std::string, std::string>> direct_env = {{"USE_DIRECT_API", "1"},
                                                                         {"ORCHESTRATOR_API_KEY", "sk-orchestrator"},
                                                                         {"SWARM_API_KEY", "sk-swarm"},
                                                                         {"ORCHESTRATOR_MODEL", "claude-test"},
                                                                         {"FERROLT_API_KEY", "user-key"}};
    struct Case {
        std::string name;
        fakes::ModelApi api;
        // A function rather than a finished reply, so that each of the six attempts gets one built
        // afresh.
        std::function<Reply()> reply;
        std::string error;  // the start of the warning's error text
    };
    const std::vector<Case> cases = {
        {"chat completions closed without an end", fakes::ModelApi::OpenAI,
         [] {
             // Three chunks are the role and the two pieces of text. The connection then closes in
             // the normal way, so there is no transport error to notice and only the missing end
             // of the stream shows that the answer is incomplete.
             return openai::Stream().role().text({"Half an ", "answer"}).reply().end_cleanly_after(3);
         },
         "The reply ended before it was complete"},
        {"messages stream without message_stop", fakes::ModelApi::Anthropic,
         [] {
             // The same situation in the other protocol: the text block arrives whole, but no
             // message_stop follows it.
             return anthropic::Stream().message_start().text_block({"Half an ", "answer"}).reply();
         },
         "The reply ended before it was complete"},
        {"messages stream with an overloaded_error event", fakes::ModelApi::Anthropic,
         [] { return Reply::sse(fakes::fixture_chunks("anthropic-error-midstream.sse")); }, ""},
        {"chat completions chunk nested 100,000 deep", fakes::ModelApi::OpenAI,
         [] {
             // The brackets are balanced, so the chunk is well-formed JSON and only its depth,
             // 100,000 against a bound of 512, makes it fail. It goes in as raw text because the
             // nesting is part of the wire format here. The proper finish after it shows that a
             // later good ending does not rescue the reply.
             return openai::Stream()
                 .role()
                 .text({"Half an ", "answer"})
                 .raw("data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": " + std::string(100000, '[') +
                      std::string(100000, ']') + "}}]}\n\n")
                 .finish("stop")
                 .reply();
         },
         "Stream payload nests deeper than 512 levels"},
        {"messages event nested 100,000 deep", fakes::ModelApi::Anthropic,
         [] {
             // Repeats the depth check for the Messages parser, again with a valid message_stop
             // behind the bad event.
             return anthropic::Stream()
                 .message_start()
                 .text_block({"Half an ", "answer"})
                 .raw("event: content_block_delta\ndata: {\"type\": \"content_block_delta\", \"delta\": " +
                      std::string(100000, '[') + std::string(100000, ']') + "}\n\n")
                 .message_stop()
                 .reply();
         },
         "Stream payload nests deeper than 512 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server(c.api);
        for (int i = 0; i < 6; ++i) server.push(c.reply());
        const bool direct = c.api == fakes::ModelApi::Anthropic;
        std::vector<std::pair<std::string, std::string>> env;
        if (direct) {
            env = direct_env;
            // The swarm address needs the /v1 path added here, while the Anthropic one takes the
            // server's base_url as it is.
            env.emplace_back("SWARM_BASE_URL", server.origin() + "/v1");
            env.emplace_back("ANTHROPIC_BASE_URL", server.base_url());
        }
        Conversation run(server, {"--task", "hello", "--fake-clock", "--no-titles"}, env, /*self_hosted=*/!direct);
        // The waits add up to 2 + 4 + 8 + 16 + 32 = 62 seconds, far beyond this limit of 20, so
        // the test depends on the fake clock not really sleeping.
        ASSERT_TRUE(run->wait_for_text("Continue?", 20s)) << run->screen_text();
        run->type("n\r");
        run.finish();

        const std::string screen = run->screen_text();
        // Five, not six: the sixth failure is reported by the panel.
        EXPECT_EQ(common::count_occurrences(screen, "[WARNING] Stream error: " + c.error), 5u) << screen;
        EXPECT_NE(screen.find("Stream Error"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Failed after 6 attempts."), std::string::npos) << screen;
        EXPECT_EQ(run.waits, "[2.0,4.0,8.0,16.0,32.0]");
        EXPECT_EQ(run.status, "completed_empty_response");
        EXPECT_EQ(server.request_count(), 6u);
        EXPECT_EQ(run.exit_status, 1);
        // Index 5 is the sixth and last attempt. Had any failed attempt left its half answer in
        // the history, it would show up in this request.
        const Json last_request = server.request(5).json();
        EXPECT_EQ(last_request.dump().find("Half an"), std::string::npos) << last_request.dump();

        const std::vector<Json> lines = session_lines(run->home(), run.session_id);
        // The session file keeps the user's message and nothing from the six failed replies.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["role"], "user");
        EXPECT_EQ(lines[0]["content"], "hello");
    }
}

TEST(ConversationE2E, StopHookBlockingOnceSendsItsReasonAsTheNextMessage) {
    FakeModelServer server;
    server.push_sse(openai::text_reply("First answer."));
    server.push_sse(openai::text_reply("Second answer."));

    // The process id keeps test processes that run side by side out of each other's folders. A
    // folder left behind under the same id is cleared first, so old sessions or hooks can't leak
    // in.
    const fs::path home = fs::temp_directory_path() / ("vantu_agent_hook_" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".vantu");
    // The command looks for "stop_hook_active": false in the JSON on its standard input, and the
    // pattern depends on the space after the colon. At the first stop it matches and prints the
    // decision to block. At the second the flag is no longer false, grep finds nothing, and "||
    // true" turns that into a silent success, so the stop goes through. Without this condition the
    // hook would block again and again.
    const Json hooks = {
        {"hooks",
         {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"},
                                                         {"command",
                                                          "grep -q '\"stop_hook_active\": false' && echo "
                                                          "'{\"decision\": \"block\", \"reason\": \"Run the tests "
                                                          "too\"}' || true"}}})}}})}}}};
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before the driver starts and reads it.
    std::ofstream(home / ".vantu" / "hooks.json") << hooks.dump(2);

    // Without --no-titles the first text answer of a new session may set off a title request in
    // the background, which could take the second scripted reply.
    std::vector<std::string> argv = {AGENT_DRIVER, "--task", "start", "--no-titles"};
    // The harness is used directly because this test has to prepare the home folder before the
    // start, and Conversation has no parameter for one.
    PtyHarness term(fakes::PtyOptions{.argv = argv,
                                      .home = home.string(),
                                      .env = {{"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}},
                                      .rows = 60,
                                      .cols = 120});
    ASSERT_TRUE(term.wait_for_text("Second answer.", 20s)) << term.screen_text();
    // The first prompt comes only now: the blocked stop went straight on to a second request
    // without asking the user.
    ASSERT_TRUE(wait_for_prompt(term, 1)) << term.screen_text();
    term.type("done\r");
    ASSERT_TRUE(term.wait_for_text("STATUS=", 20s));
    const std::string screen = term.screen_text();
    EXPECT_EQ(common::count_occurrences(screen, "[HOOK] Run the tests too"), 1u) << screen;
    EXPECT_EQ(outcome_field(screen, "STATUS"), "completed_by_user");
    EXPECT_EQ(outcome_field(screen, "TURNS"), "2");
    ASSERT_EQ(server.request_count(), 2u);
    const Json messages = server.request(1).json()["messages"];
    // System prompt, "start", the first answer and the hook's reason. The reason is sent in the
    // user role, so the model takes it as the next instruction.
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[2], Json({{"role", "assistant"}, {"content", "First answer."}}));
    EXPECT_EQ(messages[3], Json({{"role", "user"}, {"content", "Run the tests too"}}));
    // The driver has to be gone before its home is deleted, or it could still be writing there.
    term.wait_exit(20s);
    fs::remove_all(home);
}

TEST(ConversationE2E, FirstTextAnswerOfANewSessionGetsItsTitleInTheBackground) {
    FakeModelServer server;
    server.push_sse(openai::text_reply("Hello there."));
    // The title reply is one plain JSON object, not an event stream. Its text comes wrapped in
    // quotes and ends in a full stop, as models often write titles.
    server.push(Reply::json(
        200, Json{{"id", "chatcmpl-title"},
                  {"object", "chat.completion"},
                  {"choices", Json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", "\"Greeting The User.\""}}},
                                            {"finish_reason", "stop"}}})}}));

    Conversation run(server, {"--task", "say hello"});
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    // The title request runs beside the prompt, so seeing the prompt doesn't mean that it has been
    // sent.
    ASSERT_TRUE(server.wait_for_requests(2, 20s));
    EXPECT_EQ(server.request(1).json()["model"], "vantu-glm5");
    // The key must be missing altogether; "stream": false would fail here too.
    EXPECT_FALSE(server.request(1).json().contains("stream"));
    // The title is written by the background thread once its request is answered.
    const auto titled = [&] {
        for (const auto& project : fs::directory_iterator(fs::path(run->home()) / ".vantu" / "projects")) {
            // A file that doesn't exist yet gives no text, so the poll just tries again. The
            // search is for the bare words, which are found whether or not the quotes and the full
            // stop were removed.
            const auto text = common::read_file(project.path() / "metadata.json", common::kStoreFileBytes);
            if (text && text->find("Greeting The User") != std::string::npos) return true;
        }
        return false;
    };
    // Done before the conversation is ended, so the exit can't overtake the background thread that
    // writes the title.
    ASSERT_TRUE(poll_until(titled, 20s));
    run->type("done\r");
    run.finish();
    EXPECT_EQ(run.status, "completed_by_user");
    EXPECT_EQ(server.request_count(), 2u);
}

// Runs a tool and then answers in text, like the chat-completions conversations, but with the
// service chosen by the direct API settings. Status and turn count must come out the same way.
TEST(ConversationE2E, DirectModeRunsTheSameConversationAgainstTheMessagesApi) {
    FakeModelServer server(fakes::ModelApi::Anthropic);
    server.push_sse(anthropic::tool_use_reply("toolu_1", "bash", Json{{"command", "echo direct-run"}}));
    server.push_sse(anthropic::text_reply("Direct answer."));

    Conversation run(server, {"--task", "go direct"},
                     {{"USE_DIRECT_API", "1"},
                      {"ORCHESTRATOR_API_KEY", "sk-orchestrator"},
                      {"SWARM_API_KEY", "sk-swarm"},
                      {"ORCHESTRATOR_MODEL", "claude-test"},
                      {"SWARM_BASE_URL", server.origin() + "/v1"},
                      {"FERROLT_API_KEY", "user-key"},
                      {"ANTHROPIC_BASE_URL", server.base_url()}},
                     /*self_hosted=*/false);
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    run->type("finish\r");
    run.finish();

    EXPECT_NE(run->screen_text().find("Direct answer."), std::string::npos) << run->screen_text();
    EXPECT_EQ(run.status, "completed_by_user");
    EXPECT_EQ(run.turns, "2");
    ASSERT_EQ(server.request_count(), 2u);
    const Json second = server.request(1).json();
    EXPECT_EQ(second["model"], "claude-test");
    const std::string body = second.dump();
    // In the Messages API a tool's answer is a tool_result block inside a message, not a message
    // with the role "tool", so the test searches the whole body rather than a fixed index.
    EXPECT_NE(body.find("tool_result"), std::string::npos) << body;
    EXPECT_NE(body.find("direct-run"), std::string::npos) << body;
}

// The builders write JSON, which holds no undecodable byte: "<FF>" stands in for
// the raw byte 0xFF and is swapped for it on the wire.
std::vector<std::string> with_byte_ff(std::vector<std::string> chunks) {
    for (auto& chunk : chunks) {
        for (auto at = chunk.find("<FF>"); at != std::string::npos; at = chunk.find("<FF>", at)) {
            // Four characters become one byte, so "Caf<FF> " shrinks from 8 bytes to 5. The next
            // search starts on the new byte, which can't begin another marker, so the loop moves
            // on and ends.
            chunk.replace(at, 4, "\xFF");
        }
    }
    return chunks;
}

// A byte that is no UTF-8 in a text delta and in a tool call's arguments costs
// that character only: the reply is shown and kept, its call runs, and no retry
// is spent on it, through either service.
TEST(ConversationE2E, UndecodableBytesInAStreamedReplyKeepTheReply) {
    // The UTF-8 form of U+FFFD, the replacement character that an undecodable byte turns into.
    const std::string fffd = "\xEF\xBF\xBD";
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "Messages" : "chat-completions");
        FakeModelServer server(direct ? fakes::ModelApi::Anthropic : fakes::ModelApi::OpenAI);
        std::vector<std::pair<std::string, std::string>> env;
        if (direct) {
            server.push_sse(with_byte_ff(anthropic::Stream()
                                             .message_start()
                                             .text_block({"Caf<FF> ", "note."})
                                             .tool_use_block("toolu_1", "bash", {"{\"command\": ", "\"echo ok-<FF>\"}"})
                                             .message_delta("tool_use", 5)
                                             .message_stop()
                                             .chunks()));
            server.push_sse(anthropic::text_reply("Finished."));
            env = fakes::direct_mode_env(server);
        } else {
            server.push_sse(with_byte_ff(openai::Stream()
                                             .role()
                                             .text({"Caf<FF> ", "note."})
                                             .tool_call(0, "call_1", "bash", {"{\"command\": ", "\"echo ok-<FF>\"}"})
                                             .finish("tool_calls")
                                             .chunks()));
            server.push_sse(openai::text_reply("Finished."));
        }
        Conversation run(server, {"--task", "go", "--fake-clock", "--no-titles"}, env, /*self_hosted=*/!direct);
        ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
        run->type("done\r");
        run.finish();

        const std::string screen = run->screen_text();
        EXPECT_NE(screen.find("Caf" + fffd + " note."), std::string::npos) << screen;
        EXPECT_NE(screen.find("Finished."), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Retrying"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("not JSON"), std::string::npos) << screen;
        // No waits at all means that no attempt was counted as failed, and the request count below
        // confirms it.
        EXPECT_EQ(run.waits, "[]");
        EXPECT_EQ(run.status, "completed_by_user");
        ASSERT_EQ(server.request_count(), 2u) << "one request for each reply";

        // The call ran with its argument as decoded, and its output went back.
        const std::string second = server.request(1).json().dump();
        EXPECT_NE(second.find("Caf" + fffd + " note."), std::string::npos) << second;
        EXPECT_NE(second.find("echo ok-" + fffd), std::string::npos) << second;
        EXPECT_NE(second.find(R"(ok-\\ufffd\\n)"), std::string::npos) << second;

        const std::vector<Json> lines = session_lines(run->home(), run.session_id);
        // Needs at least the user message, the assistant message and the tool answer, as the
        // checks below read up to index 2.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1]["content"], "Caf" + fffd + " note.");
        EXPECT_NE(common::dumps(lines[2]).find(R"(ok-\\ufffd\\n)"), std::string::npos) << lines[2].dump();
    }
}

// The builders write JSON from UTF-8, which holds no half of a UTF-16 pair: "<HI>"
// and "<LO>" stand in for the escapes "\ud83d" and "\ude00" and are swapped for them.
std::vector<std::string> with_surrogate_halves(std::vector<std::string> chunks) {
    for (auto& chunk : chunks) {
        for (auto [marker, escape] : {std::pair<std::string, std::string>{"<HI>", "\\ud83d"}, {"<LO>", "\\ude00"}}) {
            for (auto at = chunk.find(marker); at != std::string::npos; at = chunk.find(marker, at)) {
                chunk.replace(at, marker.size(), escape);
            }
        }
    }
    return chunks;
}

// A server that cuts "😀" into its UTF-16 halves between two deltas, in the text
// and in a call's arguments: the emoji is shown, stored and sent back whole, the
// call runs with it, and a half left alone at the end of a reply is U+FFFD. One
// request per reply, through either service.
TEST(ConversationE2E, EmojiCutIntoSurrogateHalvesBetweenDeltasIsJoined) {
    // The UTF-8 form of U+1F600. Its halves are d83d and de00: 0x10000 + 0x3d * 0x400 + 0x200 =
    // 0x1F600. Either half alone is no character, so a decoder that handles each delta by itself
    // can't produce this result.
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string fffd = "\xEF\xBF\xBD";
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "Messages" : "chat-completions");
        FakeModelServer server(direct ? fakes::ModelApi::Anthropic : fakes::ModelApi::OpenAI);
        std::vector<std::pair<std::string, std::string>> env;
        if (direct) {
            server.push_sse(with_surrogate_halves(
                anthropic::Stream()
                    .message_start()
                    .text_block({"Smile <HI>", "<LO> now."})
                    .tool_use_block("toolu_1", "bash", {"{\"command\": \"echo ok-<HI>", "<LO>\"}"})
                    .message_delta("tool_use", 5)
                    .message_stop()
                    .chunks()));
            // Built by hand instead of with text_reply, so that the last delta ends in a high half
            // with nothing after it. While the stream runs, a later delta could still complete it;
            // only the end of the reply settles that it is U+FFFD.
            server.push_sse(with_surrogate_halves(anthropic::Stream()
                                                      .message_start()
                                                      .text_block({"Finished", ".<HI>"})
                                                      .message_delta("end_turn", 5)
                                                      .message_stop()
                                                      .chunks()));
            env = fakes::direct_mode_env(server);
        } else {
            server.push_sse(
                with_surrogate_halves(openai::Stream()
                                          .role()
                                          .text({"Smile <HI>", "<LO> now."})
                                          .tool_call(0, "call_1", "bash", {"{\"command\": \"echo ok-<HI>", "<LO>\"}"})
                                          .finish("tool_calls")
                                          .chunks()));
            // The same lone half at the end, for the chat completions stream.
            server.push_sse(
                with_surrogate_halves(openai::Stream().role().text({"Finished", ".<HI>"}).finish("stop").chunks()));
        }
        Conversation run(server, {"--task", "go", "--fake-clock", "--no-titles"}, env, /*self_hosted=*/!direct);
        ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
        run->type("done\r");
        run.finish();

        const std::string screen = run->screen_text();
        EXPECT_NE(screen.find("Smile " + emoji + " now."), std::string::npos) << screen;
        EXPECT_NE(screen.find("Finished." + fffd), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Retrying"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("not JSON"), std::string::npos) << screen;
        EXPECT_EQ(run.waits, "[]");
        EXPECT_EQ(run.status, "completed_by_user");
        ASSERT_EQ(server.request_count(), 2u) << "one request for each reply";

        // The call ran with the whole emoji, and the text went back whole.
        const std::string second = server.request(1).json().dump();
        EXPECT_NE(second.find("Smile " + emoji + " now."), std::string::npos) << second;
        EXPECT_NE(second.find("echo ok-" + emoji), std::string::npos) << second;
        // In ASCII JSON an emoji is written as its two halves, and the request doubles the
        // backslashes once more. The half escapes are expected here as a pair, side by side,
        // followed by the newline that echo printed.
        EXPECT_NE(second.find(R"(ok-\\ud83d\\ude00\\n)"), std::string::npos) << second;

        const std::vector<Json> lines = session_lines(run->home(), run.session_id);
        // One more than in the test above, because the final reply with its lone half is read at
        // index 3.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1]["content"], "Smile " + emoji + " now.");
        EXPECT_NE(common::dumps(lines[2]).find(R"(ok-\\ud83d\\ude00\\n)"), std::string::npos) << lines[2].dump();
        EXPECT_EQ(lines[3]["content"], "Finished." + fffd);
    }
}

// Runs the driver as a plain child process, without a terminal. The tool loop must still go
// through both requests, and when there is no further input to read the run counts as completed by
// the user, with exit status 0.
TEST(ConversationE2E, ClosedStandardInputRunsTheTaskAndEndsCompleted) {
    FakeModelServer server;
    server.push_sse(openai::tool_call_reply("call_1", "bash", Json{{"command", "echo piped-run"}}));
    server.push_sse(openai::text_reply("Task finished."));

    const fs::path home = fs::temp_directory_path() / ("vantu_agent_stdin_" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    common::ProcessOptions options;
    options.argv = {AGENT_DRIVER, "--task", "do it"};
    options.cwd = home.string();
    options.env_set = {{"HOME", home.string()}, {"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}};
    // Bounds the test in case the driver waits for input that will not come.
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);
    // The process has ended and its output is in memory, so the folder can go before the checks.
    fs::remove_all(home);

    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Task finished."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("STATUS=completed_by_user"), std::string::npos) << result.out;
    EXPECT_EQ(server.request_count(), 2u);
}

// Text from the model that would drive the terminal: each sequence with the text
// it shows as once made safe. The ESC of the last one ends a chunk of its own.
struct HostileText {
    std::string raw;
    std::string shown;
};

const std::vector<HostileText>& hostile_reply_pieces() {
    // ESC is shown as ^[ and BEL as ^G, so the rest of a sequence stays readable as plain text.
    // The last piece uses U+009B, the one-character form of ESC [, and is shown in the
    // two-character form. Its literal is split because \x9b would otherwise take the following "2"
    // as another hex digit.
    static const std::vector<HostileText> pieces = {
        {"clip \x1b]52;c;aGVsbG8=\x1b\\ end", "clip ^[]52;c;aGVsbG8=^[\\ end"},
        {"title \x1b]0;pwned-title\x07 end", "title ^[]0;pwned-title^G end"},
        {"alt \x1b[?1049h end", "alt ^[[?1049h end"},
        {"ask \x1b[6n end", "ask ^[[6n end"},
        {"dcs \x1bPpwned-dcs\x1b\\ end", "dcs ^[Ppwned-dcs^[\\ end"},
        {"eight \xc2\x9b"
         "2J end",
         "eight ^[[2J end"},
    };
    return pieces;
}

TEST(ConversationE2E, EscapeSequencesFromTheModelAreShownNotObeyedAndKeptWhole) {
    std::vector<std::string> text_chunks;
    std::string reply_text;
    for (const HostileText& piece : hostile_reply_pieces()) {
        // The blank line puts each piece in a paragraph of its own, so its shown form can be
        // searched for on its own. The same text is added to reply_text, which must equal the
        // chunks joined together.
        text_chunks.push_back(piece.raw + "\n\n");
        reply_text += piece.raw + "\n\n";
    }
    text_chunks.push_back("split \x1b");  // the sequence goes on in the next chunk
    text_chunks.push_back("]2;split-title\x07 end");
    reply_text += "split \x1b]2;split-title\x07 end";
    const std::string file_path = "/nowhere/f\x1b]52;c;dG9vbA==\x07\x1b[?1049h";
    // The "#" makes the shell treat the rest as a comment, so the control characters are part of
    // the command that is displayed but don't change what runs. The literal is split before "6n"
    // for the same hex digit reason as above.
    const std::string command =
        "echo tool-ran # \x1b]0;tool-title\x07 \xc2\x9b"
        "6n";

    FakeModelServer server;
    server.push(openai::Stream()
                    .role()
                    .text(text_chunks)
                    .tool_call(0, "call_read", "read", {common::dumps(Json{{"file_path", file_path}})})
                    .tool_call(1, "call_bash", "bash", {tool_args(command)})
                    .finish("tool_calls")
                    .reply());
    server.push_sse(openai::text_reply("All done."));

    Conversation run(server, {"--task", "show me", "--no-titles"});
    ASSERT_TRUE(wait_for_prompt(*run, 1)) << run->screen_text();
    run->type("done\r");
    run.finish();
    EXPECT_EQ(run.status, "completed_by_user");

    const std::string screen = run->screen_text();
    for (const HostileText& piece : hostile_reply_pieces())
        EXPECT_NE(screen.find(piece.shown), std::string::npos) << screen;
    EXPECT_NE(screen.find("split ^[]2;split-title^G end"), std::string::npos) << screen;
    EXPECT_NE(screen.find("/nowhere/f^[]52;c;dG9vbA==^G^[[?1049h"), std::string::npos) << screen;
    EXPECT_NE(screen.find("echo tool-ran # ^[]0;tool-title^G ^[[6n"), std::string::npos) << screen;

    // The screen alone can't prove this, because a terminal acts on a sequence and shows nothing
    // of it. The raw bytes written by the driver are searched instead.
    const std::string raw = run->raw_output();
    // The driver draws with escape sequences of its own, so ESC as such is allowed and the list
    // names the beginnings of the model's sequences. Three entries are general: no device control
    // string, no U+009B and no BEL may appear anywhere, not even from the driver itself.
    for (std::string_view control : {"\x1b]52", "\x1b]0;pwned", "\x1b]2;split", "\x1b]0;tool", "\x1b[?1049h", "\x1b[6n",
                                     "\x1bP", "\xc2\x9b", "\x07"}) {
        // PrintToString writes the control characters in escaped form, so a failure message
        // doesn't send them to the terminal of whoever runs the tests.
        EXPECT_EQ(raw.find(control), std::string::npos) << testing::PrintToString(std::string(control));
    }

    // What goes back to the model and into the session file is the reply as it came.
    ASSERT_EQ(server.request_count(), 2u);
    const Json sent = server.request(1).json()["messages"];
    ASSERT_GE(sent.size(), 3u) << sent.dump();
    // Compared in full, with the sequence that was split between two chunks joined again. Making
    // text fit for display must therefore work on a copy and leave the stored message alone.
    EXPECT_EQ(sent[2]["content"], reply_text);
    ASSERT_EQ(sent[2]["tool_calls"].size(), 2u);
    // The arguments are parsed before the comparison, so the check is on the decoded path and not
    // on how the JSON was spaced or escaped.
    EXPECT_EQ(Json::parse(sent[2]["tool_calls"][0]["function"]["arguments"].get<std::string>())["file_path"],
              file_path);
    EXPECT_EQ(Json::parse(sent[2]["tool_calls"][1]["function"]["arguments"].get<std::string>())["command"], command);

    const std::vector<Json> lines = session_lines(run->home(), run.session_id);
    ASSERT_GE(lines.size(), 2u);
    // The same demand on the session file: index 1 is the assistant message, as the file starts
    // with the user's task.
    EXPECT_EQ(lines[1]["content"], reply_text);
    EXPECT_EQ(Json::parse(lines[1]["tool_calls"][0]["function"]["arguments"].get<std::string>())["file_path"],
              file_path);
    EXPECT_EQ(Json::parse(lines[1]["tool_calls"][1]["function"]["arguments"].get<std::string>())["command"], command);
}

}  // namespace
}  // namespace vantu::agent
