// A conversation that holds a long run of white space, end to end: the vantu
// binary, through a pipe, against the fake services of both protocols. Past the
// size at which the conversation is counted in tokens, the run of blanks is
// counted like any other text, so the turn and its --continue both answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "search/search_fixture.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::ModelApi;

// 300,000 characters of white space on one line, no line break among them: in
// the tool's result, whose tabs and no-break spaces are escaped, a run of
// 280,000 blanks, and the whole well below the size at which it is compacted.
std::string blank_line() {
    std::string line(280000, ' ');
    for (int i = 0; i < 10000; ++i) line += "\t\u00a0";
    return line;
}

class WhiteSpaceConversation : public ::testing::TestWithParam<ModelApi> {
protected:
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    FakeModelServer server{GetParam()};
    fs::path project = home.path() / "proj";

    bool direct() const { return GetParam() == ModelApi::Anthropic; }

    common::ProcessResult run(std::vector<std::string> arguments) {
        common::ProcessOptions options;
        options.argv = {VANTU_BINARY};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.cwd = project.string();
        options.env_set = {{"HOME", home.path().string()}, {"TERM", "dumb"}, {"DO_NOT_TRACK", "1"}};
        if (direct()) {
            for (const auto& [name, value] : fakes::direct_mode_env(server)) options.env_set[name] = value;
            options.env_unset = {"VANTU_LLM_URL"};
        } else {
            options.env_set["VANTU_LLM_URL"] = server.origin();
            options.env_unset = {"USE_DIRECT_API"};
        }
        options.timeout_seconds = 120;
        return common::run_process(options);
    }

    void push_text(const std::string& text) {
        server.push_sse(direct() ? fakes::anthropic::text_reply(text) : fakes::openai::text_reply(text));
    }
};

TEST_P(WhiteSpaceConversation, GoesOnToItsAnswerAndResumes) {
    search::testing::write_file(project / "blanks.txt", "before\n" + blank_line() + "\nafter\n");
    const Json read = Json{{"file_path", "blanks.txt"}};
    server.push_sse(direct() ? fakes::anthropic::tool_use_reply("toolu_1", "read", read)
                             : fakes::openai::tool_call_reply("call_1", "read", read));
    push_text("Read the blanks.");
    const common::ProcessResult first = run({"--read blanks.txt"});
    EXPECT_EQ(first.exit_code, 0) << first.out.substr(0, 2000) << first.err;
    EXPECT_NE(first.out.find("Read the blanks."), std::string::npos) << first.out.substr(0, 2000);
    EXPECT_EQ(first.out.find("pre-tokenizer"), std::string::npos);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.request(1).body.find(std::string(280000, ' ')), std::string::npos) << "the file went back whole";

    push_text("Still here.");
    const common::ProcessResult resumed = run({"--continue", "--go on"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out.substr(0, 2000) << resumed.err;
    EXPECT_NE(resumed.out.find("Still here."), std::string::npos) << resumed.out.substr(0, 2000);
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_NE(server.request(2).body.find(std::string(280000, ' ')), std::string::npos) << "resumed whole";
}

INSTANTIATE_TEST_SUITE_P(Protocols, WhiteSpaceConversation, ::testing::Values(ModelApi::OpenAI, ModelApi::Anthropic),
                         [](const auto& info) {
                             return info.param == ModelApi::Anthropic ? "Messages" : "ChatCompletions";
                         });

}  // namespace
}  // namespace vantu::cli
