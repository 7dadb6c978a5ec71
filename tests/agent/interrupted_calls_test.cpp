// A reply's tool calls ended by Ctrl+C: what the model's next request is told of
// the work that was done, and what is kept from running once Ctrl+C was heard.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/agent_test_access.hpp"
#include "agent/recording_view.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "fakes/temp_folders.hpp"
#include "memory/memory_tools.hpp"
#include "sessions/history_manager.hpp"
#include "tools/state.hpp"
#include "tools/todo_manager.hpp"
#include "tools/tools.hpp"

namespace vantu::agent {
namespace {

namespace fs = std::filesystem;
using common::UserInterrupt;

llm::ToolCall call(const std::string& id, const std::string& name, const Json& arguments) {
    return llm::ToolCall{id, "function", {name, arguments.dump()}};
}

// The agent's tool turn run on its own, with the session saved to a store in a
// temporary home. Two memory tools stand in for tools that heard Ctrl+C at
// different moments of their work.
class InterruptedCalls : public ::testing::Test {
protected:
    void SetUp() override {
        common::clear_interrupt();
        fs::create_directories(project_);
        tools::set_session_cwd(project_);
        AgentServices services;
        services.view = view_;
        services.generate_title = TitleGenerator();
        services.tool_definitions = [] { return Json::array(); };
        agent_ = offline_agent(std::move(services));
        session_.history_manager = store_;
        session_.session_id = "session-1";
        session_.project_path = project_.string();
    }
    void TearDown() override {
        common::clear_interrupt();
        memory::register_memory_tools();  // the real ones back for the tests after
    }

    // Runs the reply's calls as the turn loop does; whether Ctrl+C ended them.
    bool run_calls(std::vector<llm::ToolCall> calls) {
        messages_ = {llm::ChatMessage::user("do it")};
        for (const llm::ChatMessage& message : messages_) store_->save_message(project_.string(), "session-1", message);
        Message reply;
        reply.tool_calls = std::move(calls);
        InterruptHandler interrupts;
        ThinkingViewer thinking;
        tools::TodoManager todos;
        try {
            AgentTestAccess(*agent_).handle_tool_calls(reply, messages_, thinking, todos, interrupts, session_);
        } catch (const UserInterrupt&) {
            return true;
        }
        return false;
    }

    // Each answer's id and its result's `success` and `error`, as the
    // conversation and the session file hold them.
    static std::vector<std::string> answers(const Json& messages) {
        std::vector<std::string> found;
        for (const Json& message : messages) {
            if (message.value("role", "") != "tool") continue;
            const Json result = Json::parse(message["content"].get<std::string>());
            found.push_back(message["tool_call_id"].get<std::string>() + " " + result["success"].dump() + " " +
                            result.value("error", ""));
        }
        return found;
    }
    std::vector<std::string> answers() const { return answers(llm::to_json(messages_)); }
    std::vector<std::string> saved_answers() const {
        return answers(store_->load_session(project_.string(), "session-1"));
    }

    fakes::TempHome home_;
    fs::path project_ = home_.path() / "project";
    std::shared_ptr<sessions::HistoryManager> store_ = std::make_shared<sessions::HistoryManager>();
    std::shared_ptr<RecordingView> view_ = std::make_shared<RecordingView>();
    std::shared_ptr<InteractiveChatAgent> agent_;
    SessionRefs session_;
    llm::Conversation messages_;
};

const std::string kNotRun = "Not run: the user interrupted (Ctrl+C) an earlier call";

// Ctrl+C pressed as a write's line is drawn: the write never starts, and with
// nothing of the reply done, none of its calls gets an answer (the turn loop
// then removes the reply whole).
TEST_F(InterruptedCalls, CtrlCAsAWritesLineIsDrawnKeepsTheFileFromBeingMade) {
    view_->on_tool_call = [](const std::string&) { common::request_interrupt(); };
    EXPECT_TRUE(run_calls({call("c1", "write", {{"file_path", "new.txt"}, {"content", "text"}})}));
    EXPECT_FALSE(fs::exists(project_ / "new.txt"));
    EXPECT_EQ(messages_.size(), 2u);
    EXPECT_TRUE(saved_answers().empty());
}

// A tool that did its work before it could hear Ctrl+C (a file written): its
// answer is kept and saved, the calls after it are answered as not run and do
// not run, and the turn still ends as interrupted.
TEST_F(InterruptedCalls, WorkDoneBeforeCtrlCWasHeardIsToldToTheModel) {
    tools::register_tool({"memory_write", {}, [this](const Json&) {
                              common::write_file_atomic(project_ / "done.txt", "written");
                              common::request_interrupt();  // the user pressed Ctrl+C meanwhile
                              return Json{{"success", true}};
                          }});
    EXPECT_TRUE(
        run_calls({call("c1", "memory_write", Json::object()), call("c2", "bash", {{"command", "touch ran.txt"}})}));
    EXPECT_TRUE(fs::exists(project_ / "done.txt"));
    EXPECT_FALSE(fs::exists(project_ / "ran.txt"));
    const std::vector<std::string> expected = {"c1 true ", "c2 false " + kNotRun};
    EXPECT_EQ(answers(), expected);
    EXPECT_EQ(saved_answers(), expected);
    EXPECT_FALSE(common::interrupt_pending());
}

// Ctrl+C heard by a later call while it works, after an earlier call wrote a
// file: the reply stays, the write's answer with it, the interrupted call and
// those after it answered as not done.
TEST_F(InterruptedCalls, AnEarlierCallsWorkIsToldWhenALaterCallIsInterrupted) {
    tools::register_tool({"memory_search", {}, [](const Json&) -> Json { throw UserInterrupt{}; }});
    EXPECT_TRUE(
        run_calls({call("c1", "write", {{"file_path", "a.txt"}, {"content", "text"}}),
                   call("c2", "memory_search", Json::object()), call("c3", "bash", {{"command", "touch ran.txt"}})}));
    EXPECT_TRUE(fs::exists(project_ / "a.txt"));
    EXPECT_FALSE(fs::exists(project_ / "ran.txt"));
    const std::vector<std::string> expected = {
        "c1 true ", "c2 false Interrupted by the user (Ctrl+C) before this call finished", "c3 false " + kNotRun};
    EXPECT_EQ(answers(), expected);
    EXPECT_EQ(saved_answers(), expected);
}

}  // namespace
}  // namespace vantu::agent
