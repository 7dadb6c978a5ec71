// The vantu binary against a model endpoint gone wrong, in both protocols: JSON
// nested far past the depth bound in a streamed chunk or in a tool call's
// arguments, replies that never end, and stored calls whose ids read alike once
// mended. Nothing of it may end vantu by a signal or take the machine's memory.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/large_text_runs.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::PtyHarness;
using fakes::Reply;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
constexpr long kMemoryBoundKib = 200 * 1024;
const std::string kSession = "3f2a9c1e-0000-4000-8000-0000000000e1";

std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct HostileEndpoint : ::testing::TestWithParam<ModelApi> {
    fakes::TempHome home;
    FakeModelServer server{GetParam()};
    fs::path project = home.path() / "proj";

    void SetUp() override {
        fs::create_directories(project);
        // Direct mode offers a sign-in on a first run; a stored one skips the offer.
        if (direct()) {
            fs::create_directories(home.vantu());
            std::ofstream(home.vantu() / "auth.json") << R"({"access_token": "token", "user": {}})";
        }
    }

    bool direct() const { return GetParam() == ModelApi::Anthropic; }

    std::unique_ptr<PtyHarness> start(std::vector<std::string> arguments) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"VANTU_LLM_URL", server.origin()}};
        if (direct()) {
            options.env = fakes::direct_mode_env(server);
            options.env.emplace_back("FERROLT_API_URL", "http://127.0.0.1:9");  // nothing listens there
        }
        options.rows = 50;
        options.cols = 120;
        return std::make_unique<PtyHarness>(options);
    }

    // A text answer in the endpoint's protocol.
    std::vector<std::string> text_reply(const std::string& text) const {
        return direct() ? fakes::anthropic::text_reply(text) : fakes::openai::text_reply(text);
    }

    // The stored lines of the one session file of the project.
    std::vector<Json> stored_lines() const {
        std::vector<Json> lines;
        for (const auto& entry : fs::directory_iterator(test_support::project_dir(home.path(), project.string()))) {
            if (entry.path().extension() != ".jsonl") continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) lines.push_back(common::parse_json(line));
        }
        return lines;
    }
};

// The peak memory of a running process so far, in KiB; 0 when it cannot be read.
long peak_so_far_kib(pid_t pid) {
    std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status_file, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// ---- JSON nested past the depth bound, and chunks of too many values ----

// `count` tiny values joined by commas: "0,0,...,0", or the tool-call pieces of a chat chunk.
std::string tiny_values(std::size_t count, const std::string& each) {
    std::string values;
    values.reserve(count * (each.size() + 1));
    for (std::size_t i = 0; i < count; ++i) values += (i ? "," : "") + each;
    return values;
}

// A reply whose stream brings, after some text, a chunk refused before anything
// of it is read: one nested 100,000 deep, or one of 24 MB holding millions of
// tiny values (tool-call pieces, or numbers beside a text delta). Either is
// refused as text that is no JSON is, so the attempt is a stream error, retried
// after its wait, and the next reply is the answer; the refused chunk never
// became a tree (read whole, the large one would take over 300 MB).
TEST_P(HostileEndpoint, AChunkPastABoundIsAStreamErrorAndTheNextAttemptAnswers) {
    const std::string deep = nested_array(100000);
    const std::string pieces = tiny_values(500000, R"({"index": 0, "function": {"arguments": "a\ud83d"}})");
    const std::string numbers = tiny_values(12000000, "0");
    const struct {
        const char* name;
        std::string chat_delta;      // the delta of a chat chunk
        std::string messages_event;  // the members of a Messages event beside its type
        std::string warning;
    } cases[] = {
        {"nested 100,000 deep", "{\"content\": " + deep + "}",
         "\"index\": 0, \"delta\": {\"type\": \"text_delta\", \"text\": " + deep + "}",
         "Stream payload nests deeper than 512 levels"},
        {"24 MB of tiny values", "{\"tool_calls\": [" + pieces + "]}",
         "\"index\": 0, \"delta\": {\"type\": \"text_delta\", \"text\": \"a\"}, \"x\": [" + numbers + "]",
         "Stream payload holds more than 200000 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.vantu() / "projects");
        const std::size_t requests_before = server.request_count();
        if (direct()) {
            server.push(fakes::anthropic::Stream()
                            .message_start()
                            .text_block({"Half an ", "answer"})
                            .raw("event: content_block_delta\ndata: {\"type\": \"content_block_delta\", " +
                                 c.messages_event + "}\n\n")
                            .message_stop()
                            .reply());
        } else {
            server.push(fakes::openai::Stream()
                            .role()
                            .text({"Half an ", "answer"})
                            .raw("data: {\"choices\": [{\"index\": 0, \"delta\": " + c.chat_delta + "}]}\n\n")
                            .finish("stop")
                            .reply());
        }
        server.push_sse(text_reply("Recovered."));

        auto vantu = start({"--say hello"});
        ASSERT_TRUE(vantu->wait_for_text("Recovered.", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
        EXPECT_NE(vantu->screen_text().find("[WARNING] Stream error: " + c.warning), std::string::npos)
            << vantu->screen_text();
        // The program's own peak (the one counted at its exit also holds the test's
        // image, which the fork copied before vantu began), within 30 MB and five
        // times the chunk.
        const long peak_kib = peak_so_far_kib(vantu->pid());
        const long chunk_kib = static_cast<long>((direct() ? c.messages_event : c.chat_delta).size() / 1024);
        EXPECT_GT(peak_kib, 0);
        EXPECT_LT(peak_kib, 30 * 1024 + 5 * chunk_kib);
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

        ASSERT_GE(server.request_count(), requests_before + 2);  // a title may be asked for after the answer
        EXPECT_EQ(server.request(requests_before + 1).body.find("Half an"), std::string::npos);
        const std::vector<Json> lines = stored_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1]["content"], "Recovered.");
    }
}

// A tool call whose arguments nest 100,000 deep is refused as arguments that are
// no JSON are: the tool answers with an argument error and the conversation goes on.
TEST_P(HostileEndpoint, ToolArgumentsNestedTooDeepGiveAnArgumentError) {
    const std::string arguments = "{\"command\": " + nested_array(100000) + "}";
    const std::vector<std::string> pieces = fakes::split_text(arguments, 4096);
    if (direct()) {
        server.push(fakes::anthropic::Stream()
                        .message_start()
                        .tool_use_block("toolu_deep", "bash", pieces)
                        .message_delta("tool_use", 7)
                        .message_stop()
                        .reply());
    } else {
        server.push(
            fakes::openai::Stream().role().tool_call(0, "call_deep", "bash", pieces).finish("tool_calls").reply());
    }
    server.push_sse(text_reply("Seen the error."));

    auto vantu = start({"--run it"});
    ASSERT_TRUE(vantu->wait_for_text("Seen the error.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    ASSERT_GE(server.request_count(), 2u);
    const Json messages = server.request(1).json()["messages"];
    const std::string result = direct() ? messages.back()["content"][0]["content"].get<std::string>()
                                        : messages.back()["content"].get<std::string>();
    const Json record = common::parse_json(result);
    EXPECT_EQ(record["success"], false);
    EXPECT_EQ(record["error"].get<std::string>().rfind("Tool parameter error: ", 0), 0u) << result;
    if (direct()) {
        EXPECT_EQ(messages[1]["content"][0]["input"], Json::object());
    }
}

// ---- Markdown nested past the depth bound ----

// Answers a model stuck repeating one mark writes, each streamed in pieces.
std::vector<std::string> deeply_nested_answers() {
    auto repeated = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    const int n = 100000;
    return {
        repeated(">", n) + " ENDQUOTES",
        repeated("- ", n) + "ENDBULLETS",
        repeated("1. ", n) + "ENDNUMBERS",
        repeated("*", n) + "ENDEMPHASIS" + repeated("*", n),
        repeated("> - 1. **_", n / 5) + "ENDMIXED" + repeated("_**", n / 5),
    };
}

// Quotes, bullets, numbered items and emphasis nested 100,000 deep, and all of
// them mixed: each answer is shown while it streams and when it is done, stored
// whole, the run ends with status 0, and --continue then answers.
TEST_P(HostileEndpoint, AnswersNestedDeepAreShownStoredAndContinued) {
    for (const std::string& answer : deeply_nested_answers()) {
        const std::size_t end = answer.find("END");
        const std::string last_word = answer.substr(end, answer.find_first_of("*_", end) - end);
        SCOPED_TRACE(last_word);
        // A session with its title already: no title is asked for after the answer.
        fs::remove_all(home.vantu() / "projects");
        sessions::HistoryManager().get_project_dir(project.string());
        std::ofstream(test_support::project_dir(home.path(), project.string()) / (kSession + ".jsonl"))
            << "{\"role\": \"user\", \"content\": \"hello\"}\n{\"role\": \"assistant\", \"content\": \"Hi.\"}\n";
        sessions::HistoryManager().update_session_metadata(project.string(), kSession);
        sessions::HistoryManager().update_session_title(project.string(), kSession, "Deep answers");
        const std::vector<std::string> pieces = fakes::split_text(answer, 4096);
        if (direct()) {
            server.push(fakes::anthropic::Stream().message_start().text_block(pieces).message_stop().reply());
        } else {
            server.push(fakes::openai::Stream().role().text(pieces).finish("stop").reply());
        }
        server.push_sse(text_reply("Resumed."));

        auto vantu = start({"--continue", "--question"});
        // The mixed answer's closing marks, shown as text, can scroll its last word
        // off the screen: what reached the terminal is what was shown.
        ASSERT_TRUE(vantu->wait_for_raw(last_word, kLimit)) << vantu->screen_text();
        ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
        const std::vector<Json> lines = stored_lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[3]["content"], answer);

        auto resumed = start({"--continue", "--and now?"});
        ASSERT_TRUE(resumed->wait_for_text("Resumed.", kLimit)) << resumed->screen_text();
        ASSERT_TRUE(test_support::wait_for_prompt(*resumed, kLimit)) << resumed->screen_text();
        resumed->type("exit\r");
        EXPECT_EQ(resumed->wait_exit(kLimit), 0) << resumed->screen_text();
        EXPECT_NE(server.request(server.request_count() - 1).body.find(last_word), std::string::npos);
    }
}

// ---- replies that never end ----

struct EndlessCase {
    const char* name;
    bool one_line;  // one SSE line without its end, else text deltas without end
};

// Waits for the program to end by itself, ending it first should it pass the
// memory bound (an endless reply held whole would take the machine's memory).
std::optional<int> wait_exit_within_memory(PtyHarness& vantu, long bound_kib, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = vantu.wait_exit(200ms)) return status;
        if (const long peak = peak_so_far_kib(vantu.pid()); peak > bound_kib) {
            ADD_FAILURE() << "vantu passed " << bound_kib << " KiB: " << peak << " KiB";
            ::kill(vantu.pid(), SIGKILL);
        }
    }
    return std::nullopt;
}

// Runs vantu against `reply` and expects the reply bound's ending: the run reports
// it and ends by itself with status 1, without retries, within 200 MB, and
// nothing of the reply is kept.
void expect_ending_at_the_bound(HostileEndpoint& test, fakes::Reply reply) {
    fs::remove_all(test.home.vantu() / "projects");
    const std::size_t requests_before = test.server.request_count();
    test.server.push(std::move(reply));

    auto vantu = test.start({"--tell me everything"});
    const std::optional<int> status = wait_exit_within_memory(*vantu, kMemoryBoundKib, 240s);
    ASSERT_TRUE(status) << vantu->screen_text();
    EXPECT_EQ(*status, 1) << vantu->screen_text();
    ASSERT_TRUE(vantu->peak_memory_kib());
    EXPECT_LT(*vantu->peak_memory_kib(), kMemoryBoundKib);
    const std::string raw = vantu->raw_output();
    EXPECT_NE(raw.find("[ERROR] The reply passed the limit of 32 MiB for one reply"), std::string::npos)
        << vantu->screen_text();
    EXPECT_EQ(raw.find("Retrying"), std::string::npos);
    EXPECT_EQ(test.server.request_count(), requests_before + 1);

    const std::vector<Json> lines = test.stored_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["content"], "tell me everything");
}

TEST_P(HostileEndpoint, AReplyWithoutEndStopsAtTheBoundAndTheRunFails) {
    for (const EndlessCase& c :
         {EndlessCase{"text deltas without end", false}, EndlessCase{"one endless line", true}}) {
        SCOPED_TRACE(c.name);
        expect_ending_at_the_bound(*this, fakes::endless_text_reply(GetParam(), c.one_line));
    }
}

// New tool calls without end, with ids and names of 64 KiB or tiny ones without
// arguments: each call counts toward the same bound, so the run ends the same way.
TEST_P(HostileEndpoint, NewToolCallsWithoutEndStopAtTheBound) {
    for (const std::size_t label_bytes : {std::size_t{64} << 10, std::size_t{0}}) {
        SCOPED_TRACE(label_bytes ? "64 KiB ids and names" : "tiny calls");
        expect_ending_at_the_bound(*this, fakes::endless_tool_calls_reply(GetParam(), label_bytes));
    }
}

// Empty pieces without end add nothing to the reply, so its bound never ends
// them, and bytes keep coming, so the silence limit does not either: only the
// user ends such a stream. Meanwhile they hold nothing: the peak after 1.2
// million pieces is the peak after 300,000.
TEST_P(HostileEndpoint, EmptyPiecesWithoutEndHoldNoMemory) {
    constexpr std::size_t kChunks = 12'000;  // of a hundred pieces each
    for (const bool thinking : {true, false}) {
        SCOPED_TRACE(thinking ? "empty thinking" : "empty text");
        const std::size_t chunks_before = server.chunks_sent();
        server.push(fakes::endless_empty_deltas_reply(GetParam(), thinking));
        auto vantu = start({"--tell me everything"});
        ASSERT_TRUE(server.wait_for_chunks_sent(chunks_before + kChunks / 4, 300s)) << vantu->screen_text();
        const long early_kib = peak_so_far_kib(vantu->pid());
        ASSERT_TRUE(server.wait_for_chunks_sent(chunks_before + kChunks, 900s)) << vantu->screen_text();
        const long late_kib = peak_so_far_kib(vantu->pid());
        EXPECT_GT(early_kib, 0);
        EXPECT_LT(late_kib - early_kib, 16 * 1024) << early_kib << " KiB, then " << late_kib << " KiB";
        EXPECT_FALSE(vantu->wait_exit(0ms));
        ::kill(vantu->pid(), SIGKILL);
        ASSERT_TRUE(vantu->wait_exit(30s));
    }
}

// A write of 20 MB whose arguments come in deltas of 64 bytes: a wire form many
// times the content, within the bound all the same.
TEST_P(HostileEndpoint, AWriteOfTwentyMegabytesInSmallDeltasPasses) {
    const std::string text = fakes::source_text(20000000);
    server.push_sse(
        fakes::tool_call_stream("write", Json{{"file_path", "out.txt"}, {"content", text}}, 64, GetParam()));
    server.push_sse(text_reply("Written."));

    auto vantu = start({"--write out.txt"});
    ASSERT_TRUE(vantu->wait_for_text("Written.", 600s)) << vantu->screen_text();
    ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    std::ifstream in(project / "out.txt", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == text) << "the file holds " << written.size() << " bytes of " << text.size();
}

// ---- stored calls whose ids read alike once mended ----

// A stored message whose calls have the ids 7 and 7.0 (both "7" once mended), each
// answered: on --continue the next request carries one call and one result with
// that id, which both protocols take.
TEST_P(HostileEndpoint, StoredCallIdsThatReadAlikeOnceMendedAreSentOnce) {
    sessions::HistoryManager().get_project_dir(project.string());
    const fs::path file = test_support::project_dir(home.path(), project.string()) / (kSession + ".jsonl");
    std::ofstream(file) << "{\"role\": \"user\", \"content\": \"run both\"}\n"
                           "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": ["
                           "{\"id\": 7, \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": "
                           "\"{\\\"command\\\": \\\"echo one\\\"}\"}}, "
                           "{\"id\": 7.0, \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": "
                           "\"{\\\"command\\\": \\\"echo two\\\"}\"}}]}\n"
                           "{\"role\": \"tool\", \"tool_call_id\": 7, \"name\": \"bash\", \"content\": \"one\"}\n"
                           "{\"role\": \"tool\", \"tool_call_id\": 7.0, \"name\": \"bash\", \"content\": \"two\"}\n"
                           "{\"role\": \"assistant\", \"content\": \"Both ran.\"}\n";
    sessions::HistoryManager().update_session_metadata(project.string(), kSession);
    server.push_sse(text_reply("Resumed."));

    auto vantu = start({"--continue", "--and now?"});
    ASSERT_TRUE(vantu->wait_for_text("Resumed.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
    EXPECT_NE(vantu->raw_output().find("mended id repeats another call's"), std::string::npos);
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    ASSERT_EQ(server.request_count(), 1u);
    std::multiset<std::string> call_ids, result_ids;
    const Json request = server.request(0).json();
    for (const Json& message : request["messages"]) {
        if (direct() && message["content"].is_array()) {
            for (const Json& block : message["content"]) {
                if (block["type"] == "tool_use") call_ids.insert(block["id"].get<std::string>());
                if (block["type"] == "tool_result") result_ids.insert(block["tool_use_id"].get<std::string>());
            }
        }
        if (!direct() && message.contains("tool_calls")) {
            for (const Json& call : message["tool_calls"]) call_ids.insert(call["id"].get<std::string>());
        }
        if (!direct() && message["role"] == "tool") result_ids.insert(message["tool_call_id"].get<std::string>());
    }
    EXPECT_EQ(call_ids, std::multiset<std::string>{"7"});
    EXPECT_EQ(result_ids, std::multiset<std::string>{"7"});
    EXPECT_NE(server.request(0).body.find("echo one"), std::string::npos);
    EXPECT_EQ(server.request(0).body.find("echo two"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, HostileEndpoint, ::testing::Values(ModelApi::OpenAI, ModelApi::Anthropic),
                         [](const ::testing::TestParamInfo<ModelApi>& info) {
                             return info.param == ModelApi::OpenAI ? "ChatCompletions" : "Messages";
                         });

}  // namespace
}  // namespace vantu::cli
