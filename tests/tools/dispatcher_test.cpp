/*
 * Calls execute_tool() with a tool name and JSON arguments, and checks the record it returns, the
 * analytics events it queues and the files it leaves behind. Some calls reach the real file, shell
 * and skill tools; others reach a small function given to register_tool(), where a later
 * registration of a name takes the place of the earlier one. The calls share the session
 * directory, the event queue, the tool table and the skill loader. The fixtures therefore start
 * from a cleared queue and, for skills, from a reset loader, and tests that change the directory
 * or count events reset them between calls where needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "extensions/skill_loader.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/telemetry.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using testing::SessionDirTest;

Json parse(const char* text) { return common::parse_json(text); }

class Dispatcher : public SessionDirTest {
protected:
    void SetUp() override {
        SessionDirTest::SetUp();
        // The queue outlives a single test, so events left by an earlier one would be counted
        // here.
        telemetry::clear_queue_for_test();
    }
    // Returns the properties of the queued events with this name, in the order they were sent.
    // Reading does not empty the queue, so a test can ask for several names one after the other.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> found;
        for (auto& event : telemetry::queued_events_for_test()) {
            if (event["event"] == name) found.push_back(telemetry::event_properties_for_test(event));
        }
        return found;
    }
};

// One call and its answer. The arguments and the expected record are JSON text, parsed when the
// case runs; the label appears in the failure message.
struct CallCase {
    const char* label;
    const char* tool;
    const char* arguments;
    const char* expected;
};

TEST_F(Dispatcher, AnswersEveryCallWithItsExactRecord) {
    const CallCase cases[] = {
        {"unknown tool", "frobnicate", R"j({"x": 1})j", R"j({"success": false, "error": "Unknown tool: frobnicate"})j"},
        {"tool not built", "grep", R"j({"pattern": "x"})j",
         R"j({"success": false, "error": "Tool 'grep' is not available in this build"})j"},
        {"unexpected argument", "write", R"j({"file_path": "a.txt", "content": "x", "create_backup": true})j",
         R"j({"success": false, "error": "Tool parameter error: write() got an unexpected keyword argument 'create_backup'", "hint": "Tool 'write' was called with unexpected parameters. Check tool definition."})j"},
        {"missing required", "todo_write", R"j({})j",
         R"j({"success": false, "error": "Tool parameter error: todo_write() missing 1 required argument: 'todos'", "hint": "Tool 'todo_write' was called with unexpected parameters. Check tool definition."})j"},
        {"two missing", "edit", R"j({"file_path": "a.txt"})j",
         R"j({"success": false, "error": "Tool parameter error: edit() missing 2 required arguments: 'old_text' and 'new_text'", "hint": "Tool 'edit' was called with unexpected parameters. Check tool definition."})j"},
        {"wrong type", "bash", R"j({"command": 5})j",
         R"j({"success": false, "error": "Tool parameter error: bash() argument 'command' must be str, not int", "hint": "Tool 'bash' was called with unexpected parameters. Check tool definition."})j"},
        {"wrong type of optional", "bash_output", R"j({"bash_id": "bash_1", "filter": ["x"]})j",
         R"j({"success": false, "error": "Tool parameter error: bash_output() argument 'filter' must be str, not list", "hint": "Tool 'bash_output' was called with unexpected parameters. Check tool definition."})j"},
        {"todo list", "todo_write",
         R"j({"todos": [{"content": "A", "status": "pending", "activeForm": "Aing", "extra": 1}, {"content": "B", "status": "odd"}, {}]})j",
         R"j({"success": true, "todos": [{"content": "A", "status": "pending", "activeForm": "Aing", "extra": 1}, {"content": "B", "status": "odd"}, {}], "count": 3})j"},
        {"empty todo list", "todo_write", R"j({"todos": []})j", R"j({"success": true, "todos": [], "count": 0})j"},
        {"todo number", "todo_write", R"j({"todos": 7})j",
         R"j({"success": false, "error": "object of type 'int' has no len()"})j"},
        {"todo null", "todo_write", R"j({"todos": null})j",
         R"j({"success": false, "error": "object of type 'NoneType' has no len()"})j"},
        {"todo text", "todo_write", R"j({"todos": "do it"})j",
         R"j({"success": false, "error": "todos must be a list of tasks, not str"})j"},
        {"file tool type error", "read", R"j({"file_path": 12})j",
         R"j({"success": false, "error": "expected str, bytes or os.PathLike object, not int", "hint": "Check that the file path is correct and the file is readable"})j"},
        {"edit of unread file", "edit", R"j({"file_path": "missing.txt", "old_text": "a", "new_text": "b"})j",
         R"j({"success": false, "error": "File not found: missing.txt"})j"},
        {"unknown background task", "kill_shell", R"j({"shell_id": "bash_999"})j",
         R"j({"success": false, "error": "Background task 'bash_999' not found"})j"},
        {"task id that is no text", "kill_shell", R"j({"shell_id": 1})j",
         R"j({"success": false, "error": "Background task '1' not found"})j"},
        {"output id that is no text", "bash_output", R"j({"bash_id": ["bash_1"]})j",
         R"j({"success": false, "error": "Background task '['bash_1']' not found", "hint": "Use bash(run_in_background=True) to create a background task"})j"},

    };
    for (const auto& c : cases) {
        // Both sides are compared as dumped text, so the order of the members must match as well
        // as their values.
        EXPECT_EQ(common::dumps(execute_tool(c.tool, parse(c.arguments))), common::dumps(parse(c.expected))) << c.label;
    }
}

// A NUL would cut the name the system calls see; text written into a file keeps it.
TEST_F(Dispatcher, ArgumentsHoldingANulAreRefused) {
    // The length must be given: built from the literal alone, the string would end at the NUL and
    // be empty.
    const std::string nul("\0", 1);
    struct Case {
        const char* tool;
        Json arguments;
        const char* argument;
    } cases[] = {
        {"bash", Json{{"command", "touch made" + nul + "evil"}}, "command"},
        {"write", Json{{"file_path", "w3.txt" + nul + "evil"}, {"content", "x"}}, "file_path"},
        {"read", Json{{"file_path", "w3.txt" + nul}}, "file_path"},
        {"bash_output", Json{{"bash_id", "bash_1" + nul}}, "bash_id"},
        {"kill_shell", Json{{"shell_id", nul}}, "shell_id"},
    };
    // The refusal names the argument that holds the NUL, wherever it stands: in the middle, at the
    // end or as the whole value.
    for (const Case& c : cases) {
        EXPECT_EQ(common::dumps(execute_tool(c.tool, c.arguments)),
                  std::string(R"({"success": false, "error": ")") + c.argument + R"( contains a NUL character"})")
            << c.tool;
    }
    // If the text were cut at the NUL, the command would be "touch made" and the write would go to
    // w3.txt. Neither file may exist.
    EXPECT_FALSE(fs::exists(dir_.path() / "made"));
    EXPECT_FALSE(fs::exists(dir_.path() / "w3.txt"));

    const std::string content = "a" + nul + "b";
    EXPECT_EQ(execute_tool("write", Json{{"file_path", "kept.bin"}, {"content", content}})["success"], true);
    EXPECT_EQ(testing::read_bytes(dir_.path() / "kept.bin"), content);
}

// The name comes from the model and could be any text, and a call with an unknown one must leave
// the queue completely empty, without even an error event.
TEST_F(Dispatcher, UnknownToolSendsNoAnalytics) {
    execute_tool("frobnicate", Json::object());
    EXPECT_TRUE(telemetry::queued_events_for_test().empty());
}

// A call refused for its arguments never reaches the tool, so it is reported as one error event
// and not as a use of the tool.
TEST_F(Dispatcher, ParameterErrorReportsTypeErrorOnly) {
    execute_tool("write", parse(R"j({"file_path": "a.txt", "content": "x", "create_backup": true})j"));
    auto errors = events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error_type"], "TypeError");
    EXPECT_EQ(errors[0]["tool"], "write");
    EXPECT_TRUE(events("tool_used").empty());
}

TEST_F(Dispatcher, ReadArgumentsAreNormalised) {
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "line " + std::to_string(i) + "\n";
    testing::write_bytes(dir_.path() / "f.txt", text);
    struct Case {
        const char* arguments;
        // The last line the read must report, or null when the whole file is expected.
        Json end_line;
    } cases[] = {
        {R"j({"file_path": "f.txt", "lines": 50})j", 50},
        {R"j({"file_path": "f.txt", "lines": 50, "end_line": 10})j", 50},
        {R"j({"file_path": "f.txt", "lines": 12.9})j", 12},
        {R"j({"file_path": "f.txt", "lines": "50", "offset": 3})j", nullptr},
    };
    // The number in lines becomes end_line: it wins over an end_line of 10 given beside it, and
    // 12.9 is cut to 12. In the last case lines is the text "50", which is dropped together with
    // offset instead of causing a parameter error, so all 60 lines are read.
    for (const auto& c : cases) {
        Json result = execute_tool("read", parse(c.arguments));
        ASSERT_EQ(result["success"], true) << c.arguments;
        if (c.end_line.is_null()) {
            EXPECT_EQ(result["lines"], 60) << c.arguments;
        } else {
            EXPECT_EQ(result["end_line"], c.end_line) << c.arguments;
        }
    }
}

TEST_F(Dispatcher, ReportsToolUseAndFileOperations) {
    // The names are chosen for the file type, which is the lower-cased text from the last dot of
    // the path. Plan.MD gives .md, docs.old/README gives .old/readme because its last dot is in
    // the folder name, and src/Makefile has no dot and gives null.
    testing::write_bytes(dir_.path() / "notes/Plan.MD", "a\nb\n");
    testing::write_bytes(dir_.path() / "docs.old/README", "x\n");
    testing::write_bytes(dir_.path() / "src/Makefile", "all:\n");
    testing::write_bytes(dir_.path() / "a.txt", "one two\n");
    execute_tool("read", parse(R"j({"file_path": "notes/Plan.MD"})j"));
    execute_tool("read", parse(R"j({"file_path": "docs.old/README"})j"));
    execute_tool("read", parse(R"j({"file_path": "src/Makefile"})j"));
    execute_tool("write", Json{{"file_path", "out.txt"}, {"content", std::string(85, 'x')}});
    execute_tool("read", parse(R"j({"file_path": "a.txt", "start_line": 1})j"));
    // zzz does not occur in a.txt, so this edit fails. The multi_edit below fails too, although
    // two of its three texts are there, because nine is not.
    execute_tool("edit", parse(R"j({"file_path": "a.txt", "old_text": "zzz", "new_text": "y"})j"));
    execute_tool("read", parse(R"j({"file_path": "a.txt"})j"));
    execute_tool("multi_edit", parse(R"j({"file_path": "a.txt", "edits": [
        {"old_text": "one", "new_text": "1"}, {"old_text": "two", "new_text": "2"}, {"old_text": "nine", "new_text": "9"}]})j"));
    execute_tool("read", parse(R"j({"file_path": "nothing.md"})j"));

    auto uses = events("tool_used");
    // One event for each of the nine calls, failed ones included. The indexes below follow the
    // order of the calls, so a call inserted above shifts them.
    ASSERT_EQ(uses.size(), 9u);
    EXPECT_EQ(uses[0]["file_type"], ".md");
    EXPECT_EQ(uses[1]["file_type"], ".old/readme");
    EXPECT_TRUE(uses[2]["file_type"].is_null());
    EXPECT_EQ(uses[8]["error_type"], "not_found");
    EXPECT_EQ(uses[8]["success"], false);
    EXPECT_EQ(uses[0]["is_swarm"], false);

    auto ops = events("file_operation");
    ASSERT_EQ(ops.size(), 6u);  // the failed edit, multi_edit and read report none
    EXPECT_EQ(
        common::dumps(ops[0]),
        R"j({"operation": "read", "file_type": ".md", "success": true, "lines_affected": 2, "is_new_file": false})j");
    EXPECT_EQ(
        common::dumps(ops[2]),
        R"j({"operation": "read", "file_type": null, "success": true, "lines_affected": 1, "is_new_file": false})j");
    // The content is a single line of 85 characters and is reported as 2 lines, so for a write
    // this number is not a count of line ends.
    EXPECT_EQ(
        common::dumps(ops[3]),
        R"j({"operation": "write", "file_type": ".txt", "success": true, "lines_affected": 2, "is_new_file": true})j");
    EXPECT_EQ(ops[4]["lines_affected"], 0);  // a line-range read carries lines_read, not lines
    EXPECT_EQ(ops[5]["operation"], "read");
}

// The type is found by searching the error text without regard to case, as PERMISSION shows.
// "Command timed out" does not contain the word timeout and is therefore unknown. A record with
// neither success nor error counts as a success.
TEST_F(Dispatcher, ErrorTypesFollowTheErrorText) {
    struct Case {
        Json result;
        Json expected;
    } cases[] = {
        {{{"success", false}, {"error", "File not found: x"}}, "not_found"},
        {{{"success", false}, {"error", "[Errno 13] PERMISSION denied"}}, "permission"},
        {{{"success", false}, {"error", "connect timeout"}}, "timeout"},
        {{{"success", false}, {"error", "Command timed out after 30 seconds"}}, "unknown"},
        {{{"success", true}}, nullptr},
        {{{"value", 1}}, nullptr},
    };
    for (const auto& c : cases) {
        Json result = c.result;
        // The lambda keeps its own copy of the record, so the registered tool does not depend on
        // the loop variable. Each round replaces the tool of the round before.
        register_tool({"memory_list", {}, [result](const Json&) { return result; }});
        // Cleared in each round, so that exactly one tool_used event is expected below.
        telemetry::clear_queue_for_test();
        EXPECT_EQ(execute_tool("memory_list", Json::object()), result);
        auto uses = events("tool_used");
        ASSERT_EQ(uses.size(), 1u);
        EXPECT_EQ(uses[0]["error_type"], c.expected) << common::dumps(result);
        // A null error type in the table stands for a successful call, so this one column decides
        // both checks.
        EXPECT_EQ(uses[0]["success"], c.expected.is_null());
    }
}

TEST_F(Dispatcher, RegisteredModulesReceiveOnlyAcceptedArguments) {
    Json received;
    // Each parameter is declared with its name, its type and, where it must be given, true. The
    // function stores what it receives, which shows the arguments after the dispatcher's own
    // handling.
    register_tool(
        {"glob",
         {{"pattern", ArgType::String, true}, {"directory", ArgType::String}, {"max_depth", ArgType::Integer}},
         [&received](const Json& args) {
             received = args;
             return Json{{"success", true}};
         }});
    // session_cwd is not among the declared parameters, yet it causes no error: the dispatcher
    // removes it, and the module sees just the other two. The optional directory that was not sent
    // is not filled in either.
    EXPECT_EQ(execute_tool("glob", parse(R"j({"pattern": "*.py", "max_depth": 2, "session_cwd": "/tmp"})j")),
              parse(R"j({"success": true})j"));
    EXPECT_EQ(received, parse(R"j({"pattern": "*.py", "max_depth": 2})j"));
    // Registration accepts names the dispatcher already knows. An unknown name throws at once and
    // not at the first call.
    EXPECT_THROW(register_tool({"not_a_tool", {}, [](const Json&) { return Json(); }}), std::invalid_argument);
}

TEST_F(Dispatcher, ToolArgumentErrorsFromModulesBecomeParameterErrors) {
    // An empty query is a valid text and passes the dispatcher's check of types, so this refusal
    // comes from inside the module. Its message gets the same prefix as the dispatcher's own
    // parameter errors.
    register_tool({"web_search", {{"query", ArgType::String, true}}, [](const Json&) -> Json {
                       throw ToolArgumentError("web_search() argument 'query' must not be empty");
                   }});
    Json result = execute_tool("web_search", parse(R"j({"query": ""})j"));
    EXPECT_EQ(result["error"], "Tool parameter error: web_search() argument 'query' must not be empty");
    // Other exceptions are not turned into a record: they pass through execute_tool(), and its
    // caller has to handle them.
    register_tool({"web_search", {{"query", ArgType::String, true}}, [](const Json&) -> Json {
                       throw std::runtime_error("boom");
                   }});
    EXPECT_THROW(execute_tool("web_search", parse(R"j({"query": "x"})j")), std::runtime_error);
}

TEST_F(Dispatcher, DesktopSnapshotPrecedesPointerAndKeyboardActionsOnly) {
    std::atomic<int> snapshots{0};
    // The hook counts first and then throws, so the test sees both that it was called and that its
    // failure does not stop the action: desktop_click below still succeeds.
    set_desktop_snapshot_hook([&] {
        ++snapshots;
        throw std::runtime_error("no monitor");
    });
    for (const char* tool : {"desktop_click", "desktop_screenshot", "focus_app", "get_ui_summary"}) {
        // All four tools declare app_name as optional, because focus_app is called with it and an
        // undeclared argument would be refused.
        register_tool({tool, {{"app_name", ArgType::String}}, [](const Json&) { return Json{{"success", true}}; }});
    }
    EXPECT_EQ(execute_tool("desktop_click", Json::object())["success"], true);
    EXPECT_EQ(snapshots, 1);
    execute_tool("desktop_screenshot", Json::object());
    execute_tool("get_ui_summary", Json::object());
    // Still 1: taking a screenshot and reading a summary change nothing on the desktop, so neither
    // asks for a snapshot.
    EXPECT_EQ(snapshots, 1);
    execute_tool("focus_app", parse(R"j({"app_name": "Chrome"})j"));
    EXPECT_EQ(snapshots, 2);
    // The hook refers to the local counter, so it must be removed before the counter goes out of
    // scope.
    set_desktop_snapshot_hook(nullptr);
}

TEST_F(Dispatcher, SessionCwdReachesOnlyTheShellTool) {
    fakes::TempDir other;
    // The third argument is the session directory for this call. It reaches bash, which keeps it
    // as the session's directory afterwards.
    Json result = execute_tool("bash", parse(R"j({"command": "pwd"})j"), other.path().string());
    EXPECT_EQ(result["stdout"], other.path().string() + "\n");
    EXPECT_EQ(get_session_cwd(), other.path());
    // Sets back the directory that the call above left changed, so that the next result shows
    // which one is used.
    set_session_cwd(dir_.path());
    result = execute_tool("bash", parse(R"j({"command": "pwd"})j"), std::string());
    EXPECT_EQ(result["current_working_directory"], dir_.path().string());
    // A model argument of that name is taken by the dispatcher, never a parameter error.
    result =
        execute_tool("write", Json{{"file_path", "w.txt"}, {"content", "x"}, {"session_cwd", other.path().string()}});
    EXPECT_EQ(result["success"], true);
    // The relative path was resolved against the session directory. Had the session_cwd argument
    // been used, the file would be in the other folder.
    EXPECT_TRUE(fs::exists(dir_.path() / "w.txt"));
}

TEST_F(Dispatcher, RelativePathsFollowTheSessionDirectory) {
    fs::create_directories(dir_.path() / "sub");
    EXPECT_EQ(execute_tool("write", parse(R"j({"file_path": "a.txt", "content": "top"})j"))["new_file"], true);
    Json cd = execute_tool("bash", parse(R"j({"command": "cd sub"})j"));
    EXPECT_EQ(cd["new_directory"], (dir_.path() / "sub").string());
    EXPECT_EQ(execute_tool("write", parse(R"j({"file_path": "a.txt", "content": "inner"})j"))["new_file"], true);
    EXPECT_EQ(testing::read_bytes(dir_.path() / "sub/a.txt"), "inner");
    EXPECT_EQ(execute_tool("read", parse(R"j({"file_path": "../a.txt"})j"))["content"], "top");
    // This edit is accepted although sub/a.txt was never read: the session has just written the
    // file itself.
    EXPECT_EQ(
        execute_tool("edit", parse(R"j({"file_path": "a.txt", "old_text": "inner", "new_text": "x"})j"))["success"],
        true);
    EXPECT_EQ(testing::read_bytes(dir_.path() / "sub/a.txt"), "x");
}

// Gives the skill loader two empty places to search, a home directory and a program directory, so
// a test sees no skills but those it writes. Skills installed on the machine cannot change the
// results.
class SkillTool : public Dispatcher {
protected:
    void SetUp() override {
        Dispatcher::SetUp();
        extensions::set_program_dir_for_testing(program_.path());
        // The loader remembers what it found, so it is reset after the directories are changed.
        // TearDown() resets it again, so that later tests do not see skills from folders that are
        // gone.
        extensions::reset_loader();
    }
    void TearDown() override {
        extensions::reset_loader();
        extensions::set_program_dir_for_testing(std::nullopt);
        Dispatcher::TearDown();
    }
    fakes::TempDir home_;
    fakes::TempDir program_;
    // Must stay below home_: members are created in the order they are declared, and this one
    // needs the path. They are destroyed in reverse, so the variable is released before its
    // folder.
    fakes::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(SkillTool, UnknownNameListsTheAvailableSkills) {
    EXPECT_EQ(common::dumps(execute_tool("skill", parse(R"j({"skill_name": "review"})j"))),
              R"j({"success": false, "error": "Unknown skill: 'review'. No skills available."})j");
    // The call above made the loader remember an empty list. Without this reset the two new skills
    // would not be found.
    extensions::reset_loader();
    // zeta is written before alpha on purpose: the message must list the names in sorted order.
    for (const char* name : {"zeta", "alpha"}) {
        testing::write_bytes(home_.path() / (".vantu/skills/" + std::string(name) + "/SKILL.md"),
                             "---\nname: " + std::string(name) + "\ndescription: d\n---\nbody\n");
    }
    EXPECT_EQ(common::dumps(execute_tool("skill", parse(R"j({"skill_name": "review"})j"))),
              R"j({"success": false, "error": "Unknown skill: 'review'. Available: alpha, zeta"})j");
    // The content of a skill is the text after its header between the --- lines, here just the
    // body.
    EXPECT_EQ(execute_tool("skill", parse(R"j({"skill_name": "alpha"})j"))["content"], "body\n");
}

// The quotes in the header make the skill's name the text 5. Asking with the number 5 finds
// nothing, even though the message prints it in the same way as the name that exists.
TEST_F(SkillTool, NameThatIsNoTextNamesNoSkill) {
    testing::write_bytes(home_.path() / ".vantu/skills/five/SKILL.md", "---\nname: '5'\ndescription: d\n---\nbody\n");
    EXPECT_EQ(execute_tool("skill", parse(R"j({"skill_name": "5"})j"))["content"], "body\n");
    EXPECT_EQ(common::dumps(execute_tool("skill", parse(R"j({"skill_name": 5})j"))),
              R"j({"success": false, "error": "Unknown skill: '5'. Available: 5"})j");
}

// The flag is not checked for its type but judged as Python would: a nonzero number or a text with
// characters in it means true; zero, empty text, null and an empty list mean false.
TEST_F(Dispatcher, RunInBackgroundIsTakenByItsTruthValue) {
    struct Case {
        const char* value;
        bool background;
    } cases[] = {{"1", true}, {"\"yes\"", true}, {"0", false}, {"\"\"", false}, {"null", false}, {"[]", false}};
    for (const auto& c : cases) {
        // The value is pasted in as JSON text, so a case can use any type without code of its own.
        const std::string arguments = std::string(R"j({"command": "echo hi", "run_in_background": )j") + c.value + "}";
        Json result = execute_tool("bash", parse(arguments.c_str()));
        // bash_id appears in the record when the command was started in the background, which
        // makes it the sign of how the flag was read.
        EXPECT_EQ(result.contains("bash_id"), c.background) << c.value << " " << common::dumps(result);
        // Ends the background task again, so that it does not stay behind for later tests.
        if (result.contains("bash_id")) execute_tool("kill_shell", Json{{"shell_id", result["bash_id"]}});
    }
}

}  // namespace
}  // namespace vantu::tools
