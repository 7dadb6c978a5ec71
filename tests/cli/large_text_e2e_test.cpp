// The whole program on large texts: a whole read, a write, resumed sessions, a
// todo list and answers of 16 MB, each with vantu's peak resident memory when its
// answer shows held to about 30 MB plus five times the largest text in its stored
// form, and the record the model gets checked; the read, the write, the todo list
// and the answers in direct mode too, within the same bounds.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/large_text_runs.hpp"
#include "sessions/history_manager.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;
using fakes::LargeTextRuns;
using fakes::ModelApi;
using fakes::ProgramRun;

constexpr std::size_t kMB = 1000000;

std::string mode_name(const testing::TestParamInfo<ModelApi>& info) {
    return info.param == ModelApi::OpenAI ? "DefaultMode" : "DirectMode";
}

class LargeTextsInEachMode : public testing::TestWithParam<ModelApi> {};

TEST_P(LargeTextsInEachMode, AWholeReadOfFiftyMegabytesStaysUnderThreeHundred) {
    LargeTextRuns runs(GetParam());
    const std::string text = fakes::source_text(50 * kMB);
    std::ofstream(runs.project / "big.txt", std::ios::binary) << text;
    runs.server.push_sse(runs.tool_call("read", Json{{"file_path", "big.txt"}}));
    runs.server.push_sse(runs.text_reply("Read it all."));
    const ProgramRun run = runs.run({"--read big.txt"}, "Read it all.");
    ASSERT_TRUE(run.answered) << run.screen;
    EXPECT_LT(run.answer_peak_mib, 300);
    // The conversation passed the compaction limit, so the request carries the
    // record cut to its head and tail: the file's own first and last lines.
    const Json sent = runs.tool_content(1);
    ASSERT_TRUE(sent.is_string());
    const std::string record = common::dumps(Json{{"success", true},
                                                  {"file_path", "big.txt"},
                                                  {"content", text},
                                                  {"lines", std::count(text.begin(), text.end(), '\n')},
                                                  {"truncated", false}});
    EXPECT_EQ(sent.get<std::string>(), record.substr(0, 2500) + "\n... [" + std::to_string(record.size() - 5000) +
                                           " chars omitted] ...\n" + record.substr(record.size() - 2500));
}

TEST_P(LargeTextsInEachMode, AWriteOfTwentyMegabytesStaysUnderOneHundredThirty) {
    LargeTextRuns runs(GetParam());
    const std::string text = fakes::source_text(20 * kMB);
    runs.server.push_sse(runs.tool_call("write", Json{{"file_path", "out.txt"}, {"content", text}}));
    runs.server.push_sse(runs.text_reply("Written."));
    const ProgramRun run = runs.run({"--write out.txt"}, "Written.");
    ASSERT_TRUE(run.answered) << run.screen;
    EXPECT_LT(run.answer_peak_mib, 130);
    std::ifstream in(runs.project / "out.txt", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == text) << "the file holds " << written.size() << " bytes of " << text.size();
    const Json sent = runs.tool_content(1);
    ASSERT_TRUE(sent.is_string());
    EXPECT_EQ(Json::parse(sent.get<std::string>()).value("bytes_written", 0u), text.size());
}

// Signed in, the account mirror copies each saved message to the backend: the
// 20 MB call reaches it whole, and sending it costs one more copy of the text,
// not one per layer it passes.
TEST(LargeTexts, ASignedInWriteIsMirroredWholeForOneMoreCopy) {
    LargeTextRuns runs(ModelApi::OpenAI, fakes::Account::SignedIn);
    fakes::FakeBackend backend;
    runs.backend_origin = backend.origin();
    const auto mirrored_call = [](const std::vector<fakes::RecordedRequest>& requests) {
        for (const fakes::RecordedRequest& request : requests) {
            if (request.method != "POST" || request.path.find("/messages") == std::string::npos) continue;
            const Json message = request.json();
            if (message.value("role", "") == "assistant" && message["tool_calls"].is_array()) return message;
        }
        return Json();
    };
    // The mirror's worker ends with the program: the message is waited for first.
    bool mirrored = false;
    runs.before_exit = [&] {
        mirrored = backend.wait_for([&](const auto& requests) { return !mirrored_call(requests).is_null(); },
                                    std::chrono::seconds(300));
    };
    const std::string text = fakes::source_text(20 * kMB);
    runs.server.push_sse(runs.tool_call("write", Json{{"file_path", "out.txt"}, {"content", text}}));
    runs.server.push_sse(runs.text_reply("Written."));
    const ProgramRun run = runs.run({"--write out.txt"}, "Written.");
    ASSERT_TRUE(run.answered) << run.screen;
    ASSERT_TRUE(mirrored);
    // The peak is read once the message was sent, so it holds the mirror's send too.
    EXPECT_LT(run.exit_peak_mib, 175);
    const Json call = mirrored_call(backend.requests())["tool_calls"][0]["function"];
    EXPECT_EQ(call["name"], "write");
    EXPECT_TRUE(Json::parse(call["arguments"].get<std::string>())["content"] == text);
}

// A stored session resumed with --continue: it is read, compacted (the summary
// comes from the fake) and goes on with the new task.
struct StoredSession {
    const char* name;
    std::size_t lines;
    bool source_like;  // else short numbered lines
    double bound_mib;
};

class ALongSession : public testing::TestWithParam<StoredSession> {};

TEST_P(ALongSession, IsResumedWithinItsBound) {
    const StoredSession& session = GetParam();
    LargeTextRuns runs;
    const std::string project_path = runs.project.string();
    const fs::path folder = runs.home.vantu() / "projects" / sessions::HistoryManager::get_project_hash(project_path);
    std::size_t step = 0;
    fakes::write_stored_session(folder, project_path, "5b1d7c2e-0000-4000-8000-000000000056", session.lines,
                                [&](fakes::SourceLines& source) {
                                    return session.source_like ? source.next() : "step " + std::to_string(step++);
                                });
    runs.server.push(fakes::Reply::json(
        200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "It was long."}}}}})}}));
    runs.server.push_sse(fakes::openai::text_reply("Going on."));
    const ProgramRun run = runs.run({"--continue", "--go on"}, "Going on.");
    ASSERT_TRUE(run.answered) << run.screen;
    EXPECT_LT(run.answer_peak_mib, session.bound_mib);
    // The summary asked for covers the stored messages up to the last few.
    const std::string first = session.source_like ? fakes::SourceLines().next() : "step 0";
    EXPECT_NE(runs.server.request(0).body.find(first), std::string::npos) << first;
}

INSTANTIATE_TEST_SUITE_P(StoredSessions, ALongSession,
                         testing::Values(StoredSession{"TwoHundredThousandLines", 200000, true, 220},
                                         StoredSession{"AMillionLines", 1000000, false, 650}),
                         [](const testing::TestParamInfo<StoredSession>& info) { return info.param.name; });

// A stored answer that the tokenizer's split pattern takes as one piece (an open
// bracket at every byte), resumed with --continue and gone on from: it is counted
// at the resume and before the next request, within 30 MB plus five times it.
class AnAnswerOfOnePiece : public testing::TestWithParam<std::size_t> {};

TEST_P(AnAnswerOfOnePiece, IsResumedWithinItsBound) {
    const std::size_t bytes = GetParam() << 20;
    const double bound_mib = (30.0 * kMB + 5.0 * static_cast<double>(bytes)) / (1 << 20);
    LargeTextRuns runs;
    runs.stop_past_mib = 4 * bound_mib;
    const std::string project_path = runs.project.string();
    const fs::path folder = runs.home.vantu() / "projects" / sessions::HistoryManager::get_project_hash(project_path);
    std::size_t line = 0;
    fakes::write_stored_session(
        folder, project_path, "5b1d7c2e-0000-4000-8000-000000000074", 2,
        [&](fakes::SourceLines&) { return line++ == 0 ? std::string("tell me everything") : std::string(bytes, '['); });
    runs.server.push_sse(fakes::openai::text_reply("Going on."));
    const ProgramRun run = runs.run({"--continue", "--go on"}, "Going on.");
    ASSERT_TRUE(run.answered) << "peak " << run.answer_peak_mib << " MiB\n" << run.screen;
    EXPECT_LT(run.answer_peak_mib, bound_mib);
    const Json messages = runs.server.request(0).json()["messages"];
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const Json& message) {
        return message.value("role", "") == "assistant" && message.value("content", "").size() == bytes;
    })) << "the answer is sent whole";
}

INSTANTIATE_TEST_SUITE_P(OpenBrackets, AnAnswerOfOnePiece, testing::Values(8, 16),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + "MiB";
                         });

TEST_P(LargeTextsInEachMode, ATodoListOfAHundredThousandItemsStaysUnderOneHundredFifty) {
    LargeTextRuns runs(GetParam());
    Json todos = Json::array();
    for (int n = 1; n <= 100000; ++n) {
        const std::string part = std::to_string(n);
        todos.push_back({{"content", "Write part " + part + " of the plan"},
                         {"status", n == 1 ? "in_progress" : "pending"},
                         {"activeForm", "Writing part " + part + " of the plan"}});
    }
    runs.server.push_sse(runs.tool_call("todo_write", Json{{"todos", std::move(todos)}}));
    runs.server.push_sse(runs.text_reply("Planned."));
    const ProgramRun run = runs.run({"--plan it"}, "Planned.");
    ASSERT_TRUE(run.answered) << run.screen;
    EXPECT_LT(run.answer_peak_mib, 150);
}

// Answers of 16 MB in four shapes: prose in paragraphs, "[a] " repeated (a link
// label at every fourth byte), "[" repeated (an open bracket at every byte) and
// e-mail addresses on one line (each found by splitting the text it stands in).
// Each is shown to its last word, stored whole, and the run ends with status 0,
// its peak within 30 MB plus five times the answer.
struct LargeAnswer {
    const char* name;
    std::string piece;
};

class ALargeAnswer : public testing::TestWithParam<std::tuple<ModelApi, LargeAnswer>> {};

std::string stored_answer(const LargeTextRuns& runs) {
    const fs::path folder =
        runs.home.vantu() / "projects" / sessions::HistoryManager::get_project_hash(runs.project.string());
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const Json message = Json::parse(line, nullptr, false);
            if (message.is_object() && message.value("role", "") == "assistant") return message.value("content", "");
        }
    }
    return {};
}

TEST_P(ALargeAnswer, IsShownAndStoredWithinItsBound) {
    const auto& [api, shape] = GetParam();
    LargeTextRuns runs(api);
    constexpr double kBoundMib = (30.0 + 5.0 * 16) * kMB / (1 << 20);
    runs.stop_past_mib = 4 * kBoundMib;
    std::string answer;
    answer.reserve(16 * kMB + 64);
    while (answer.size() < 16 * kMB) answer += shape.piece;
    answer += "\n\nThe answer ends here.";
    runs.server.push_sse(runs.text_reply(answer, 4096));
    const ProgramRun run = runs.run({"--tell me everything"}, "The answer ends here.");
    ASSERT_TRUE(run.answered) << "peak " << run.answer_peak_mib << " MiB\n" << run.screen;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_LT(run.exit_peak_mib, kBoundMib);
    EXPECT_TRUE(stored_answer(runs) == answer) << "the stored answer differs";
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, ALargeAnswer,
    testing::Combine(testing::Values(ModelApi::OpenAI, ModelApi::Anthropic),
                     testing::Values(LargeAnswer{"Prose",
                                                 "The function reads the input file, checks each line and writes "
                                                 "the result to the output folder, so nothing is lost.\n\n"},
                                     LargeAnswer{"LinkLabels", "[a] "}, LargeAnswer{"OpenBrackets", "["},
                                     LargeAnswer{"EmailAddresses", "a@b.co "})),
    [](const testing::TestParamInfo<std::tuple<ModelApi, LargeAnswer>>& info) {
        return std::string(std::get<0>(info.param) == ModelApi::OpenAI ? "DefaultMode" : "DirectMode") +
               std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(BothModes, LargeTextsInEachMode, testing::Values(ModelApi::OpenAI, ModelApi::Anthropic),
                         mode_name);

}  // namespace
}  // namespace vantu
