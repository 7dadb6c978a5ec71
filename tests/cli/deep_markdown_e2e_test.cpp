// The vantu binary given answers nested 100,000 deep (quotes, bullets, numbered
// items, emphasis, and all of them mixed), streamed in pieces, in both
// protocols: each is shown while it streams and when it is done, stored whole,
// the run ends with status 0, and a later --continue answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "common/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/history_manager.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::PtyHarness;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;
const std::string kSession = "3f2a9c1e-0000-4000-8000-0000000000d1";

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The answers, each ending in a word of its own that shows it was laid out to the end.
std::vector<std::string> deep_answers() {
    const int n = 100000;
    return {
        repeated(">", n) + " ENDQUOTES",
        repeated("- ", n) + "ENDBULLETS",
        repeated("1. ", n) + "ENDNUMBERS",
        repeated("*", n) + "ENDEMPHASIS" + repeated("*", n),
        repeated("> - 1. **_", n / 5) + "ENDMIXED" + repeated("_**", n / 5),
    };
}

// `text` in pieces of 4 KiB, as a model streams it.
std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += 4096) pieces.push_back(text.substr(at, 4096));
    return pieces;
}

struct DeepMarkdown : ::testing::TestWithParam<ModelApi> {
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

    void push_streamed(const std::string& text) {
        if (direct()) {
            server.push(fakes::anthropic::Stream().message_start().text_block(pieces_of(text)).message_stop().reply());
        } else {
            server.push(fakes::openai::Stream().role().text(pieces_of(text)).finish("stop").reply());
        }
    }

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

TEST_P(DeepMarkdown, AnswersNestedDeepAreShownStoredAndContinued) {
    for (const std::string& answer : deep_answers()) {
        const std::size_t end = answer.find("END");
        const std::string last_word = answer.substr(end, answer.find_first_of("*_", end) - end);
        SCOPED_TRACE(last_word);
        // A session that has its title already: no title is asked for after the answer.
        fs::remove_all(home.vantu() / "projects");
        sessions::HistoryManager().get_project_dir(project.string());
        std::ofstream(test_support::project_dir(home.path(), project.string()) / (kSession + ".jsonl"))
            << "{\"role\": \"user\", \"content\": \"hello\"}\n{\"role\": \"assistant\", \"content\": \"Hi.\"}\n";
        sessions::HistoryManager().update_session_metadata(project.string(), kSession);
        sessions::HistoryManager().update_session_title(project.string(), kSession, "Deep answers");
        push_streamed(answer);
        server.push_sse(direct() ? fakes::anthropic::text_reply("Resumed.") : fakes::openai::text_reply("Resumed."));

        auto vantu = start({"--continue", "--question"});
        ASSERT_TRUE(vantu->wait_for_text(last_word, kLimit)) << vantu->screen_text();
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

INSTANTIATE_TEST_SUITE_P(BothProtocols, DeepMarkdown, ::testing::Values(ModelApi::OpenAI, ModelApi::Anthropic),
                         [](const ::testing::TestParamInfo<ModelApi>& info) {
                             return info.param == ModelApi::OpenAI ? "ChatCompletions" : "Messages";
                         });

}  // namespace
}  // namespace vantu::cli
