/*
 * Runs single swarm tasks through a real worker and compares the record each one hands back, field
 * by field. A task with a tool and args runs that tool directly, while a task with only a prompt
 * sends one request to the fake chat service and then runs the tool calls found in the reply. The
 * fixture gives each test its own folder, but the service and the session's working folder are
 * shared by the whole process, so each test sets them anew and request counts are compared with a
 * count taken just before. Throughout, the record's own success says whether the worker carried
 * the task out, and the tool's verdict sits inside result.
 */
#include "swarm/swarm_worker.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "extensions/hooks.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/whole_reply_cases.hpp"
#include "llm/chat_completions_client.hpp"
#include "swarm/swarm_test_support.hpp"
#include "tools/state.hpp"
#include "tools/tool_schemas.hpp"
#include "tools/tools.hpp"

namespace vantu::swarm {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::call;
using testing::swarm_service;

// A file that cannot be opened reads as an empty string, so a file that was never written shows up
// as a failed comparison or a JSON parse error in the caller.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh folder holding a.txt and src/main.cpp, the files the tasks name. Members
// are built in the order they are declared and before SetUp runs, so the client's initializer
// already reaches the shared service by then.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        swarm_service();
        fs::create_directories(dir.path() / "src");
        std::ofstream(dir.path() / "a.txt") << "alpha\nbeta\n";
        std::ofstream(dir.path() / "src" / "main.cpp") << "int main() { return 42; }\n";
        // Tasks name files by relative path, such as a.txt or out/new.txt, and this is the folder
        // they resolve against. It is process-wide and each test has another folder, so it has to
        // be set every time.
        tools::set_session_cwd(dir.path());
    }
    // The service outlives the fixture while responders capture the test's locals by reference, so
    // none may stay installed once the test is over.
    void TearDown() override { swarm_service().set_responder(nullptr); }

    // Runs one task on worker 3; `reply` answers the model when the task asks it.
    Json run(Json& task, std::function<fakes::FakeChatService::Answer(const Json&)> reply = nullptr,
             const WorkerContext& context = {}) {
        // Set on every run, null included, so a run without a reply never answers with the one
        // left by the run before.
        swarm_service().set_responder(std::move(reply));
        const SwarmWorker worker(3, "swarm", client);
        // The task goes in by reference because the worker may change it: a bash task comes back
        // with session_cwd added to its args.
        return worker.execute_task(task, context);
    }
    // The complete record of a task that failed as a whole. Callers compare with equality, so a
    // result or tool_used key in such a record would fail the test too.
    Json failure(const Json& id, const std::string& error) {
        return Json{{"task_id", id}, {"worker_id", 3}, {"worker_type", "swarm"}, {"success", false}, {"error", error}};
    }

    fakes::TempHome home;
    fakes::TempDir dir;
    // Points straight at the fake service. Calling swarm_service() here also makes the service on
    // first use, which sets the endpoint and model variables and registers the file search tools.
    std::shared_ptr<const llm::ChatCompletionsClient> client =
        std::make_shared<const llm::ChatCompletionsClient>(swarm_service().base_url(), "k");
};

// Every case must leave the same six-key record, whatever the tool answers; the case's own check
// then looks only at result. The edit case shows the two levels: the record succeeds because the
// tool ran, while result holds success false.
TEST_F(WorkerTest, DirectTasks) {
    const std::string root = dir.path().string();
    struct Case {
        Json task;
        std::function<void(const Json& result)> check;
    };
    // The first task carries a prompt beside its tool and args, and the tool must win: the
    // responder below fails the test if the model is asked.
    const std::vector<Case> cases = {
        {{{"task_id", "r"}, {"tool", "read"}, {"args", {{"file_path", "a.txt"}}}, {"prompt", "never asked"}},
         [](const Json& r) { EXPECT_NE(r["content"].get<std::string>().find("alpha"), std::string::npos) << r; }},
        {{{"task_id", "w"}, {"tool", "write"}, {"args", {{"file_path", "out/new.txt"}, {"content", "hi"}}}},
         [&](const Json& r) {
             // The folder out does not exist beforehand, so the write also has to make the parent
             // folder.
             EXPECT_EQ(r["success"], true) << r;
             EXPECT_EQ(slurp(dir.path() / "out" / "new.txt"), "hi");
         }},
        {{{"task_id", "e"},
          {"tool", "edit"},
          {"args", {{"file_path", "src/main.cpp"}, {"old_text", "42"}, {"new_text", "7"}}}},
         [](const Json& r) { EXPECT_EQ(r["success"], false) << r; }},  // never read: the tool's own failure
        {{{"task_id", "g"}, {"tool", "grep"}, {"args", {{"pattern", "return"}, {"directory", root}}}},
         [](const Json& r) {
             EXPECT_EQ(r["success"], true) << r;
             EXPECT_NE(r.dump().find("main.cpp"), std::string::npos) << r;
         }},
        {{{"task_id", "gl"}, {"tool", "glob"}, {"args", {{"pattern", "**/*.cpp"}, {"directory", root}}}},
         [](const Json& r) { EXPECT_NE(r.dump().find("main.cpp"), std::string::npos) << r; }},
        {{{"task_id", "t"}, {"tool", "todo_write"}, {"args", {{"todos", Json::array()}}}},
         [](const Json& r) { EXPECT_EQ(r["success"], true) << r; }},
        {{{"task_id", "ws"}, {"tool", "web_search"}, {"args", {{"query", "x"}}}},
         [](const Json& r) {
             // Whether this tool exists depends on the build. When it is not registered, the
             // worker still reports a carried-out task and the refusal stands in result; when it
             // is, only the checks common to all cases apply.
             if (!tools::is_tool_registered("web_search")) {
                 EXPECT_EQ(r,
                           (Json{{"success", false}, {"error", "Tool 'web_search' is not available in this build"}}));
             }
         }},
    };
    // The service counts requests over the whole program, so only the difference from this number
    // says anything about these tasks.
    const std::size_t before = swarm_service().request_count();
    for (const Case& c : cases) {
        Json task = c.task;
        const Json record = run(task, [](const Json&) -> fakes::FakeChatService::Answer {
            ADD_FAILURE() << "a direct task never asks the model";
            return answer("no");
        });
        ASSERT_EQ(record["success"], true) << record;
        EXPECT_EQ(record["task_id"], c.task["task_id"]);
        EXPECT_EQ(record["worker_id"], 3);
        EXPECT_EQ(record["worker_type"], "swarm");
        EXPECT_EQ(record["tool_used"], c.task["tool"]);
        // The five fields checked above and result, with nothing else beside them.
        EXPECT_EQ(record.size(), 6u);
        c.check(record["result"]);
        // The worker was given a copy, so the case still holds the args as written and any change
        // made to them shows here.
        EXPECT_EQ(task["args"], c.task["args"]) << "only bash gets the working folder";
    }
    EXPECT_EQ(swarm_service().request_count(), before);
}

TEST_F(WorkerTest, BashRunsInTheFolderCurrentWhenTheTaskStarted) {
    Json task = {{"task_id", "b"}, {"tool", "bash"}, {"args", {{"command", "pwd"}}}};
    const Json record = run(task);
    ASSERT_EQ(record["success"], true) << record;
    EXPECT_EQ(task["args"]["session_cwd"], dir.path().string());
    // Only the start is compared because pwd ends its output with a newline: for a folder /tmp/x
    // the output is "/tmp/x\n", cut to its first six characters.
    EXPECT_EQ(record["result"]["stdout"].get<std::string>().substr(0, dir.path().string().size()), dir.path().string());
}

// A direct bash task whose output holds bytes that are no UTF-8 keeps that output
// (U+FFFD for each bad byte), and its result succeeds as the exit code says.
TEST_F(WorkerTest, BashWithUndecodableOutputKeepsItAndItsExitCode) {
    // The shell's printf turns \377 and \376 into the bytes 0xFF and 0xFE, which occur in no UTF-8
    // text. Each becomes the three bytes EF BF BD, so the three bytes on stdout come back as five.
    // Code 0 gives a result with success true and code 3 one with success false, while the record
    // succeeds both times.
    for (const int code : {0, 3}) {
        Json task = {{"task_id", "b"},
                     {"tool", "bash"},
                     {"args", {{"command", "printf 'x\\377\\n'; printf '\\376' >&2; exit " + std::to_string(code)}}}};
        const Json record = run(task);
        ASSERT_EQ(record["success"], true) << record;
        const Json& result = record["result"];
        EXPECT_EQ(result["success"], code == 0) << result;
        EXPECT_EQ(result["return_code"], code);
        EXPECT_EQ(result["stdout"], "x\xEF\xBF\xBD\n");
        EXPECT_EQ(result["stderr"], "\xEF\xBF\xBD");
    }
}

TEST_F(WorkerTest, RefusedTasks) {
    // These tasks fail as a whole, unlike a tool that runs and reports failure in its result.
    // Tools a worker does not offer, a tool without args and no prompt, and args that do not fit
    // the tool's parameters each have their own text, compared word for word.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"task_id", "u"}, {"tool", "delegate_to_swarm"}, {"args", Json::object()}},
         "Unknown tool: delegate_to_swarm"},
        {{{"task_id", "u"}, {"tool", "bash_output"}, {"args", Json::object()}}, "Unknown tool: bash_output"},
        {{{"task_id", "i"}, {"tool", "read"}}, "Task must have either (tool + args) or (prompt)"},
        {{{"task_id", "i"}, {"description", "nothing to do"}}, "Task must have either (tool + args) or (prompt)"},
        {{{"task_id", "m"}, {"tool", "read"}, {"args", {{"path", "a.txt"}}}},
         "read() got an unexpected keyword argument 'path'"},
        {{{"task_id", "m"}, {"tool", "write"}, {"args", {{"file_path", "x"}}}},
         "write() missing 1 required argument: 'content'"},
    };
    for (const auto& [given, error] : cases) {
        Json task = given;
        EXPECT_EQ(run(task), failure(given["task_id"], error)) << given;
    }
    // A missing task_id is no reason to refuse: the prompt is run and the record carries the id as
    // null.
    Json no_id = {{"prompt", "hi"}};
    const Json record = run(no_id, [](const Json&) { return answer("hello"); });
    EXPECT_TRUE(record["task_id"].is_null());
}

// The shape of result follows the reply. Without tool calls it is the bare content and tool_used
// is "none"; with calls it is an object of content and tool_calls, even when each call was
// skipped.
TEST_F(WorkerTest, PromptTasks) {
    // Three calls, of which the worker runs two: desktop_click is outside its tools and leaves no
    // entry, so glob moves up to index 1.
    const Json two_reads = Json::array({call("c1", "read", R"({"file_path": "a.txt"})"),
                                        call("c2", "desktop_click", R"({"x": 1, "y": 2})"),
                                        call("c3", "glob", R"({"pattern": "src/*.cpp"})")});
    struct Case {
        std::string name;
        Json reply_content;
        Json reply_calls;
        std::function<void(const Json& record)> check;
    };
    const std::vector<Case> cases = {
        {"text only", "All good", nullptr,
         [&](const Json& r) {
             EXPECT_EQ(r, (Json{{"task_id", "p"},
                                {"worker_id", 3},
                                {"worker_type", "swarm"},
                                {"success", true},
                                {"result", "All good"},
                                {"tool_used", "none"}}));
         }},
        {"nothing at all", nullptr, Json::array(),
         [](const Json& r) {
             // Null content stays null here, and an empty list of calls counts as no calls.
             EXPECT_TRUE(r["result"].is_null());
             EXPECT_EQ(r["tool_used"], "none");
         }},
        {"tool calls, one skipped", nullptr, two_reads,
         [](const Json& r) {
             EXPECT_EQ(r["tool_used"], "multiple");
             // With tool calls, null content becomes an empty string instead.
             EXPECT_EQ(r["result"]["content"], "");
             ASSERT_EQ(r["result"]["tool_calls"].size(), 2u) << r;
             EXPECT_EQ(r["result"]["tool_calls"][0]["tool"], "read");
             EXPECT_EQ(r["result"]["tool_calls"][0]["args"], (Json{{"file_path", "a.txt"}}));
             EXPECT_NE(r["result"]["tool_calls"][0]["result"]["content"].get<std::string>().find("beta"),
                       std::string::npos);
             EXPECT_EQ(r["result"]["tool_calls"][1]["tool"], "glob");
         }},
        {"only tools outside the table", "Looked",
         Json::array({call("c1", "desktop_click", "{}"), call("c2", "skill", "{}")}),
         [](const Json& r) {
             EXPECT_EQ(r["result"], (Json{{"content", "Looked"}, {"tool_calls", Json::array()}}));
         }},
        {"bad JSON in the second call keeps the first", "x",
         Json::array(
             {call("c1", "write", R"({"file_path": "made.txt", "content": "m"})"), call("c2", "read", "{oops")}),
         [&](const Json& r) {
             EXPECT_EQ(r["success"], false);
             // The text starts with the JSON library's own parse error, raised by the arguments
             // "{oops".
             EXPECT_EQ(r["error"].get<std::string>().rfind("[json.exception.parse_error", 0), 0u) << r;
             ASSERT_EQ(r["tool_calls"].size(), 1u) << r;
             EXPECT_EQ(r["tool_calls"][0]["tool"], "write");
             EXPECT_EQ(r["tool_calls"][0]["result"]["success"], true);
             // The names are compared in the order the record holds them, so moving a field fails
             // as well. The calls already run sit in tool_calls at the top level, since a failed
             // record has no result.
             EXPECT_EQ(
                 std::vector<std::string>({"task_id", "worker_id", "worker_type", "success", "error", "tool_calls"}),
                 [&] {
                     std::vector<std::string> keys;
                     for (const auto& [k, v] : r.items()) keys.push_back(k);
                     return keys;
                 }());
             // The first call's write has taken effect and is not undone by the failure of the
             // second.
             EXPECT_TRUE(fs::exists(dir.path() / "made.txt"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = swarm_service().request_count();
        Json task = {{"task_id", "p"}, {"description", "d"}, {"prompt", "Do the thing"}};
        const Json record = run(task, [&](const Json&) { return answer(c.reply_content, c.reply_calls); });
        c.check(record);
        // One request even when the reply holds calls: the tools' results go into the record and
        // are not sent back to the model.
        ASSERT_EQ(swarm_service().request_count(), before + 1) << "one request per prompt task";
        const Json body = swarm_service().requests().back();
        EXPECT_EQ(body["model"], "fake-swarm");
        // Only the prompt reaches the model; the task's description "d" appears nowhere in the
        // messages.
        EXPECT_EQ(body["messages"], (Json::array({{{"role", "system"}, {"content", swarm_system_prompt()}},
                                                  {{"role", "user"}, {"content", "Do the thing"}}})));
        EXPECT_EQ(body["tools"], tools::build_tool_definitions());
        EXPECT_EQ(body["temperature"], 0.7);
        EXPECT_EQ(body["max_tokens"], 4000);
        EXPECT_EQ(body.size(), 5u);
    }
    // Pins the system prompt's length, so adding or removing a line there means changing this
    // number.
    EXPECT_EQ(common::split_lines_lf(swarm_system_prompt()).size(), 20u);

    Json task = {{"task_id", "p"}, {"prompt", "x"}};
    const Json refused = run(task, [](const Json&) {
        return fakes::FakeChatService::Answer{429, Json{{"error", {{"message", "slow down"}}}}};
    });
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("429"), std::string::npos) << refused;
}

// Replies answered with success in every shape: without a message the task fails
// with the worker's own texts, otherwise the message's content is the result.
TEST_F(WorkerTest, PromptTaskReplyShapesAndTheBodyItSends) {
    // Each reply has status 200, so what fails here is judged from the body alone. A body without
    // choices and one whose choice lacks a message give different texts; content made of parts is
    // passed on as it came, and the other shapes give null.
    for (const fakes::WholeReplyCase& c : fakes::whole_reply_cases()) {
        SCOPED_TRACE(c.name);
        Json task = {{"task_id", "p"}, {"prompt", "Do it"}};
        const Json record = run(task, [&](const Json&) { return fakes::FakeChatService::Answer{200, c.body}; });
        if (fakes::holds_no_message(c.shape)) {
            EXPECT_EQ(record, failure("p", fakes::holds_no_choices(c.shape) ? "The model's reply has no choices"
                                                                            : "The model's reply has no message"));
        } else {
            EXPECT_EQ(record["success"], true) << record;
            EXPECT_EQ(record["tool_used"], "none");
            EXPECT_EQ(record["result"],
                      c.shape == fakes::ReplyShape::ContentParts ? fakes::content_parts() : Json(nullptr));
        }
        const Json expected = {{"model", "fake-swarm"},
                               {"messages", Json::array({{{"role", "system"}, {"content", swarm_system_prompt()}},
                                                         {{"role", "user"}, {"content", "Do it"}}})},
                               {"tools", tools::build_tool_definitions()},
                               {"temperature", 0.7},
                               {"max_tokens", 4000}};
        // Compared as text, so the order of the keys in the body counts as well as their values.
        EXPECT_EQ(common::dumps(swarm_service().requests().back()), common::dumps(expected));
    }
}

TEST_F(WorkerTest, APromptTaskOfAnEndedBatchRunsNoneOfItsCalls) {
    WorkerContext context;
    // The request still goes out and its content is kept, but with the batch over the write call
    // is dropped, leaving tool_calls empty and no file.
    context.batch_ended = [] { return true; };
    Json task = {{"task_id", "late"}, {"prompt", "write it"}};
    const Json record = run(
        task,
        [](const Json&) {
            return answer("ok", Json::array({call("c1", "write", R"({"file_path": "late.txt", "content": "x"})")}));
        },
        context);
    EXPECT_EQ(record["result"], (Json{{"content", "ok"}, {"tool_calls", Json::array()}}));
    EXPECT_FALSE(fs::exists(dir.path() / "late.txt"));
}

TEST_F(WorkerTest, ABlockingHookStopsTheCommandAndBothHooksSeeTheCall) {
    const fs::path marker = dir.path() / "marker";
    const fs::path seen = dir.path() / "post.json";
    fs::create_directories(home.vantu());
    // Written before load_config below, which has to find it. The first hook matches bash alone
    // and answers with a block; the second has no matcher and appends what it gets on its input to
    // post.json.
    std::ofstream(home.vantu() / "hooks.json")
        << Json{{"hooks",
                 {{"PreToolUse",
                   Json::array(
                       {{{"matcher", {{"tool_name", "bash"}}},
                         {"hooks",
                          Json::array({{{"type", "command"},
                                        {"command", R"(echo '{"decision": "block", "reason": "no shell"}')"}}})}}})},
                  {"PostToolUse",
                   Json::array(
                       {{{"hooks", Json::array({{{"type", "command"}, {"command", "cat >> " + seen.string()}}})}}})}}}}
               .dump();
    WorkerContext context;
    context.hooks = std::make_shared<extensions::HooksManager>(dir.path().string());
    context.session_id = "sess-1";
    context.hooks->load_config();

    Json task = {{"task_id", "h"}, {"tool", "bash"}, {"args", {{"command", "touch " + marker.string()}}}};
    const Json record = run(task, nullptr, context);
    EXPECT_EQ(record["success"], true);
    // A block is reported as the tool's failure, with the hook's reason in the error, so the
    // record itself still succeeds.
    EXPECT_EQ(record["result"], (Json{{"success", false}, {"error", "Tool blocked by hook: no shell"}}));
    EXPECT_FALSE(fs::exists(marker));
    // The hook appends, so this parses only if it ran exactly once: a second JSON text after the
    // first would be a parse error.
    const Json post = Json::parse(slurp(seen));
    EXPECT_EQ(post["session_id"], "sess-1");
    EXPECT_EQ(post["tool_name"], "bash");
    // The second hook runs for a blocked call too, and is handed the same result that the record
    // holds.
    EXPECT_EQ(post["tool_result"], record["result"]);
}

}  // namespace
}  // namespace vantu::swarm
