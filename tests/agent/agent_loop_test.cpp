// The turn loop with a scripted model: each model request takes the next
// scripted reply (events, or an error raised by the request), the user's input
// comes from a script, waits go to a fake clock and what the agent shows is
// recorded by a RecordingView.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/agent_test_access.hpp"
#include "agent/flow.hpp"
#include "agent/recording_view.hpp"
#include "agent/session_services.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "extensions/hooks.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/scoped_env.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/orchestrator_client.hpp"
#include "llm/service_error.hpp"
#include "sessions/history_manager.hpp"
#include "tools/todo_manager.hpp"
#include "ui/input_field.hpp"
#include "ui/paste_handler.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {
namespace {

namespace fs = std::filesystem;
using llm::StreamEvent;

// Plays a fixed list of events as a model stream. Each call of next() removes and returns the
// front event; an empty list gives nullopt, which ends the stream.
class ScriptedSource : public llm::EventStream::Source {
public:
    explicit ScriptedSource(std::vector<StreamEvent> events) : events_(events.begin(), events.end()) {}
    std::optional<StreamEvent> next() override {
        if (events_.empty()) return std::nullopt;
        StreamEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::deque<StreamEvent> events_;
};

// Its events, then the reply passes the size bound of one reply.
class TooLargeSource : public ScriptedSource {
public:
    using ScriptedSource::ScriptedSource;
    // Turns the base's end of stream into the size error. The error therefore comes while the
    // reply is being read, after its events were delivered, and not from the request itself.
    std::optional<StreamEvent> next() override {
        if (auto event = ScriptedSource::next()) return event;
        throw llm::ReplyTooLarge();
    }
};

// What one model request gets. model_stream looks at raise first, then interrupt, then too_large;
// the events play a part only when neither raise nor interrupt is set.
struct ScriptedReply {
    std::vector<StreamEvent> events;
    std::optional<std::string> raise;  // the request fails with this text
    bool interrupt = false;            // the user presses Ctrl+C while it streams
    bool too_large = false;            // after its events the reply passes its size bound
};

ScriptedReply events_reply(std::vector<StreamEvent> events) {
    return ScriptedReply{std::move(events), std::nullopt, false};
}
ScriptedReply raising(const std::string& error) { return ScriptedReply{{}, error, false}; }
ScriptedReply interrupting() { return ScriptedReply{{}, std::nullopt, true}; }

// The text comes twice, as a streamed piece and whole in the done event, because the loop sees
// both: the pieces go to the screen, the done event closes the reply.
ScriptedReply text_reply(const std::string& text) {
    return events_reply({StreamEvent::text(text), StreamEvent::done(text, std::nullopt)});
}

// Thinking comes first, then one event per call, then a done event that lists the same calls
// again. With empty thinking no thinking event is sent, which the fallback test for
// reasoning_content relies on.
ScriptedReply calls_reply(std::vector<llm::ToolCall> calls, std::string thinking = "") {
    ScriptedReply reply = events_reply({});
    if (!thinking.empty()) reply.events.push_back(StreamEvent::thinking(thinking));
    for (const auto& call : calls) reply.events.push_back(StreamEvent::call(call));
    reply.events.push_back(StreamEvent::done("", calls));
    return reply;
}

// The failure event says "short" and the closing event carries the detail. Warnings show the
// detail, so a test that finds "short" on the screen has caught the wrong one of the two.
ScriptedReply stream_error_reply(const std::string& detail) {
    return events_reply({StreamEvent::failure("short"), StreamEvent::failed_done("", detail)});
}

// The arguments are raw text, not parsed JSON, so a test can pass text that is no object, such as
// "[1, 2]".
llm::ToolCall call(const std::string& id, const std::string& name, const std::string& arguments) {
    return llm::ToolCall{id, "function", {name, arguments}};
}

llm::ChatMessage user_message(const std::string& text) { return llm::ChatMessage::user(text); }
llm::ChatMessage assistant_message(const std::string& text) { return llm::ChatMessage::assistant(text); }

class AgentLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folders. A folder left by an earlier run with the same id is removed first.
        home_ = fs::temp_directory_path() / ("vantu_agent_loop_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        project_ = home_ / "project";
        fs::create_directories(project_);
        // HOME has to point at the test's folder before anything looks up the .vantu folder, or
        // the test would read and write the real user's hooks and sessions.
        home_env_.emplace("HOME", home_.string());
        store_ = std::make_shared<sessions::HistoryManager>();
    }
    void TearDown() override {
        // HOME is put back before the folder goes, so it does not name a deleted folder.
        home_env_.reset();
        fs::remove_all(home_);
    }

    // The scripted model, input and clock, the recording view, no titles and no tools.
    AgentServices scripted_services() {
        // The lambdas below capture the fixture and the clock is passed by address, so an agent
        // built from these services must not outlive the test.
        AgentServices services;
        services.clock = &clock_;
        services.view = view_;
        services.model_stream = [this](const llm::Conversation& messages, const Json&, double temperature,
                                       int max_tokens) {
            // Recorded before the reply's fate is decided, so requests_.size() counts failed and
            // interrupted attempts too.
            requests_.push_back(llm::to_json(messages));
            temperatures_.push_back(temperature);
            EXPECT_EQ(max_tokens, 16384);
            // A loop that asks too often gets an error that is no rate limit: the run ends with
            // status "error" at once instead of hanging or retrying.
            if (replies_.empty()) throw std::runtime_error("no scripted reply left");
            ScriptedReply reply = std::move(replies_.front());
            replies_.pop_front();
            if (reply.raise) throw std::runtime_error(*reply.raise);
            // Thrown by the request itself, before there is a stream, so nothing of the reply has
            // reached the screen.
            if (reply.interrupt) throw common::UserInterrupt{};
            if (reply.too_large) return llm::EventStream(std::make_unique<TooLargeSource>(reply.events));
            return llm::EventStream(std::make_unique<ScriptedSource>(reply.events));
        };
        services.read_user_input = [this](ui::PasteBuffer& paste_buffer) -> std::string {
            // A script that has run out acts as the end of input, so a test that forgets its
            // closing word still comes to an end.
            if (inputs_.empty()) throw ui::EndOfInput{};
            std::string text = inputs_.front();
            inputs_.pop_front();
            // "PASTE:" has six characters, so substr(6) is the pasted text. The line handed to the
            // agent is what add_paste returns, which is how a paste arrives from the real input
            // field.
            if (text.rfind("PASTE:", 0) == 0) return paste_buffer.add_paste(text.substr(6));
            return text;
        };
        services.read_plain_line = [this](const std::string& prompt) -> std::optional<std::string> {
            // The prompt joins the view's printed text, so tests can look for questions and output
            // in one place.
            printed_ += prompt;
            if (lines_.empty()) return std::nullopt;
            std::string line = lines_.front();
            lines_.pop_front();
            return line;
        };
        // An empty generator stands for no titles, as with agent_driver's --no-titles.
        services.generate_title = TitleGenerator();
        services.tool_definitions = [] { return Json::array(); };
        return services;
    }

    // The session component's compaction, as the agent would bind it, for tests to change a part of.
    static CompactionServices real_compaction() {
        return default_compaction_services(std::make_shared<llm::ChatCompletionsClient>("http://127.0.0.1:9/v1", "key"),
                                           "test-swarm");
    }

    std::shared_ptr<InteractiveChatAgent> make_agent(AgentServices services, int max_turns = 50) {
        return offline_agent(std::move(services), max_turns);
    }
    std::shared_ptr<InteractiveChatAgent> make_agent(int max_turns = 50) {
        return make_agent(scripted_services(), max_turns);
    }

    // Sets the same keys that agent_driver sets before a run. The session id is fixed, so
    // session_file() and a resumed run find the same session.
    engine::SharedStore store(const std::string& task, bool resume = false, bool with_store = true) {
        engine::SharedStore shared;
        shared.set("task", task);
        shared.set("session_id", std::string("session-1"));
        shared.set("project_path", project_.string());
        if (with_store) shared.set("history_manager", store_);
        shared.set("resume", resume);
        return shared;
    }

    // Runs one conversation through a flow, as the command line does.
    engine::SharedStore run(std::shared_ptr<InteractiveChatAgent> agent, const std::string& task, bool resume = false) {
        engine::SharedStore shared = store(task, resume);
        engine::Flow flow(agent);
        flow.run(shared);
        return shared;
    }

    // The stored messages of session-1 as a JSON list. It is empty when nothing was saved, which
    // some tests check for.
    Json session_file() const { return store_->load_session(project_.string(), "session-1"); }

    static std::string status(engine::SharedStore& shared) { return shared.get<std::string>("status"); }
    static int turns(engine::SharedStore& shared) { return shared.get<int>("turns"); }

    fs::path home_, project_;
    std::optional<fakes::ScopedEnv> home_env_;
    std::shared_ptr<sessions::HistoryManager> store_;
    common::FakeClock clock_;
    std::shared_ptr<RecordingView> view_ = std::make_shared<RecordingView>();
    // Bound to the string inside view_, so view_ must be declared first and must not be replaced
    // later. A test that needs another view sets services.view instead.
    std::string& printed_ = view_->printed;  // the read_plain_line fake adds its prompt here
    std::deque<ScriptedReply> replies_;
    std::deque<std::string> inputs_;
    std::deque<std::string> lines_;
    std::vector<Json> requests_;
    std::vector<double> temperatures_;
};

TEST_F(AgentLoopTest, ArgumentsThatAreNoObjectFailOnlyTheirCall) {
    std::ofstream(project_ / "notes.txt") << "hello notes\n";
    // The first call's arguments are valid JSON but a list. The second call is sound and must
    // still run, so one bad call does not spoil its neighbours.
    replies_.push_back(calls_reply({call("c1", "bash", "[1, 2]"), call("c2", "read", "{\"file_path\": \"notes.txt\"}")},
                                   "let me look"));
    replies_.push_back(text_reply("Read it."));
    inputs_ = {"done"};
    auto shared = run(make_agent(), "look at the notes");

    EXPECT_EQ(status(shared), "completed_by_user");
    EXPECT_EQ(turns(shared), 2);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(temperatures_[0], 0.7);
    const Json& second = requests_[1];
    // The five messages are the system prompt, the task, the assistant's message with both calls,
    // and one result per call in call order. Later tests use the same positions: 2 for the
    // assistant, 3 and 4 for the results.
    ASSERT_EQ(second.size(), 5u) << second.dump();
    EXPECT_EQ(second[0]["role"], "system");
    EXPECT_EQ(second[2]["reasoning_content"], "let me look");
    const Json failed = Json::parse(second[3]["content"].get<std::string>());
    EXPECT_EQ(failed["success"], false);
    // rfind with position 0 tests for a prefix, since the message goes on after these words.
    EXPECT_EQ(
        failed["error"].get<std::string>().rfind("Tool execution failed: Tool arguments must be a JSON object", 0), 0u);
    EXPECT_NE(printed_.find("\n[TOOL ERROR] bash: Tool arguments must be a JSON object"), std::string::npos);
    const Json read = Json::parse(second[4]["content"].get<std::string>());
    EXPECT_EQ(read["success"], true) << read.dump();
    EXPECT_NE(read.dump().find("hello notes"), std::string::npos);

    const Json lines = session_file();
    // The file also holds five lines, but other ones: the system prompt is not stored, and the
    // final reply is. The assistant's message is therefore at 1 here, and its thinking is not
    // saved with it.
    ASSERT_EQ(lines.size(), 5u) << lines.dump();
    EXPECT_FALSE(lines[1].contains("reasoning_content"));
    EXPECT_EQ(lines[4]["content"], "Read it.");
}

TEST_F(AgentLoopTest, PreToolUseHookBlocksTheCallAndPostToolUseSeesTheBlockedResult) {
    const std::string record = (home_ / "post.json").string();
    // In nlohmann's brace syntax a list of pairs that start with a string becomes an object. The
    // lists of hooks therefore need Json::array around them, or a list with one entry could turn
    // into something else.
    const Json hooks = {
        {"hooks",
         {{"PreToolUse",
           Json::array(
               {{{"matcher", {{"tool_name", "bash"}}},
                 {"hooks", Json::array({{{"type", "command"},
                                         {"command",
                                          "echo '{\"decision\": \"block\", \"reason\": \"no shell "
                                          "today\"}'"}}})}},
                {{"matcher", {{"tool_name", "glob"}}},
                 {"hooks", Json::array({{{"type", "command"}, {"command", "echo '{\"decision\": \"block\"}'"}}})}}})},
          {"PostToolUse",
           Json::array(
               {{{"hooks", Json::array({{{"type", "command"},
                                         {"command", "cat >> '" + record + "'; echo >> '" + record + "'"}}})}}})}}}};
    fs::create_directories(home_ / ".vantu");
    // The file has to be there before the agent runs, since the hooks come from the .vantu folder
    // under HOME.
    std::ofstream(home_ / ".vantu" / "hooks.json") << hooks.dump(2);
    // Both calls are blocked, one by a hook that gives a reason and one by a hook that gives none,
    // which brings out the default text "Blocked by PreToolUse hook".
    replies_.push_back(calls_reply(
        {call("c1", "bash", "{\"command\": \"touch should-not-exist\"}"), call("c2", "glob", "{\"pattern\": \"*\"}")}));
    replies_.push_back(text_reply("Blocked."));
    inputs_ = {"done"};
    auto shared = run(make_agent(), "try the shell");

    // The command's side effect is the proof: had bash run in the project folder, touch would have
    // left this file.
    EXPECT_FALSE(fs::exists(project_ / "should-not-exist"));
    EXPECT_NE(printed_.find("\n[HOOK BLOCKED] bash: no shell today\n"), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("\n[HOOK BLOCKED] glob: Blocked by PreToolUse hook\n"), std::string::npos);
    const Json& second = requests_.at(1);
    // Compared as text, so the spacing after colons and commas is part of what is pinned down, not
    // just the values.
    EXPECT_EQ(second[3]["content"], "{\"success\": false, \"error\": \"Tool blocked by hook: no shell today\"}");
    EXPECT_EQ(second[4]["content"],
              "{\"success\": false, \"error\": \"Tool blocked by hook: Blocked by PreToolUse hook\"}");
    std::ifstream posted(record);
    std::vector<Json> contexts;
    // The hook appends its input and then a newline with echo, so there is one JSON object per
    // line. Blank lines are skipped in case the input already ended with a newline.
    for (std::string line; std::getline(posted, line);) {
        if (!line.empty()) contexts.push_back(Json::parse(line));
    }
    // The PostToolUse entry has no matcher and so applies to both tools. Two contexts show that it
    // also runs for calls that were blocked.
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0]["tool_name"], "bash");
    EXPECT_EQ(contexts[0]["session_id"], "session-1");
    EXPECT_EQ(contexts[0]["tool_args"], Json({{"command", "touch should-not-exist"}}));
    EXPECT_EQ(contexts[0]["tool_result"]["error"], "Tool blocked by hook: no shell today");
    EXPECT_EQ(status(shared), "completed_by_user");
}

// The todo list moves from the call's arguments into the tool's record: the
// hooks after the call still see it in both, and the model gets it whole.
TEST_F(AgentLoopTest, PostToolUseSeesTheTodoListInTheArgumentsAndTheResult) {
    const std::string record = (home_ / "post.json").string();
    const Json hooks = {
        {"hooks",
         {{"PostToolUse",
           Json::array(
               {{{"matcher", {{"tool_name", "todo_write"}}},
                 {"hooks", Json::array({{{"type", "command"},
                                         {"command", "cat >> '" + record + "'; echo >> '" + record + "'"}}})}}})}}}};
    fs::create_directories(home_ / ".vantu");
    std::ofstream(home_ / ".vantu" / "hooks.json") << hooks.dump(2);
    const Json todos = Json::array({{{"content", "Plan"}, {"status", "in_progress"}, {"activeForm", "Planning"}},
                                    {{"content", "Build"}, {"status", "pending"}, {"activeForm", "Building"}}});
    replies_.push_back(calls_reply({call("c1", "todo_write", Json{{"todos", todos}}.dump())}));
    replies_.push_back(text_reply("Planned."));
    inputs_ = {"done"};
    run(make_agent(), "plan it");

    std::ifstream posted(record);
    std::string line;
    ASSERT_TRUE(std::getline(posted, line));
    const Json context = Json::parse(line);
    EXPECT_EQ(context["tool_args"], Json({{"todos", todos}}));
    EXPECT_EQ(context["tool_result"], Json({{"success", true}, {"todos", todos}, {"count", 2}}));
    // Message 3 is the tool's result, the first one after the system prompt, the task and the
    // assistant's call.
    EXPECT_EQ(Json::parse(requests_.at(1)[3]["content"].get<std::string>())["todos"], todos);
}

TEST_F(AgentLoopTest, ReasoningContentFallsBackWhenNoReplyHadThinking) {
    replies_.push_back(calls_reply({call("c1", "read", "{\"file_path\": \"missing.txt\"}")}));
    replies_.push_back(text_reply("No such file."));
    inputs_ = {"exit"};
    auto shared = run(make_agent(), "read it");
    ASSERT_EQ(requests_.size(), 2u);
    // The scripted call came without thinking, so a fixed sentence takes the place of the missing
    // reasoning.
    EXPECT_EQ(requests_[1][2]["reasoning_content"], "Executing tool call.");
    EXPECT_EQ(status(shared), "completed_by_user");
}

TEST_F(AgentLoopTest, RaisedErrorsAreRetriedOnlyWhenTheyAreRateLimits) {
    struct Case {
        std::string error;
        std::size_t requests;
        std::vector<double> waits;
    };
    // What counts as a rate limit is told from the error's text. Six requests are the first
    // attempt and five repeats; the waits double from 2 to 32, 62 in all, and pass at once on the
    // fake clock.
    const std::vector<Case> cases = {
        {"Error code: 429 - Too Many Requests", 6, {2, 4, 8, 16, 32}},
        {"Quota Exceeded for this month", 6, {2, 4, 8, 16, 32}},
        {"Connection refused", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        requests_.clear();
        printed_.clear();
        clock_.sleeps.clear();
        replies_.clear();
        // Each case gets six replies even if it uses one. The clear() above drops the leftovers,
        // so "Connection refused" leaves nothing for a later case.
        for (int i = 0; i < 6; ++i) replies_.push_back(raising(c.error));
        auto shared = run(make_agent(), "hello");
        EXPECT_EQ(status(shared), "error");
        EXPECT_EQ(requests_.size(), c.requests);
        EXPECT_EQ(clock_.sleeps, c.waits);
        EXPECT_NE(printed_.find("\n[ERROR] " + c.error), std::string::npos) << printed_;
        // The user's task alone is left: a failed request adds no message to the conversation.
        EXPECT_EQ(shared.get<llm::Conversation>("messages").size(), 1u);
    }
}

// A reply past the size bound of one reply is no rate limit: the run fails at
// once with the error that names the bound, and the part shown leaves the screen
// and the conversation alike.
TEST_F(AgentLoopTest, AReplyPastItsSizeBoundEndsTheRunAndNothingOfItIsKept) {
    ScriptedReply endless = events_reply({StreamEvent::text("All work and no play"), StreamEvent::thinking("t")});
    endless.too_large = true;
    // The second reply is there to expose a retry. If the agent asked again it would succeed, and
    // the status and the request count below would both be wrong.
    replies_ = {endless, text_reply("Never asked for.")};
    auto shared = run(make_agent(), "hello");

    EXPECT_EQ(status(shared), "error");
    EXPECT_TRUE(conversation_failed(shared));
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_TRUE(clock_.sleeps.empty());
    // "drop" takes the streamed text off the screen and "persist" keeps it. Both are checked, so
    // the text cannot have been kept first and dropped afterwards.
    EXPECT_TRUE(view_->find("stream_stop", "drop"));
    EXPECT_FALSE(view_->find("stream_stop", "persist"));
    EXPECT_NE(printed_.find("\n[ERROR] The reply passed the limit of 32 MiB for one reply"), std::string::npos)
        << printed_;
    EXPECT_EQ(shared.get<llm::Conversation>("messages").size(), 1u);
    const Json lines = session_file();
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    EXPECT_EQ(lines[0]["content"], "hello");
}

TEST_F(AgentLoopTest, RateLimitAfterStreamErrorsContinuesTheSameCount) {
    // Two streams that fail while being read and one request that raises. The third failure waits
    // 8, not 2, because both kinds share one attempt count.
    replies_ = {stream_error_reply("first"), stream_error_reply("second"), raising("rate limit hit"),
                text_reply("Finally.")};
    inputs_ = {"done"};
    auto shared = run(make_agent(), "hello");
    EXPECT_EQ(clock_.sleeps, (std::vector<double>{2, 4, 8}));
    EXPECT_NE(printed_.find("\n[WARNING] Stream error: first. Retrying in 2s..."), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("\n[WARNING] Stream error: second. Retrying in 4s..."), std::string::npos);
    EXPECT_EQ(status(shared), "completed_by_user");
}

TEST_F(AgentLoopTest, DoneWithoutDetailKeepsTheErrorEventsText) {
    // The closing event has no detail here, so the text of the failure event before it is what the
    // warning must show.
    replies_ = {events_reply({StreamEvent::failure("socket closed"), StreamEvent::failed_done("", "")}),
                text_reply("Back.")};
    inputs_ = {"done"};
    auto shared = run(make_agent(), "hello");
    EXPECT_NE(printed_.find("\n[WARNING] Stream error: socket closed. Retrying in 2s..."), std::string::npos)
        << printed_;
    EXPECT_EQ(status(shared), "completed_by_user");
}

TEST_F(AgentLoopTest, SixFailedStreamsGiveAnEmptyReplyTheUserMayRetry) {
    // Six failures use up the first attempt and the five repeats, so there are five waits. The
    // error text has 300 characters and the warning shows 150 of them.
    for (int i = 0; i < 6; ++i) replies_.push_back(stream_error_reply(std::string(300, 'e')));
    // The spaces and the capital letter are deliberate: the answer is trimmed and compared without
    // regard to case.
    lines_ = {" Y "};
    inputs_ = {"done"};
    auto shared = run(make_agent(), "hello");
    EXPECT_EQ(clock_.sleeps, (std::vector<double>{2, 4, 8, 16, 32}));
    EXPECT_NE(printed_.find("Stream error: " + std::string(150, 'e') + ". Retrying"), std::string::npos);
    EXPECT_NE(printed_.find("  Continue? "), std::string::npos);
    // After "y" the agent reads the user's next line and does not ask the model by itself. No
    // scripted reply is left, so another request would have ended the run with "error".
    EXPECT_EQ(status(shared), "completed_by_user");
    EXPECT_FALSE(conversation_failed(shared)) << "the user retried and ended it";
    EXPECT_EQ(turns(shared), 1);
    EXPECT_EQ(shared.get<llm::Conversation>("messages").size(), 1u);
}

TEST_F(AgentLoopTest, EmptyReplyQuestionEndsTheConversationOnAnythingButY) {
    // "yes" is not "y", a blank line is no consent, and nullopt stands for the end of input. Each
    // of them ends the conversation.
    for (const std::optional<std::string>& answer :
         {std::optional<std::string>("yes"), std::optional<std::string>(""), std::optional<std::string>()}) {
        replies_.clear();
        // These replies hold no error event, just an empty done. An empty reply has to count as a
        // failed attempt by itself.
        for (int i = 0; i < 6; ++i) replies_.push_back(events_reply({StreamEvent::done("", std::nullopt)}));
        lines_.clear();
        if (answer) lines_.push_back(*answer);
        auto shared = run(make_agent(), "hello");
        EXPECT_EQ(status(shared), "completed_empty_response") << answer.value_or("<end of input>");
        // Blank replies are no answer: the run fails, as one ending on an error does.
        EXPECT_TRUE(conversation_failed(shared)) << answer.value_or("<end of input>");
    }
}

// The half answer was dropped from the screen, so it is no reply: the attempt
// failed like an empty one with a stream error, and only the next one is kept.
TEST_F(AgentLoopTest, PartialTextBeforeAStreamErrorIsAFailedAttempt) {
    // The closing event repeats the partial text. This is the tempting case, since a loop that
    // looks only for text in the done event would take the half answer as a reply.
    replies_.push_back(events_reply({StreamEvent::text("partial answer"), StreamEvent::failure("cut"),
                                     StreamEvent::failed_done("partial answer", "cut off")}));
    replies_.push_back(text_reply("whole answer"));
    inputs_ = {"done"};
    auto shared = run(make_agent(), "hello");
    EXPECT_EQ(clock_.sleeps, std::vector<double>{2});
    EXPECT_NE(printed_.find("[WARNING] Stream error: cut off. Retrying in 2s..."), std::string::npos) << printed_;
    const Json messages = llm::to_json(shared.get<llm::Conversation>("messages"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "whole answer");
    EXPECT_EQ(messages.dump().find("partial answer"), std::string::npos);
    // The flag describes how the last attempt ended, so a good repeat leaves it false. When every
    // attempt fails it is true, as the test of the dropped streams shows.
    EXPECT_EQ(shared.get<bool>("stream_failed"), false);
}

TEST_F(AgentLoopTest, MaxTurnsEndTheConversation) {
    // With a limit of 0 the check comes before the first request, so neither the model nor the
    // user is asked.
    auto none = run(make_agent(0), "hello");
    EXPECT_EQ(status(none), "max_turns");
    EXPECT_EQ(turns(none), 0);
    EXPECT_TRUE(requests_.empty());
    EXPECT_NE(printed_.find("\n[WARNING] Reached max turns (0)"), std::string::npos);

    // Each reply holds another tool call, so the conversation never gets to a point where the user
    // is asked. The limit of 3 is what ends it, before a fourth request.
    for (int i = 0; i < 3; ++i) {
        replies_.push_back(calls_reply({call("c" + std::to_string(i), "read", "{\"file_path\": \"x\"}")}));
    }
    auto busy = run(make_agent(3), "hello");
    EXPECT_EQ(status(busy), "max_turns");
    EXPECT_EQ(turns(busy), 3);
}

// Over the wire: a reply whose body ends inside a call's arguments is a stream
// failure; the agent waits and asks again, and the half call never runs.
TEST_F(AgentLoopTest, AReplyCutShortIsRetriedAndItsHalfCallNeverRuns) {
    fakes::FakeModelServer server;
    const Json arguments = {{"file_path", "out.txt"}, {"content", "whole"}};
    // The first reply's connection closes in good order in the middle of the call, so no transport
    // error gives it away. The client has to notice that the reply lacks its end.
    server.push(fakes::Reply::sse(fakes::openai::tool_call_reply("c1", "write", arguments, 7)).end_cleanly_after(4));
    server.push_sse(fakes::openai::tool_call_reply("c1", "write", arguments, 7));
    server.push_sse(fakes::openai::text_reply("Written."));
    llm::ModelSettings settings;
    settings.use_self_hosted = true;
    settings.use_ferrolt_proxy = false;
    settings.orchestrator_base_url = server.base_url();
    settings.orchestrator_model = "test-model";
    settings.user_key = [] { return std::optional<std::string>("key"); };
    auto client = std::make_shared<llm::OrchestratorClient>(settings);
    AgentServices services = scripted_services();
    // Only the model stream is replaced by a real client talking to the fake server. Input, clock
    // and view stay scripted, and requests are counted by the server, since requests_ gets nothing
    // here.
    services.model_stream = [client](const llm::Conversation& messages, const Json& tools, double temperature,
                                     int max_tokens) {
        return client->chat_completion_stream(messages, tools, temperature, max_tokens);
    };
    inputs_ = {"done"};
    run(make_agent(std::move(services)), "write the file");

    // The cut reply, the whole one on the second attempt, and the closing text after the tool has
    // run.
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_NE(printed_.find("[WARNING] Stream error: The reply ended before it was complete"), std::string::npos)
        << printed_;
    // Requests count from 0, so this is the repeat after the cut reply. A tool message in it would
    // mean that the half call had been run and answered.
    const Json second_request = server.request(1).json();
    for (const Json& message : second_request["messages"]) {
        EXPECT_NE(message["role"], "tool") << "the cut call got no result: it never ran";
    }
    std::ifstream written(project_ / "out.txt");
    std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "whole");
}

TEST_F(AgentLoopTest, CompactingAResumedSessionWithoutAProjectSavesNothing) {
    AgentServices services = scripted_services();
    services.compaction = real_compaction();
    services.compaction->get_context_percentage = [](const llm::Conversation&) { return 0.9; };
    services.compaction->format_context_warning = [](double) {
        return common::StyledText{common::Span{"  [gauge]", {}}};
    };
    // Reports success and returns the messages as they are, so the agent has every reason to save.
    // The one thing that stops it is the missing project.
    services.compaction->compact_conversation = [](const llm::Conversation& messages, int, bool& failed) {
        failed = false;
        return messages;
    };
    auto agent = make_agent(std::move(services));
    engine::SharedStore shared = store("task");
    // The store has a history manager and a session id but an empty project path, so there is no
    // project folder the session would belong to.
    shared.set("project_path", std::string());
    const llm::Conversation compacted = AgentTestAccess(*agent).compact_session({user_message("hi")}, &shared);
    EXPECT_EQ(compacted.size(), 1u);
    // Collects paths instead of a count, so a failure prints which files were written.
    std::vector<std::string> written;
    if (fs::exists(home_ / ".vantu" / "projects")) {
        for (const auto& entry : fs::recursive_directory_iterator(home_ / ".vantu" / "projects"))
            if (entry.is_regular_file()) written.push_back(entry.path().string());
    }
    EXPECT_EQ(written, std::vector<std::string>{});
}

TEST_F(AgentLoopTest, CompactionRewritesTheSessionOnlyWhenTheSummaryWasWritten) {
    // The two passes differ in the failed flag alone; the shortened list returned is the same. The
    // folder, the store and the recorded requests are reset so that the first pass does not leak
    // into the second.
    for (const bool summary_failed : {false, true}) {
        SCOPED_TRACE(summary_failed);
        fs::remove_all(home_ / ".vantu" / "projects");
        store_ = std::make_shared<sessions::HistoryManager>();
        requests_.clear();
        printed_.clear();
        replies_ = {text_reply("After compaction.")};
        inputs_ = {"done"};
        AgentServices services = scripted_services();
        services.compaction = real_compaction();
        bool compacted_once = false;
        services.compaction->should_compact = [&](const llm::Conversation&) {
            // exchange returns the old value, so the first question gives !false, which is true,
            // and later ones give false. Without that the agent would compact again on a later
            // check.
            return !std::exchange(compacted_once, true);
        };
        services.compaction->get_context_percentage = [](const llm::Conversation&) { return 0.6; };
        services.compaction->format_context_warning = [](double) {
            return common::StyledText{common::Span{"  [gauge]", {}}};
        };
        services.compaction->compact_conversation = [&](const llm::Conversation& messages, int keep_recent,
                                                        bool& failed) {
            EXPECT_EQ(keep_recent, 10);
            failed = summary_failed;
            // The result is the summary followed by the last message. On the first turn that is
            // the task itself, so the conversation still ends with what the user asked.
            llm::Conversation result = {llm::ChatMessage::system("summary")};
            result.push_back(messages.back());
            return result;
        };
        auto shared = run(make_agent(std::move(services)), "a long task");
        EXPECT_NE(printed_.find("\n  [gauge]\n"), std::string::npos);
        EXPECT_NE(printed_.find("Compacted — continuing..."), std::string::npos);
        ASSERT_EQ(requests_.size(), 1u);
        // Position 0 is the system prompt, so the summary is at 1. This holds in both passes: the
        // request uses the shortened list even when the summary failed.
        EXPECT_EQ(requests_[0][1]["content"], "summary");
        const Json lines = session_file();
        // After a failed summary the file keeps the original task and gains the reply, two lines.
        // After a good one it is rewritten to summary and task, and the reply makes three.
        // Rewriting on failure would lose the stored conversation for good.
        if (summary_failed) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0]["content"], "a long task");
        } else {
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0]["role"], "system");
        }
    }
}

// Too few messages to summarise: the long tool result is shortened instead, so the
// next request is small rather than the same oversized one again.
TEST_F(AgentLoopTest, AHugeFirstResultIsShortenedWhenCompactionCannotSummarise) {
    {
        // The inner block closes the file before the agent reads it, so all 5 MiB are on the disk.
        std::ofstream big(project_ / "big.txt");
        for (int i = 0; big.tellp() < 5 * 1024 * 1024; ++i)
            big << "line " << i << " of the log: value=" << i * 7 << "\n";
    }
    replies_.push_back(calls_reply({call("c1", "read", "{\"file_path\": \"big.txt\"}")}));
    replies_.push_back(text_reply("Read it."));
    inputs_ = {"done"};
    // services.compaction is not set here, so the agent's own compaction decides, with its real
    // limits.
    run(make_agent(), "read the log");
    ASSERT_EQ(requests_.size(), 2u);
    const std::string second = requests_[1].dump();
    // From 5 MiB to under 50 KiB. The bound leaves room for the system prompt and the ends of the
    // result that are kept.
    EXPECT_LT(second.size(), 50u * 1024) << "the next request carries the cut result";
    EXPECT_NE(second.find("chars omitted"), std::string::npos);
    EXPECT_NE(printed_.find("Compacted — continuing..."), std::string::npos) << printed_.substr(0, 3000);
    EXPECT_LT(session_file().dump().size(), 50u * 1024) << "the stored session is the shortened list";
}

TEST_F(AgentLoopTest, ACompactionThatChangesNothingSaysNothingAndWritesNothing) {
    auto agent = make_agent();
    std::string words;
    // The product must stay within an int. Words are about 9.9 bytes long, so 2 MiB takes some
    // 212,000 of them and i * 7919 reaches about 1.68 billion; a text of more than about 2.5 MiB
    // would overflow.
    for (int i = 0; words.size() < 2 * 1024 * 1024; ++i) words += "word" + std::to_string(i * 7919 % 100003) + " ";
    // Two messages are too few to summarise, and neither is a tool result that could be shortened.
    // Compaction is due by size but has nothing to work on.
    llm::Conversation messages = {user_message(words), assistant_message("ok")};
    SessionRefs session;
    session.history_manager = store_;
    session.session_id = "session-1";
    session.project_path = project_.string();
    const llm::Conversation before = messages;
    AgentTestAccess steps(*agent);
    // maybe_compact may change the list it is given, so it is compared with the copy taken before.
    steps.maybe_compact(messages, 1, session);
    EXPECT_EQ(messages, before);
    EXPECT_EQ(printed_.find("Compacted"), std::string::npos) << printed_;
    EXPECT_TRUE(session_file().empty()) << "no session file was written";
    // Without a store there is nowhere to save to. This path, too, must not claim a compaction
    // that did not happen.
    steps.compact_session(messages, nullptr);
    EXPECT_EQ(printed_.find("Compacted"), std::string::npos) << printed_;
}

TEST_F(AgentLoopTest, ContextGaugeEveryFifthTurnAboveHalf) {
    AgentServices services = scripted_services();
    services.compaction = real_compaction();
    services.compaction->should_compact = [](const llm::Conversation&) { return false; };
    // Two messages give 0.55 and one gives exactly 0.5, so the calls below can test the limit
    // itself: a share of one half is not above half.
    services.compaction->get_context_percentage = [](const llm::Conversation& messages) {
        return messages.size() > 1 ? 0.55 : 0.5;
    };
    services.compaction->format_context_warning = [](double) { return common::StyledText{common::Span{"GAUGE", {}}}; };
    // With this check cleared, the result follows from the turn number and the faked share alone.
    services.compaction->gauge_may_show = nullptr;
    auto agent = make_agent(std::move(services));
    AgentTestAccess steps(*agent);
    const SessionRefs no_session;
    llm::Conversation one = {user_message("a")};
    llm::Conversation two = {user_message("a"), user_message("b")};
    // Turn 4 with 0.55 fails on the turn, turn 5 with 0.5 fails on the share. Only turn 10 with
    // 0.55 meets both conditions, so one gauge is printed.
    steps.maybe_compact(two, 4, no_session);
    steps.maybe_compact(one, 5, no_session);
    EXPECT_EQ(printed_, "");
    steps.maybe_compact(two, 10, no_session);
    EXPECT_EQ(printed_, "GAUGE\n");
}

TEST_F(AgentLoopTest, ResumedSessionIsRepairedAndItsNewTaskSaved) {
    store_->save_message(project_.string(), "session-1", user_message("old task"));
    llm::ChatMessage cut_short = assistant_message("");
    // An assistant message with a call but no result after it, as a session looks when it was
    // stopped while a tool ran. A model service may refuse such a conversation, so the agent has
    // to clean it up.
    cut_short.tool_calls = {call("old-call", "bash", "{}")};
    store_->save_message(project_.string(), "session-1", cut_short);
    replies_.push_back(text_reply("Continuing."));
    inputs_ = {"done"};
    auto shared = run(make_agent(), "new task", /*resume=*/true);

    ASSERT_EQ(requests_.size(), 1u);
    const Json& sent = requests_[0];
    // The system prompt, the old task and the new one. The message with the unanswered call is
    // gone from the request.
    ASSERT_EQ(sent.size(), 3u) << sent.dump();
    EXPECT_EQ(sent[1]["content"], "old task");
    EXPECT_EQ(sent[2]["content"], "new task");
    EXPECT_NE(printed_.find("[SESSION CLEANUP] Removing incomplete tool calls: ['old-call']"), std::string::npos);
    const Json lines = session_file();
    // The file still has the message that was cut short, at position 1: the cleanup changes the
    // conversation in memory and leaves the stored lines as they were. New lines are added after
    // it.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2]["content"], "new task");
    EXPECT_EQ(lines[3]["content"], "Continuing.");
}

// A stored message whose content is a list of parts (an image with its question)
// goes back to the model as it was stored.
TEST_F(AgentLoopTest, ResumedContentThatIsAListOfPartsIsSentUnchanged) {
    const Json parts = Json::parse(
        R"([{"type": "text", "text": "What is this?"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,aGk="}}])");
    store_->save_message(project_.string(), "session-1",
                         llm::ChatMessage::from_json(Json{{"role", "user"}, {"content", parts}}));
    store_->save_message(project_.string(), "session-1", assistant_message("A small picture."));
    replies_.push_back(text_reply("Still a picture."));
    inputs_ = {"done"};
    run(make_agent(), "and now?", /*resume=*/true);

    ASSERT_EQ(requests_.size(), 1u);
    ASSERT_EQ(requests_[0].size(), 4u) << requests_[0].dump();
    // The whole message is compared, so a part that was dropped, turned into text or put in
    // another order would be noticed.
    EXPECT_EQ(requests_[0][1], Json({{"role", "user"}, {"content", parts}}));
    EXPECT_EQ(session_file()[0]["content"], parts);
}

TEST_F(AgentLoopTest, ResumedSessionWithoutTaskAsksTheUserFirst) {
    store_->save_message(project_.string(), "session-1", user_message("old task"));
    // Five lines that must not reach the model: the command, the Ctrl+O character, blanks, a paste
    // that holds just newlines, and the closing word with a capital letter and a space. The paste
    // is not blank as typed; it turns out empty once it is expanded.
    inputs_ = {"/thinking", "\x0f", "   ", "PASTE:\n\n\n", "Done "};
    auto shared = run(make_agent(), "", /*resume=*/true);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(status(shared), "completed_by_user");
    EXPECT_EQ(turns(shared), 3);
    EXPECT_NE(printed_.find("No thinking content available for this response"), std::string::npos);
    EXPECT_NE(printed_.find("(Use '/thinking' to view thinking content)"), std::string::npos);
    EXPECT_NE(printed_.find("(Please provide input or type 'done' to exit)\n\n"), std::string::npos);
    EXPECT_NE(printed_.find("[WARNING] Empty input after expansion - skipping"), std::string::npos);
    EXPECT_NE(printed_.find("Goodbye!"), std::string::npos);
    // The old task is still the only line, so none of the commands or empty inputs was saved.
    EXPECT_EQ(session_file().size(), 1u);
}

TEST_F(AgentLoopTest, OnlyWholeEndWordsEndTheConversation) {
    auto agent = make_agent();
    extensions::HooksManager hooks(project_.string());
    ThinkingViewer viewer;
    ui::PasteBuffer paste_buffer;
    const SessionRefs no_session;
    using Outcome = UserInputOutcome;
    // A closing word must be the whole line; case and outer spaces do not matter. "/thinking" is
    // stricter: another case or a word after it makes the line an ordinary message.
    const std::vector<std::pair<std::string, Outcome>> cases = {
        {"done", Outcome::Exit},         {"  QUIT ", Outcome::Exit},          {"Finish", Outcome::Exit},
        {"Exit", Outcome::Exit},         {"done.", Outcome::Message},         {"stop", Outcome::Message},
        {"/Thinking", Outcome::Message}, {"/thinking now", Outcome::Message}, {"/thinking", Outcome::AskAgain},
    };
    for (const auto& [typed, expected] : cases) {
        // A fresh list for each case, so its size afterwards tells whether this one line was added
        // as a message.
        llm::Conversation messages;
        inputs_ = {typed};
        EXPECT_TRUE(AgentTestAccess(*agent).get_user_input(messages, paste_buffer, viewer, hooks, no_session) ==
                    expected)
            << typed;
        EXPECT_EQ(messages.size(), expected == Outcome::Message ? 1u : 0u) << typed;
    }
}

TEST_F(AgentLoopTest, InterruptedReplyReturnsToTheUserWithoutEndingTheConversation) {
    replies_.push_back(interrupting());
    replies_.push_back(text_reply("Hello again."));
    // An interrupt hands the prompt back to the user, so the first line typed answers the
    // interrupted turn and the second ends the conversation after the next reply.
    inputs_ = {"try again", "done"};
    auto shared = run(make_agent(), "hello");
    EXPECT_NE(printed_.find("(interrupted)"), std::string::npos);
    EXPECT_EQ(status(shared), "completed_by_user");
    EXPECT_EQ(turns(shared), 3);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[1].back()["content"], "try again");
}

TEST_F(AgentLoopTest, ShouldStopOnTurnLimitOrClosingWord) {
    auto agent = make_agent(5);
    const AgentTestAccess steps(*agent);
    // The limit is reached at turn 5 of 5, and the empty list shows that no last message is needed
    // for this check.
    EXPECT_TRUE(steps.should_stop(5, llm::Conversation{}));
    // This check has its own closing words: "stop" counts here but is an ordinary message in
    // get_user_input, and "finish" is the other way round. Changing one list does not change the
    // other.
    EXPECT_TRUE(steps.should_stop(1, {user_message(" Stop ")}));
    EXPECT_FALSE(steps.should_stop(1, {user_message("finish")}));
    // The last message must be the user's. A model that answers "done" does not end the
    // conversation.
    EXPECT_FALSE(steps.should_stop(1, {assistant_message("done")}));
    EXPECT_NE(printed_.find("[MAX TURNS REACHED] Stopping after 5 turns"), std::string::npos);
    EXPECT_NE(printed_.find("[USER SIGNALLED DONE]"), std::string::npos);
}

// ---- what the user saw, through the recording view ----

using Call = RecordingView::Call;
using Calls = std::vector<Call>;

// The kinds of view calls that touch the live part of the screen. Filtering by them leaves out
// prints and panels, so the order of the rest can be compared as a whole.
const std::vector<std::string> kLiveKinds = {"spinner", "spinner_stop", "stream_start",
                                             "text",    "stream_stop",  "tool_call"};

TEST_F(AgentLoopTest, AToolTurnShowsItsToolLinesThenTheNextReplyStreams) {
    // The two calls differ by one space after the colon. The second is still taken as a duplicate,
    // so the arguments are not compared as raw text.
    replies_.push_back(calls_reply({call("c1", "bash", R"({"command": "echo hi"})"),
                                    call("c2", "bash", R"({"command":"echo hi"})")}));  // the same call again
    replies_.push_back(events_reply(
        {StreamEvent::text("It "), StreamEvent::text("said hi."), StreamEvent::done("It said hi.", std::nullopt)}));
    inputs_ = {"done"};
    run(make_agent(), "say hi");

    const std::string skipped = common::encode_styled({ui::palette().MUTED("[skipped duplicate]")});
    // Both tool lines come before "Running bash...", so the duplicate is sorted out before
    // anything runs, and the spinner starts once for the one call that does. A reply without text
    // also opens and closes its stream.
    EXPECT_EQ(view_->only(kLiveKinds), (Calls{
                                           {"spinner", "Thinking... | swarm"},
                                           {"spinner_stop", ""},
                                           {"stream_start", ""},
                                           {"stream_stop", "persist"},
                                           {"spinner_stop", ""},
                                           {"tool_call", "bash | echo hi"},
                                           {"tool_call", "bash | " + skipped},
                                           {"spinner", "Running bash... | "},
                                           {"spinner_stop", ""},
                                           {"spinner", "Thinking... | swarm"},
                                           {"spinner_stop", ""},
                                           {"stream_start", ""},
                                           {"text", "It "},
                                           {"text", "said hi."},
                                           {"stream_stop", "persist"},
                                           {"spinner_stop", ""},
                                       }));
    ASSERT_EQ(requests_.size(), 2u);
    const Json ran = Json::parse(requests_[1][3]["content"].get<std::string>());
    EXPECT_EQ(ran["success"], true) << ran.dump();
    // The skipped call still gets a result, since each call the model made needs an answer in the
    // next request.
    const Json repeat = Json::parse(requests_[1][4]["content"].get<std::string>());
    EXPECT_EQ(repeat["error"].get<std::string>().rfind("Skipped:", 0), 0u) << repeat.dump();
}

TEST_F(AgentLoopTest, FailedStreamsAreDroppedFromTheScreenAndEndInTheirPanels) {
    for (int i = 0; i < 6; ++i) replies_.push_back(stream_error_reply("lost"));
    auto shared = run(make_agent(), "hello");
    EXPECT_EQ(status(shared), "completed_empty_response");
    EXPECT_EQ(shared.get<bool>("stream_failed"), true);

    EXPECT_EQ(view_->only({"stream_stop"}), Calls(6, Call{"stream_stop", "drop"}));
    // Two panels in this order: why the attempts failed, then the question whether to retry. No
    // line is scripted for the answer, so the run ends as it does at the end of input.
    EXPECT_EQ(view_->only({"error_panel"}),
              (Calls{{"error_panel",
                      "Stream Error | Failed after 6 attempts.\nLast error: lost\n\nThis may be a "
                      "transient issue — try again."},
                     {"error_panel",
                      "Empty Response | The model returned no content after all retry attempts.\n"
                      "This is usually a transient API issue.\n\nType 'y' to retry, or anything "
                      "else to exit."}}));
    // Each warning follows the attempt it is about.
    const std::optional<std::size_t> first_drop = view_->find("stream_stop", "drop");
    const std::optional<std::size_t> first_warning = view_->find("print", "Stream error: lost. Retrying in 2s");
    ASSERT_TRUE(first_drop && first_warning);
    EXPECT_LT(*first_drop, *first_warning);
    // The search for the second drop starts one past the first; starting at the first would find
    // that one again.
    EXPECT_LT(*first_warning, *view_->find("stream_stop", "drop", *first_drop + 1));
}

TEST_F(AgentLoopTest, RateLimitsShowTheirPanelsAndTheFinalErrorItsTrace) {
    for (int i = 0; i < 6; ++i) replies_.push_back(raising("429 Too Many Requests"));
    auto shared = run(make_agent(), "hello");
    EXPECT_EQ(status(shared), "error");

    const Calls panels = view_->only({"error_panel"});
    // One panel for each of the five repeats and a last one when they are used up. The delay
    // doubles with each attempt: 2 at the first and 2 * 2 * 2 * 2 * 2 = 32 at the fifth.
    ASSERT_EQ(panels.size(), 6u);
    EXPECT_EQ(panels[0].text,
              "Rate Limit Detected | Model: ferrolt-swarm\nAttempt: 1/5\nError: 429 Too Many "
              "Requests...\nRetry delay: 2s");
    EXPECT_EQ(panels[4].text,
              "Rate Limit Detected | Model: ferrolt-swarm\nAttempt: 5/5\nError: 429 Too Many "
              "Requests...\nRetry delay: 32s");
    EXPECT_EQ(panels[5].text,
              "Rate Limit Exhausted | Model: ferrolt-swarm\nMax retries exceeded: 5\nError: 429 "
              "Too Many Requests\n\nSuggestion: Wait a few minutes and try again");
    // After every wait the spinner comes back for the next attempt.
    EXPECT_EQ(view_->only({"spinner"}), Calls(6, Call{"spinner", "Thinking... | swarm"}));
    // The trace names the exception's type as well as its text, which the "[ERROR]" line before it
    // does not.
    EXPECT_EQ(view_->only({"error_line"}),
              (Calls{{"error_line", "Error trace: std::runtime_error: 429 Too Many Requests"}}));
    EXPECT_LT(*view_->find("print", "[ERROR] 429 Too Many Requests"), *view_->find("error_line"));
}

TEST_F(AgentLoopTest, AWrittenTodoListIsShownAsTheTable) {
    // These items have no activeForm, unlike those of the hook test, and the list is accepted and
    // shown all the same.
    const Json todos = Json::array(
        {{{"content", "plan"}, {"status", "completed"}}, {{"content", "build"}, {"status", "in_progress"}}});
    replies_.push_back(calls_reply({call("c1", "todo_write", common::dumps(Json{{"todos", todos}}))}));
    replies_.push_back(text_reply("Planned."));
    inputs_ = {"done"};
    run(make_agent(), "plan it");
    EXPECT_EQ(view_->only({"tool_call", "todo_list"}),
              (Calls{{"tool_call", "todo_write | (2 tasks)"}, {"todo_list", common::dumps(todos)}}));
}

// A todo list of 100,000 items (9 MB of arguments) through one tool turn drawn
// by the terminal renderer: the manager keeps every item, the screen of 24 lines
// gets the rows it can show and the count of the rest, and the list is never
// copied by the table or the manager.
TEST_F(AgentLoopTest, AHundredThousandTodosAreKeptWholeAndDrawnToFitTheScreen) {
    const fs::path screen = home_ / "screen.txt";
    // Everything in this lambda runs in a child process, so the changed LINES and COLUMNS, the
    // redirected output and the memory peak stay apart from the other tests. Just the returned
    // text and the peak come back.
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        ::setenv("LINES", "24", 1);
        ::setenv("COLUMNS", "100", 1);
        // From here on the child's standard output is this file, which the parent reads as the
        // screen once the child is done.
        const int file = ::open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
        // Put together as text on purpose: building it as a Json tree first would add a second
        // large structure to the peak that is being measured.
        std::string arguments = "{\"todos\": [";
        for (int n = 1; n <= 100000; ++n) {
            const std::string part = std::to_string(n);
            if (n > 1) arguments += ", ";
            arguments += "{\"content\": \"Write part " + part + " of the plan\", \"status\": \"" +
                         (n == 1 ? "in_progress" : "pending") + "\", \"activeForm\": \"Writing part " + part +
                         " of the plan\"}";
        }
        arguments += "]}";
        // The call's text is held once, by the stream, as a service's stream holds it.
        AgentServices services = scripted_services();
        // Replaces the recording view by the one that draws, since the table's size on the screen
        // is what counts here.
        services.view = std::make_shared<RendererView>();
        auto events = std::make_shared<std::vector<StreamEvent>>();
        events->push_back(StreamEvent::call(call("c1", "todo_write", std::move(arguments))));
        events->push_back(StreamEvent::done("", std::nullopt));
        services.model_stream = [events](const llm::Conversation&, const Json&, double, int) {
            // The events are moved out of the shared vector, so this stream serves one request. A
            // second one would find the script empty.
            return llm::EventStream(std::make_unique<ScriptedSource>(std::move(*events)));
        };
        auto agent = make_agent(std::move(services));
        AgentTestAccess steps(*agent);
        SessionRefs session;
        session.history_manager = store_;
        session.session_id = "session-1";
        session.project_path = project_.string();
        llm::Conversation messages = {llm::ChatMessage::user("plan it")};
        InterruptHandler interrupts;
        EscKeyListener esc;
        ThinkingViewer thinking;
        tools::TodoManager todos;
        // The test takes the place of the turn loop: it streams one reply and then handles its
        // calls, so nothing but this one tool turn adds to the peak.
        const Message reply =
            steps.stream_response(messages, "system prompt", Json::array(), esc, interrupts, thinking);
        steps.handle_tool_calls(reply, messages, thinking, todos, interrupts, session);
        // Output to a file is buffered, so without the flush the last part of the table might be
        // missing when the parent reads it.
        std::fflush(stdout);
        const Json& kept = *todos.get_todos();
        return std::to_string(kept.size()) + " " + common::str_of(kept.back()["content"]) + "\n" +
               std::to_string(messages.size());
    });
    // The count and the last item show that nothing was cut off. The 3 are the messages: the task,
    // the assistant's call and the tool's result.
    EXPECT_EQ(run.text, "100000 Write part 100000 of the plan\n3");
    // The parsed list moves from the arguments into the tool's result and on to
    // the manager: a second copy of it, a table row per item or a copy in the
    // manager would not fit under this bound. The rest of the peak is what
    // reading the call's text and saving it take.
    EXPECT_LT(run.peak_kib, 150u * 1024) << "peak resident KiB";

    std::ifstream in(screen);
    std::vector<std::string> rows;
    std::string more;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  │", 0) == 0) rows.push_back(line);
        if (line.find("…") != std::string::npos) more = line;
    }
    // 24 lines less the table's six, the prompt's five and the line for the rest.
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_NE(rows.front().find("│ ▶   │ Writing part 1 of the plan"), std::string::npos) << rows.front();
    EXPECT_NE(rows.back().find("12 │ ○   │ Write part 12 of the plan"), std::string::npos) << rows.back();
    // 100,000 items less the 12 rows that are shown.
    EXPECT_EQ(more, "  … and 99988 more");
    const Json stored = session_file();
    // The call and its result. The task was put into the list by hand and not saved, so it is not
    // in the file.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(Json::parse(stored[1]["content"].get<std::string>())["count"], 100000);
}

TEST_F(AgentLoopTest, AnInterruptClearsTheLiveRegionBeforeSayingSo) {
    replies_ = {interrupting(), text_reply("Back.")};
    inputs_ = {"again", "done"};
    run(make_agent(), "hello");
    const std::optional<std::size_t> cleanup = view_->find("cleanup");
    const std::optional<std::size_t> notice = view_->find("print", "(interrupted)");
    ASSERT_TRUE(cleanup && notice);
    // The order matters on a real terminal: a notice printed while the spinner or the live text is
    // still up would be overwritten or mixed with it.
    EXPECT_LT(*view_->find("spinner_stop"), *cleanup);
    EXPECT_LT(*cleanup, *notice);
    EXPECT_TRUE(view_->find("text", "Back.", *notice).has_value());
}

TEST_F(AgentLoopTest, OutsideTextInToolLinesAndNoticesShowsItsControlsButTravelsWhole) {
    const Json hooks = {
        {"hooks",
         {{"SessionStart",
           Json::array({{{"hooks",
                          Json::array({{{"type", "command"}, {"command", "printf 'hello \\033]0;s\\007 there'"}}})}}})},
          {"PreToolUse", Json::array({{{"hooks", Json::array({{{"type", "command"},
                                                               {"command",
                                                                "printf '%s' '{\"decision\": \"block\", \"reason\": "
                                                                "\"no \\u001b]0;h\\u0007 today\"}'"}}})}}})}}}};
    fs::create_directories(home_ / ".vantu");
    std::ofstream(home_ / ".vantu" / "hooks.json") << hooks.dump(2);
    const std::string command_args = common::dumps(Json{{"command", "echo \x1b]52;c;aGk=\x07"}});
    const std::string thinking = "think \x1b]0;th\x07";
    // The literal with \x9b is split in two because the 2 after it would otherwise be read as part
    // of the hex escape. The bytes C2 9B are one control character that opens a sequence as ESC [
    // does, and so it is shown as ^[[.
    replies_.push_back(
        calls_reply({call("c1", "bash", command_args), call("c2", "grep", common::dumps(Json{{"pattern", "\x1b[6n"}})),
                     call("c3", "skill",
                          common::dumps(Json{{"skill_name",
                                              "s\xc2\x9b"
                                              "2J"}})),
                     call("c4", "remember", common::dumps(Json{{"to\x1b[1mpic", "a\x1b]0;t\x07"}})),
                     call("c5", "bash", command_args)},
                    thinking));
    replies_.push_back(stream_error_reply("lost \x1b]2;e\x07"));
    // Not a rate limit, so the run ends here, after the tool turn and one failed stream. That
    // gives all the kinds of output checked below in a single run.
    replies_.push_back(raising("boom \x1b[2J"));
    auto shared = run(make_agent(), "go");
    EXPECT_EQ(status(shared), "error");

    const std::string skipped = common::encode_styled({ui::palette().MUTED("[skipped duplicate]")});
    EXPECT_EQ(view_->only({"tool_call"}), (Calls{{"tool_call", "bash | echo ^[]52;c;aGk=^G"},
                                                 {"tool_call", "grep | \"^[[6n\""},
                                                 {"tool_call", "skill | /s^[[2J"},
                                                 {"tool_call", "remember | to^[[1mpic=a^[]0;t^G"},
                                                 {"tool_call", "bash | " + skipped}}));
    for (const char* line : {"[Hook] hello ^[]0;s^G there\n", "\n[HOOK BLOCKED] bash: no ^[]0;h^G today\n",
                             "\n[WARNING] Stream error: lost ^[]2;e^G. Retrying", "\n[ERROR] boom ^[[2J\n"})
        EXPECT_NE(printed_.find(line), std::string::npos) << line << "\n" << printed_;
    EXPECT_EQ(view_->only({"error_line"}), (Calls{{"error_line", "Error trace: std::runtime_error: boom ^[[2J"}}));
    // The other half of the check: the visible forms above could be present with the raw sequences
    // beside them.
    for (std::string_view control : {"\x1b]", "\x1b[2J", "\x1b[6n", "\xc2\x9b", "\x07"})
        EXPECT_EQ(printed_.find(control), std::string::npos) << testing::PrintToString(std::string(control));

    // The model gets back, and the session keeps, the calls as they came.
    ASSERT_GE(requests_.size(), 2u);
    // What is made visible for the screen must not leak back. Arguments that were rewritten would
    // tell the model it had asked for something else.
    const Json& assistant = requests_[1][2];
    EXPECT_EQ(assistant["reasoning_content"], thinking);
    EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], command_args);
    EXPECT_EQ(assistant["tool_calls"][3]["function"]["arguments"],
              common::dumps(Json{{"to\x1b[1mpic", "a\x1b]0;t\x07"}}));
    EXPECT_EQ(session_file()[1]["tool_calls"][0]["function"]["arguments"], command_args);
}

TEST_F(AgentLoopTest, AStopHooksReasonShowsItsControlsAndGoesToTheModelWhole) {
    // The hook blocks only while its input says stop_hook_active is false, that is on the first
    // stop. On the second, grep finds nothing and "|| true" keeps the exit status at 0, so the run
    // can end; a hook that blocked each time would keep it going.
    const Json hooks = {
        {"hooks",
         {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"},
                                                         {"command",
                                                          "grep -q '\"stop_hook_active\": false' && printf '%s' "
                                                          "'{\"decision\": \"block\", \"reason\": \"go on "
                                                          "\\u001b]0;t\\u0007\"}' || true"}}})}}})}}}};
    fs::create_directories(home_ / ".vantu");
    std::ofstream(home_ / ".vantu" / "hooks.json") << hooks.dump(2);
    replies_ = {text_reply("First."), text_reply("Second.")};
    inputs_ = {"done"};
    run(make_agent(), "start");
    EXPECT_NE(printed_.find("\n[HOOK] go on ^[]0;t^G\n"), std::string::npos) << printed_;
    EXPECT_EQ(printed_.find("\x1b]"), std::string::npos);
    ASSERT_EQ(requests_.size(), 2u);
    // The reason is sent as a message from the user, with its control characters whole, and this
    // is what makes the model reply a second time.
    EXPECT_EQ(requests_[1].back(), Json({{"role", "user"}, {"content", "go on \x1b]0;t\x07"}}));
}

TEST(AgentConstruction, ClientChoiceByServiceMode) {
    llm::ModelSettings proxy;
    proxy.use_ferrolt_proxy = true;
    proxy.orchestrator_base_url = "http://127.0.0.1:9/v1";
    proxy.orchestrator_model = "orch";
    proxy.swarm_base_url = "http://127.0.0.1:8/v1";
    proxy.swarm_model = "swarm";
    proxy.user_key = [] { return std::optional<std::string>(); };
    try {
        // With the proxy in use the key is looked up in the constructor, so a missing sign-in is
        // reported before a conversation starts.
        InteractiveChatAgent agent(250, proxy);
        ADD_FAILURE() << "built without a key";
    } catch (const std::invalid_argument& failure) {
        EXPECT_STREQ(failure.what(), "Not authenticated. Run 'vantu login' first.");
    }

    proxy.user_key = [] { return std::optional<std::string>("user-key"); };
    InteractiveChatAgent keyed_agent(250, proxy);
    const AgentTestAccess keyed(keyed_agent);
    EXPECT_EQ(keyed.orchestrator_type(), llm::ModelRoute::Orchestrator);
    EXPECT_EQ(keyed.current_model(), "orch");
    // The swarm client is there as well and has its own address, although the conversation goes to
    // the orchestrator.
    EXPECT_EQ(keyed.swarm_client()->base_url(), "http://127.0.0.1:8/v1");
    EXPECT_EQ(keyed.max_turns(), 250);

    llm::ModelSettings direct = proxy;
    direct.use_ferrolt_proxy = false;  // no Anthropic key: the client fails, the swarm endpoint serves
    InteractiveChatAgent fallback_agent(250, direct);
    const AgentTestAccess fallback(fallback_agent);
    // Without its own client the agent falls back to the swarm, and route, model name and address
    // must change together: a request for "orch" sent to the swarm's address would ask for the
    // wrong model.
    EXPECT_EQ(fallback.orchestrator_type(), llm::ModelRoute::Swarm);
    EXPECT_EQ(fallback.current_model(), "swarm");
    EXPECT_EQ(fallback.client()->openai_client()->base_url(), "http://127.0.0.1:8/v1");

    // The proxy flag is still set in this copy, so self-hosting wins over it. No key is needed,
    // and the model is "orch" although the route is Swarm.
    llm::ModelSettings self_hosted = proxy;
    self_hosted.use_self_hosted = true;
    self_hosted.user_key = [] { return std::optional<std::string>(); };
    InteractiveChatAgent local_agent(7, self_hosted);
    const AgentTestAccess local(local_agent);
    EXPECT_EQ(local.orchestrator_type(), llm::ModelRoute::Swarm);
    EXPECT_EQ(local.current_model(), "orch");
    EXPECT_EQ(local.max_turns(), 7);
}

}  // namespace
}  // namespace vantu::agent
