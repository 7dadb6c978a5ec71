// Tool calls whose records are not as they should be, through whole runs of the
// agent driver against the fake model services: arguments text holding lone
// surrogate escapes, stored calls whose members have the wrong types, and replies
// that hold nothing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::PtyHarness;
namespace openai = fakes::openai;
namespace anthropic = fakes::anthropic;

const std::string kFffd = "\xEF\xBF\xBD";

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// The parsed result a request carries for the call `id`, in either protocol's shape.
Json tool_result(const Json& request, const std::string& id) {
    for (const Json& message : request["messages"]) {
        if (message.value("tool_call_id", "") == id) return Json::parse(message["content"].get<std::string>());
        if (!message["content"].is_array()) continue;
        for (const Json& block : message["content"]) {
            if (block.value("tool_use_id", "") == id) return Json::parse(block["content"].get<std::string>());
        }
    }
    return nullptr;
}

// One run of the driver in its own terminal, its HOME (and working folder) a
// temporary folder that the test may fill first.
class DriverRun {
public:
    explicit DriverRun(bool direct) : direct_(direct) {}

    const fs::path& home() const { return home_.path(); }

    void start(FakeModelServer& server, std::vector<std::string> args) {
        std::vector<std::string> argv = {AGENT_DRIVER, "--fake-clock", "--no-titles"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<std::string, std::string>> env = {{"DO_NOT_TRACK", "1"}, {"VANTU_THEME", "dark"}};
        if (direct_) {
            for (auto& pair : fakes::direct_mode_env(server)) env.push_back(std::move(pair));
        } else {
            env.emplace_back("VANTU_LLM_URL", server.origin());
        }
        term_ = std::make_unique<PtyHarness>(
            fakes::PtyOptions{.argv = argv, .home = home().string(), .env = env, .rows = 60, .cols = 120});
    }

    PtyHarness& term() { return *term_; }

    // Ends the conversation at its prompt; the driver's outcome line and exit status.
    std::pair<std::string, std::optional<int>> finish_at_prompt() {
        EXPECT_TRUE(term_->wait_for_text("You ›", 30s)) << term_->screen_text();
        term_->type("done\r");
        EXPECT_TRUE(term_->wait_for_text("STATUS=", 30s)) << term_->screen_text();
        const std::optional<int> status = term_->wait_exit(30s);
        const std::string screen = term_->screen_text();
        return {screen.substr(screen.rfind("STATUS=")), status};
    }

private:
    bool direct_;
    fakes::TempHome home_;
    std::unique_ptr<PtyHarness> term_;
};

// The model's arguments text holds a lone surrogate escape: the call runs with
// its arguments, the half read as U+FFFD, never with an argument missing; a
// second call differing only in its lone half reads the same and is skipped as
// a repeat. Through either service.
TEST(ToolCallRecordsE2E, LoneSurrogateEscapesInArgumentsReadAsReplacementCharacters) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "Messages" : "chat-completions");
        DriverRun run(direct);
        // The name the tool must be given: "a", U+FFFD, "b.txt".
        write_text(run.home() / ("a" + kFffd + "b.txt"), "the-replacement-file\n");
        const std::string folder = run.home().string() + "/";
        const std::string first = "{\"file_path\": \"" + folder + "a\\udc9bb.txt\"}";
        const std::string second = "{\"file_path\": \"" + folder + "a\\udc9ab.txt\"}";

        FakeModelServer server(direct ? fakes::ModelApi::Anthropic : fakes::ModelApi::OpenAI);
        if (direct) {
            server.push_sse(anthropic::Stream()
                                .message_start()
                                .tool_use_block("toolu_1", "read", {first})
                                .tool_use_block("toolu_2", "read", {second})
                                .message_delta("tool_use", 5)
                                .message_stop()
                                .chunks());
            server.push_sse(anthropic::text_reply("Read it."));
        } else {
            server.push_sse(openai::Stream()
                                .role()
                                .tool_call(0, "call_1", "read", {first})
                                .tool_call(1, "call_2", "read", {second})
                                .finish("tool_calls")
                                .chunks());
            server.push_sse(openai::text_reply("Read it."));
        }
        run.start(server, {"--task", "read the file"});
        const auto [outcome, status] = run.finish_at_prompt();

        const std::string screen = run.term().screen_text();
        EXPECT_NE(screen.find("[skipped duplicate]"), std::string::npos) << screen;
        EXPECT_NE(outcome.find("STATUS=completed_by_user"), std::string::npos) << outcome;
        EXPECT_EQ(status, 0);
        ASSERT_EQ(server.request_count(), 2u);
        // The first call read the file; its result went back to the model.
        const Json sent = server.request(1).json();
        const Json result = tool_result(sent, direct ? "toolu_1" : "call_1");
        EXPECT_EQ(result["success"], true) << result.dump();
        EXPECT_EQ(result["file_path"], folder + "a" + kFffd + "b.txt") << result.dump();
        EXPECT_EQ(result["content"], "the-replacement-file\n") << result.dump();
    }
}

fs::path session_file_of(const fs::path& home, const std::string& session_id) {
    return home / ".vantu" / "projects" / common::md5_hex(home.string()).substr(0, 12) / (session_id + ".jsonl");
}

// A stored call whose arguments are an object and a number and whose id is a
// number, answered by results naming that number: resuming sends the next
// request at once, its calls well-formed for the service, and warns; the file
// stays as it was. Through either service.
TEST(ToolCallRecordsE2E, StoredCallsWithMembersOfWrongTypesAreSentWellFormed) {
    const std::string session_id = "3f2a9c1e-0000-4000-8000-0000000000c1";
    const std::string stored =
        R"({"role": "user", "content": "look around", "timestamp": "2026-01-02T03:04:05"})"
        "\n"
        R"({"role": "assistant", "content": "", "tool_calls": [{"id": 41, "type": "function", "function": )"
        R"({"name": "read", "arguments": {"file_path": "notes.txt"}}}, {"id": 42, "type": "tool", )"
        R"("function": {"name": "bash", "arguments": 5}}], "timestamp": "2026-01-02T03:04:06"})"
        "\n"
        R"({"role": "tool", "tool_call_id": 41, "name": "read", "content": "r41", "timestamp": "2026-01-02T03:04:07"})"
        "\n"
        R"({"role": "tool", "tool_call_id": 42, "name": "bash", "content": "r42", "timestamp": "2026-01-02T03:04:08"})"
        "\n"
        R"({"role": "assistant", "content": "Looked.", "timestamp": "2026-01-02T03:04:09"})"
        "\n";
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "Messages" : "chat-completions");
        DriverRun run(direct);
        const fs::path file = session_file_of(run.home(), session_id);
        fs::create_directories(file.parent_path());
        write_text(file, stored);

        FakeModelServer server(direct ? fakes::ModelApi::Anthropic : fakes::ModelApi::OpenAI);
        server.push_sse(direct ? anthropic::text_reply("Going on.") : openai::text_reply("Going on."));
        run.start(server, {"--resume", "--session-id", session_id, "--task", "go on"});
        const auto [outcome, status] = run.finish_at_prompt();

        const std::string screen = run.term().screen_text();
        EXPECT_NE(screen.find("The tool calls on lines 2, 3, 4 of"), std::string::npos) << screen;
        EXPECT_NE(screen.find("4 mended"), std::string::npos) << screen;
        EXPECT_NE(outcome.find("STATUS=completed_by_user"), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("WAITS=[]"), std::string::npos) << "sent at once, not retried: " << outcome;
        EXPECT_EQ(status, 0);
        ASSERT_EQ(server.request_count(), 1u);
        const Json messages = server.request(0).json()["messages"];
        if (direct) {
            const Json calls = messages[1]["content"];
            ASSERT_EQ(calls.size(), 2u) << messages.dump();
            EXPECT_EQ(calls[0], (Json{{"type", "tool_use"},
                                      {"id", "41"},
                                      {"name", "read"},
                                      {"input", Json{{"file_path", "notes.txt"}}}}));
            EXPECT_EQ(calls[1],
                      (Json{{"type", "tool_use"}, {"id", "42"}, {"name", "bash"}, {"input", Json::object()}}));
            EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "41");
            EXPECT_EQ(messages[2]["content"][1]["tool_use_id"], "42");
        } else {
            // messages[0] is the system prompt.
            const Json calls = messages[2]["tool_calls"];
            ASSERT_EQ(calls.size(), 2u) << messages.dump();
            EXPECT_EQ(calls[0],
                      (Json{{"id", "41"},
                            {"type", "function"},
                            {"function", {{"name", "read"}, {"arguments", "{\"file_path\": \"notes.txt\"}"}}}}));
            EXPECT_EQ(calls[1],
                      (Json{{"id", "42"}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "5"}}}}));
            EXPECT_EQ(messages[3]["tool_call_id"], "41");
            EXPECT_EQ(messages[4]["tool_call_id"], "42");
        }
        // Read as it was written: the stored lines are untouched, the new ones follow.
        const std::string after = *common::read_file(file, common::kStoreFileBytes);
        EXPECT_EQ(after.compare(0, stored.size(), stored), 0) << after;
        EXPECT_NE(after.find("Going on.", stored.size()), std::string::npos) << after;
    }
}

// Only blank replies and no input to answer the question after them: the run
// fails, so a script can tell it from a good one.
TEST(ToolCallRecordsE2E, BlankRepliesWithNoInputEndTheRunWithStatusOne) {
    FakeModelServer server;
    for (int i = 0; i < 6; ++i) server.push_sse(openai::Stream().role().finish("stop").chunks());
    fakes::TempHome home;
    common::ProcessOptions options;
    options.argv = {AGENT_DRIVER, "--task", "hello", "--fake-clock", "--no-titles"};
    options.cwd = home.path().string();
    options.env_set = {{"HOME", home.path().string()}, {"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}};
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);

    EXPECT_NE(result.out.find("Empty Response"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("STATUS=completed_empty_response"), std::string::npos) << result.out;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_EQ(server.request_count(), 6u);
}

}  // namespace
}  // namespace vantu::agent
