/*
 * Runs hooks as real shell commands and checks which ones run, what they receive on standard input
 * and how their output, exit code and time-out become a HookResult. The fixture writes a global
 * file under a temporary home and a project file under a temporary project folder, and a
 * HooksManager built for that project combines the two. A manager keeps the configuration it first
 * read, so tests write the files before the first query and build a new manager to see a change.
 * Project hooks also need the user's trust, given through a process-wide prompt that the fixture
 * clears around each test.
 */
#include "extensions/hooks.hpp"

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/output_truncation.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace fs = std::filesystem;
using vantu::common::Json;
using namespace vantu::extensions;

namespace {

// A file that does not exist gives an empty string instead of an error. The interrupt test relies
// on this when it polls for a file its hook has yet to write.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_all(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A temp HOME and a project folder; every test starts without trust prompt.
// A hook run that succeeded with what a table case expects of it.
template <typename Case>
void expect_hook_result(const HookResult& result, const Case& c) {
    // Success is required whatever the exit code was: it says that the command ran to its end, not
    // that it returned 0. The other fields are optionals or plain text, so an absent output
    // differs from an empty one.
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.decision, c.decision);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error, c.error);
}

// Gives each test its own home and project folder, so neither hook files nor recorded trust carry
// over between tests.
class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project);
        set_hook_trust_prompt(nullptr);
    }
    // The prompt set by trust_everything captures this fixture, so it must be removed before the
    // fixture is destroyed or a later call would use a dangling pointer.
    void TearDown() override { set_hook_trust_prompt(nullptr); }

    // Writing again replaces the whole file, which lets a table test reuse one path for case after
    // case.
    void global_hooks(const Json& hooks) { write_all(home / ".vantu" / "hooks.json", Json{{"hooks", hooks}}.dump()); }
    void project_hooks(const Json& hooks) {
        write_all(project / ".vantu" / "hooks.json", Json{{"hooks", hooks}}.dump());
    }
    // Agrees to each request but also counts it and keeps the last one, so a test can check how
    // often the user was asked and what was shown.
    void trust_everything() {
        set_hook_trust_prompt([this](const HookTrustRequest& request) {
            ++prompts;
            last_request = request;
            return true;
        });
    }
    // Builds one matcher group around a single command. With no matcher the key is left out
    // instead of being written as null, so group("g1") gives {"hooks": [{"type": "command",
    // "command": "g1"}]}.
    static Json group(const std::string& command, const Json& matcher = nullptr) {
        Json g = Json::object();
        if (!matcher.is_null()) g["matcher"] = matcher;
        g["hooks"] = Json::array({Json{{"type", "command"}, {"command", command}}});
        return g;
    }
    // Lists the commands that apply to an event in the order the manager returns them, without
    // running any, so made-up names such as "g1" will do.
    std::vector<std::string> commands_for(HooksManager& manager, const std::string& event, const Json& context) {
        std::vector<std::string> commands;
        for (const auto& entry : manager.get_hooks_for_event(event, context)) commands.push_back(entry["command"]);
        return commands;
    }

    vantu::fakes::TempHome temp_home{"vantu-hooks-home"};
    vantu::fakes::TempDir temp{"vantu-hooks"};
    // Members are initialised in the order they are declared, so the temporary folders must stay
    // above the paths taken from them.
    const fs::path home = temp_home.path();
    const fs::path root = temp.path();
    const fs::path project = root / "project";
    int prompts = 0;
    HookTrustRequest last_request;
};

TEST_F(HooksTest, NoConfigurationRunsNothing) {
    HooksManager manager(project.string());
    EXPECT_TRUE(manager.get_config_paths().empty());
    HookResult result = manager.run_hooks("PreToolUse", Json{{"tool_name", "bash"}});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.decision, "allow");
    EXPECT_FALSE(result.reason);
    EXPECT_FALSE(result.output);
    EXPECT_FALSE(result.error);
}

TEST_F(HooksTest, DanglingLinkIsNoConfigurationFile) {
    fs::create_directories(home / ".vantu");
    // The link itself exists but its target does not, and that must count as having no
    // configuration instead of as a file that fails to open.
    fs::create_symlink(root / "gone.json", home / ".vantu" / "hooks.json");
    HooksManager manager(project.string());
    EXPECT_TRUE(manager.get_config_paths().empty());
    EXPECT_TRUE(manager.get_hooks_for_event("Stop").empty());
}

TEST_F(HooksTest, GlobalGroupsComeBeforeProjectGroups) {
    trust_everything();
    global_hooks({{"PreToolUse", {group("g1"), group("g2")}}});
    project_hooks({{"PreToolUse", {group("p1")}}, {"Stop", {group("p-stop")}}});
    HooksManager manager(project.string());
    EXPECT_EQ(manager.get_config_paths().size(), 2u);
    EXPECT_EQ(commands_for(manager, "PreToolUse", Json{{"tool_name", "read"}}),
              (std::vector<std::string>{"g1", "g2", "p1"}));
    EXPECT_EQ(commands_for(manager, "Stop", Json::object()), (std::vector<std::string>{"p-stop"}));
    // Event names are compared with case, so the lowercase spelling finds nothing.
    EXPECT_TRUE(commands_for(manager, "pretooluse", Json{{"tool_name", "read"}}).empty());
}

TEST_F(HooksTest, MatcherTable) {
    struct Case {
        Json matcher;
        std::string tool_name;  // "" stands for an event without a tool
        bool applies;
    };
    // An exact name or a list of names must equal the tool's name. A pattern need only match from
    // the start of the name: "browser_" fits "browser_goto" but "goto" does not. When both keys
    // are given, both must agree. A number or an invalid pattern matches nothing, while an unknown
    // key is ignored.
    const std::vector<Case> cases = {
        {Json::object(), "bash", true},
        {Json::object(), "", true},
        {Json{{"tool_name", "bash"}}, "bash", true},
        {Json{{"tool_name", "bash"}}, "bash_output", false},
        {Json{{"tool_name", "bash"}}, "", false},
        {Json{{"tool_name", {"read", "write"}}}, "write", true},
        {Json{{"tool_name", {"read", "write"}}}, "edit", false},
        {Json{{"tool_name", 7}}, "7", false},
        {Json{{"tool_name_pattern", "browser_"}}, "browser_goto", true},
        {Json{{"tool_name_pattern", "goto"}}, "browser_goto", false},
        {Json{{"tool_name_pattern", "b.*_click"}}, "browser_click", true},
        {Json{{"tool_name_pattern", ".*"}}, "", true},
        {Json{{"tool_name_pattern", "("}}, "bash", false},
        {Json{{"tool_name", "bash"}, {"tool_name_pattern", "read"}}, "bash", false},
        {Json{{"tool_name", "bash"}, {"tool_name_pattern", "ba"}}, "bash", true},
        {Json{{"other", 1}}, "anything", true},
        {Json{{"tool_name", "Bash"}}, "bash", false},
    };
    for (const auto& c : cases) {
        // For the empty name the context has no tool_name key at all. A matcher that names a tool
        // then fails, but the pattern ".*" still applies because it also matches an empty text.
        Json context = c.tool_name.empty() ? Json{{"session_id", "s"}} : Json{{"tool_name", c.tool_name}};
        EXPECT_EQ(HooksManager::matches(c.matcher, context), c.applies)
            << c.matcher.dump() << " vs '" << c.tool_name << "'";
    }
}

TEST_F(HooksTest, BrokenFileIsSkippedAndNotReadAgain) {
    trust_everything();
    write_all(home / ".vantu" / "hooks.json", "{ not json");
    project_hooks({{"PreToolUse", {group("p1")}}});
    HooksManager manager(project.string());
    EXPECT_EQ(commands_for(manager, "PreToolUse", Json::object()), (std::vector<std::string>{"p1"}));
    // The file is now valid, yet the same manager must go on without it: a failed read is settled
    // for that manager's lifetime, and only the fresh one below sees g1.
    global_hooks({{"PreToolUse", {group("g1")}}});
    EXPECT_EQ(commands_for(manager, "PreToolUse", Json::object()), (std::vector<std::string>{"p1"}));
    HooksManager fresh(project.string());
    EXPECT_EQ(commands_for(fresh, "PreToolUse", Json::object()), (std::vector<std::string>{"g1", "p1"}));
}

TEST_F(HooksTest, WrongShapeLoadsNothingFromThatFile) {
    // The event holds an object where a list of groups belongs. Nothing is loaded from the file,
    // and running the event still counts as a success.
    write_all(home / ".vantu" / "hooks.json", R"({"hooks": {"PreToolUse": {"command": "x"}}})");
    HooksManager manager(project.string());
    EXPECT_TRUE(manager.get_hooks_for_event("PreToolUse").empty());
    EXPECT_TRUE(manager.run_hooks("PreToolUse").success);
}

TEST_F(HooksTest, EachEventReceivesItsExactInput) {
    fs::path out = root / "input.json";
    Json hooks = Json::object();
    // Each hook copies its standard input to one shared file. The shell empties that file at every
    // run, so it holds exactly the input of the latest event.
    for (auto event : ALL_HOOK_EVENTS) hooks[std::string(event)] = {group("cat > '" + out.string() + "'")};
    global_hooks(hooks);
    HooksManager manager(project.string());
    const std::string cwd = "\"cwd\": \"" + project.string() + "\", ";
    struct Case {
        std::string event;
        Json context;
        std::string input;
    };
    const std::vector<Case> cases = {
        {HOOK_SESSION_START, Json{{"session_id", "s1"}, {"project_path", nullptr}, {"initial_task", "fix \U0001F600"}},
         "{\"hook_event_name\": \"SessionStart\", " + cwd +
             "\"session_id\": \"s1\", \"project_path\": null, \"initial_task\": \"fix \\ud83d\\ude00\"}"},
        {HOOK_PRE_TOOL_USE, Json{{"session_id", "s1"}, {"tool_name", "bash"}, {"tool_args", {{"command", "ls"}}}},
         "{\"hook_event_name\": \"PreToolUse\", " + cwd +
             "\"session_id\": \"s1\", \"tool_name\": \"bash\", \"tool_args\": {\"command\": \"ls\"}}"},
        {HOOK_POST_TOOL_USE,
         Json{{"session_id", "s1"},
              {"tool_name", "read"},
              {"tool_args", Json::object()},
              {"tool_result", {{"success", false}, {"error", "Tool blocked by hook: no"}}}},
         "{\"hook_event_name\": \"PostToolUse\", " + cwd +
             "\"session_id\": \"s1\", \"tool_name\": \"read\", \"tool_args\": {}, "
             "\"tool_result\": {\"success\": false, \"error\": \"Tool blocked by hook: no\"}}"},
        {HOOK_STOP,
         Json{{"session_id", "s1"},
              {"project_path", project.string()},
              {"last_response", "done \u00e9"},
              {"turn_count", 3},
              {"messages_count", 7}},
         "{\"hook_event_name\": \"Stop\", " + cwd + "\"session_id\": \"s1\", \"project_path\": \"" + project.string() +
             "\", \"last_response\": \"done \\u00e9\", \"turn_count\": 3, \"messages_count\": 7, \"stop_hook_active\": "
             "false}"},
        {HOOK_SESSION_END,
         Json{{"session_id", "s1"}, {"project_path", project.string()}, {"turn_count", 3}, {"messages_count", 7}},
         "{\"hook_event_name\": \"SessionEnd\", " + cwd + "\"session_id\": \"s1\", \"project_path\": \"" +
             project.string() + "\", \"turn_count\": 3, \"messages_count\": 7}"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(manager.run_hooks(c.event, c.context).success);
        EXPECT_EQ(read_all(out), c.input) << c.event;
    }
}

TEST_F(HooksTest, CommandRunsInProjectFolderWithHookMarker) {
    fs::path out = root / "env.txt";
    global_hooks({{"SessionStart", {group("printf '%s|%s' \"$VANTU_HOOK\" \"$(pwd)\" > '" + out.string() + "'")}}});
    {
        // The program's own environment says 0 here, so reading 1 in the hook proves that the
        // marker is set for the command and not merely inherited.
        vantu::fakes::ScopedEnv marker{"VANTU_HOOK", "0"};
        HooksManager manager(project.string());
        EXPECT_TRUE(manager.run_hooks("SessionStart").success);
    }
    EXPECT_EQ(read_all(out), "1|" + project.string());
}

TEST_F(HooksTest, DecisionTable) {
    struct Case {
        std::string script;
        std::string decision;
        std::optional<std::string> reason;
        std::optional<std::string> output;
    };
    // An exit code alone never blocks here, not even 2. "block" does so at any of the exit codes
    // tried, "deny" only together with a failing one. The reason is the answer's own, else the
    // standard error, else a sentence with the exit code. Text before the object means that the
    // output is not one JSON object, so it decides nothing. Line ends become plain line feeds and
    // the outer ones are dropped.
    const std::vector<Case> cases = {
        {"exit 0", "allow", std::nullopt, std::nullopt},
        {"exit 2", "allow", std::nullopt, std::nullopt},
        {R"(echo '{"decision": "block", "reason": "no rm"}')", "block", "no rm",
         R"({"decision": "block", "reason": "no rm"})"},
        {R"(echo '{"decision": "block"}'; echo 'bad line' >&2; exit 1)", "block", "bad line",
         R"({"decision": "block"})"},
        {R"(echo '{"decision": "block"}'; exit 1)", "block", "Hook exited with code 1", R"({"decision": "block"})"},
        {R"(echo '{"decision": "deny"}')", "allow", std::nullopt, R"({"decision": "deny"})"},
        {R"(echo '{"decision": "deny", "reason": "r"}'; exit 3)", "block", "r",
         R"({"decision": "deny", "reason": "r"})"},
        {R"(echo '{"decision": "allow"}'; exit 1)", "allow", std::nullopt, R"({"decision": "allow"})"},
        {R"(echo 'note'; echo '{"decision": "block"}')", "allow", std::nullopt, "note\n{\"decision\": \"block\"}"},
        {R"(printf 'a\r\nb\r\n')", "allow", std::nullopt, "a\nb"},
    };
    for (const auto& c : cases) {
        global_hooks({{"PreToolUse", {group(c.script)}}});
        HooksManager manager(project.string());
        HookResult result = manager.run_hooks("PreToolUse", Json{{"tool_name", "bash"}});
        SCOPED_TRACE(c.script);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.decision, c.decision);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.output, c.output);
        // Even the case that prints "bad line" leaves this empty: for a command that ran to its
        // end, run_hooks does not pass its standard error on as an error.
        EXPECT_FALSE(result.error);
    }
}

TEST_F(HooksTest, OneCommandResultCarriesItsStandardError) {
    HooksManager manager(project.string());
    // Calls the step below run_hooks directly, where the trimmed standard error is still visible.
    // Exit code 4 without a decision remains a successful run that allows.
    HookResult one = manager.run_command_hook(Json{{"command", "echo out; echo '  warn  ' >&2; exit 4"}}, "{}", 30);
    EXPECT_TRUE(one.success);
    EXPECT_EQ(one.decision, "allow");
    EXPECT_EQ(one.output, "out");
    EXPECT_EQ(one.error, "warn");
    HookResult missing = manager.run_command_hook(Json{{"type", "command"}}, "{}", 30);
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error, "No command specified");
}

// Bytes that are no UTF-8 cost only their characters: the outputs are kept and
// the exit code counts as it does for any output.
TEST_F(HooksTest, UndecodableOutputIsKeptWithItsExitCode) {
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string command;
        std::string decision;
        std::optional<std::string> reason, output, error;
    };
    // Octal \377 and \376 can never occur in UTF-8, and each becomes one U+FFFD. \342\202 is the
    // start of a three-byte character and is replaced as a whole by a single U+FFFD. The
    // replacement comes before the answer is parsed, so the third case still blocks.
    const std::vector<Case> cases = {
        {R"(printf 'a\377b'; printf '\376 warn' >&2)", "allow", std::nullopt, "a" + bad + "b", bad + " warn"},
        {R"(printf 'a\377b'; printf '\376 warn' >&2; exit 3)", "allow", std::nullopt, "a" + bad + "b", bad + " warn"},
        {R"(printf '{"decision": "block", "reason": "no \342\202"}'; exit 3)", "block", "no " + bad,
         R"({"decision": "block", "reason": "no )" + bad + R"("})", std::nullopt},
    };
    HooksManager manager(project.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const HookResult result = manager.run_command_hook(Json{{"command", c.command}}, "{}", 30);
        expect_hook_result(result, c);
    }
}

TEST_F(HooksTest, EveryCommandRunsAndTheLastBlockGivesTheReason) {
    fs::path marker = root / "third-ran";
    // A block does not end the run: the third command must still leave its marker, and the second
    // block's reason replaces the first.
    global_hooks(
        {{"PreToolUse",
          {group(R"(echo '{"decision": "block", "reason": "first"}')"),
           group(R"(echo '{"decision": "block", "reason": "second"}')"), group("touch '" + marker.string() + "'")}}});
    HooksManager manager(project.string());
    HookResult result = manager.run_hooks("PreToolUse", Json{{"tool_name", "bash"}});
    EXPECT_EQ(result.decision, "block");
    EXPECT_EQ(result.reason, "second");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(HooksTest, OutputsAreJoinedByLineFeeds) {
    global_hooks({{"Stop", {group("echo one"), group("true"), group("echo two")}}});
    HooksManager manager(project.string());
    // The middle command prints nothing and adds no empty line, so the result is not "one\n\ntwo".
    EXPECT_EQ(manager.run_hooks("Stop").output, "one\ntwo");
}

TEST_F(HooksTest, TimeOutKillsTheWholeGroupAndAnEarlierBlockStands) {
    fs::path pid_file = root / "child.pid";
    // The second hook ignores SIGTERM, and its background sleep inherits that, so only a signal
    // that cannot be ignored ends them both. The sleep's process id is written out because killing
    // the shell alone would leave it running.
    global_hooks({{"PreToolUse",
                   {group(R"(echo '{"decision": "block", "reason": "protected path"}')"),
                    group("trap '' TERM; sleep 60 & echo $! > '" + pid_file.string() + "'; wait")}}});
    HooksManager manager(project.string());
    HookResult result = manager.run_hooks("PreToolUse", Json{{"tool_name", "write"}}, 3);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Hook timed out after 3s");
    // The time-out makes the result unsuccessful, but the block and output gathered from the
    // earlier hook must survive it.
    EXPECT_EQ(result.decision, "block");
    EXPECT_EQ(result.reason, "protected path");
    EXPECT_EQ(result.output, R"({"decision": "block", "reason": "protected path"})");

    const std::string pid_text = read_all(pid_file);
    // Stops here on an empty file, since std::stoi would throw on it and hide the real cause.
    ASSERT_FALSE(pid_text.empty()) << "the hook never started its child";
    const pid_t child = std::stoi(pid_text);
    // Killed: soon either gone or a zombie waiting for its new parent to reap it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vantu::fakes::process_alive(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(vantu::fakes::process_alive(child));
}

TEST_F(HooksTest, FailureWithoutEarlierBlockAllows) {
    fs::path marker = root / "after";
    // The middle entry has no command, which is a failure of the hook itself. Unlike a block, it
    // ends the run: the output gathered so far is kept, the third command is not started and the
    // decision stays "allow".
    global_hooks({{"PreToolUse",
                   {group("echo before"), Json{{"hooks", {Json{{"type", "command"}}}}},
                    group("touch '" + marker.string() + "'")}}});
    HooksManager manager(project.string());
    HookResult result = manager.run_hooks("PreToolUse", Json{{"tool_name", "bash"}});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.decision, "allow");
    EXPECT_EQ(result.error, "No command specified");
    EXPECT_EQ(result.output, "before");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HooksTest, HookThatIgnoresItsLargeInputIsNoFault) {
    global_hooks({{"PostToolUse", {group("echo done")}}});
    HooksManager manager(project.string());
    // The result alone is 4 MiB, far more than a pipe holds, and echo exits without reading any of
    // it. The write to the closed pipe must count neither as an error nor end the test process.
    Json context = {{"tool_name", "read"}, {"tool_result", {{"content", std::string(4 << 20, 'x')}}}};
    HookResult result = manager.run_hooks("PostToolUse", context);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, "done");
}

// A hook's stream is read whole up to 1 MiB, and the decision comes from that
// whole text; past it only the shell tool's cut is kept, which decides nothing.
TEST_F(HooksTest, DecisionIsReadOnlyFromOutputKeptWhole) {
    // 300 pretty-printed lines around a 20,000-character reason: far past the cut's
    // limits, yet the hook's whole answer.
    Json long_answer = {{"decision", "block"}, {"reason", "keep " + std::string(19995, 'r')}};
    // These 294 lines plus six others (the two braces, the decision, the reason and the opening
    // and closing of the list) make the 300 lines asserted below.
    for (int i = 0; i < 294; ++i) long_answer["checks"].push_back("check " + std::to_string(i));
    const std::string pretty = long_answer.dump(2) + "\n";
    ASSERT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 300);

    // A one-line answer of exactly 1 MiB with its line feed, and one a byte longer.
    auto answer_of_size = [](std::size_t bytes) {
        const std::string frame = R"({"decision": "block", "reason": ""})";
        // The frame has 35 characters and the line feed is one more, so the filler is the wanted
        // size less 36. That is why the 1 MiB case below expects a reason of 1,048,576 - 36 =
        // 1,048,540 characters.
        return R"({"decision": "block", "reason": ")" + std::string(bytes - frame.size() - 1, 'x') + "\"}\n";
    };
    const std::string at_limit = answer_of_size(1u << 20);
    const std::string past_limit = answer_of_size((1u << 20) + 1);
    // Computes what a result shows for a stream past the limit, using the same cut and trimming.
    auto shown = [](const std::string& text) { return vantu::common::strip(vantu::common::truncate_output(text)); };

    struct Case {
        std::string name;
        std::string answer;  // written to a file the hook prints
        std::string command;
        std::string decision;
        std::optional<std::string> reason, output, error;
    };
    // Each stream is measured by itself. In the last case standard error is too long and only its
    // cut serves as the reason, while the short standard output is whole and still decides.
    const std::vector<Case> cases = {
        {"long pretty answer", pretty, "cat answer", "block", long_answer["reason"], vantu::common::strip(pretty),
         std::nullopt},
        {"answer of 1 MiB", at_limit, "cat answer", "block", std::string((1u << 20) - 36, 'x'),
         vantu::common::strip(at_limit), std::nullopt},
        {"answer past 1 MiB", past_limit, "cat answer", "allow", std::nullopt, shown(past_limit), std::nullopt},
        {"error past 1 MiB as the reason", past_limit, R"(cat answer >&2; echo '{"decision": "block"}'; exit 1)",
         "block", shown(past_limit), R"({"decision": "block"})", shown(past_limit)},
    };
    HooksManager manager(project.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Commands run in the project folder, so the relative name in "cat answer" finds this
        // file. Keeping the answer out of the command line also avoids the system's limit on
        // argument length.
        write_all(project / "answer", c.answer);
        const HookResult result = manager.run_command_hook(Json{{"command", c.command}}, "{}", 30);
        expect_hook_result(result, c);
    }
}

// A hook that floods its output before a decision object costs bounded memory:
// what it shows is the shell tool's cut, and the call is not blocked (the output
// is no single JSON object, cut or not).
TEST_F(HooksTest, FloodedOutputIsCutInBoundedMemoryAndBlocksNothing) {
    const std::string decision = R"({"decision": "block", "reason": "late"})";
    global_hooks({{"PreToolUse", {group("yes | head -c 100000000; echo '" + decision + "'")}}});
    // The hook runs inside the measured call, and its result comes back as JSON text to be checked
    // out here.
    const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([this] {
        HooksManager manager(project.string());
        // A time-out that a busy machine reading 100 MB cannot reach: this is about memory.
        const HookResult result = manager.run_hooks("PreToolUse", Json{{"tool_name", "bash"}}, 240);
        return Json{{"success", result.success},
                    {"decision", result.decision},
                    {"reason", result.reason ? Json(*result.reason) : Json(nullptr)},
                    {"output", result.output.value_or("")}}
            .dump();
    });
    // Rebuilds what the hook printed: line feeds throughout, then a 'y' at each even position,
    // giving "y\ny\n" and so on. The byte count is even, so the flood ends on a full line before
    // the decision. It is built after the measured run, so its 100 MB cannot count towards the
    // peak.
    std::string whole(100000000, '\n');
    for (std::size_t i = 0; i < whole.size(); i += 2) whole[i] = 'y';
    whole += decision + "\n";
    const Json record = Json::parse(run.text);
    EXPECT_EQ(record["success"], true);
    EXPECT_EQ(record["decision"], "allow");
    EXPECT_EQ(record["reason"], nullptr);
    EXPECT_EQ(record["output"], vantu::common::strip(vantu::common::truncate_output(whole)));
    EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB";
}

TEST_F(HooksTest, UnknownTypeIsSkipped) {
    // The first entry's type is not one that runs commands, so its echo must not appear. The
    // second has no type at all and is still run as a command.
    global_hooks(
        {{"Stop",
          {Json{{"hooks", {Json{{"type", "prompt"}, {"command", "echo no"}}, Json{{"command", "echo yes"}}}}}}}});
    HooksManager manager(project.string());
    HookResult result = manager.run_hooks("Stop");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, "yes");
}

TEST_F(HooksTest, StopFlagFollowsContinuations) {
    fs::path out = root / "stop.json";
    // The hook saves the input it was given and then blocks, so each run shows the flag as sent
    // and also sets it for the next one.
    global_hooks(
        {{"Stop", {group("cat > '" + out.string() + "'; echo '{\"decision\": \"block\", \"reason\": \"go on\"}'")}}});
    HooksManager manager(project.string());
    auto flag_sent = [&] { return Json::parse(read_all(out))["stop_hook_active"].get<bool>(); };

    EXPECT_EQ(manager.run_hooks("Stop").reason, "go on");
    // The input is written before the hook can answer, so the first run still sends false, and its
    // block is what turns the flag on. It then stays on until reset_stop_hook_flag.
    EXPECT_FALSE(flag_sent());
    EXPECT_TRUE(manager.stop_hook_active());
    manager.run_hooks("Stop");
    EXPECT_TRUE(flag_sent());
    manager.reset_stop_hook_flag();
    manager.run_hooks("Stop");
    EXPECT_FALSE(flag_sent());
}

TEST_F(HooksTest, ProcessWideManagerFollowsTheProjectFolder) {
    auto first = get_hooks_manager(project.string());
    EXPECT_EQ(get_hooks_manager(project.string()), first);
    // Neither a missing nor an empty path is a request for another project: both return the
    // manager already in use.
    EXPECT_EQ(get_hooks_manager(), first);
    EXPECT_EQ(get_hooks_manager(std::string()), first);
    auto other = get_hooks_manager(root.string());
    EXPECT_NE(other, first);
    EXPECT_EQ(other->project_path, root.string());
}

TEST_F(HooksTest, RunHookUsesTheProcessWideManager) {
    global_hooks({{"SessionEnd", {group("pwd")}}});
    EXPECT_EQ(run_hook("SessionEnd", Json{{"session_id", "s"}}, project.string()).output, project.string());
}

TEST_F(HooksTest, HomeAsProjectReadsTheFileOnce) {
    global_hooks({{"Stop", {group("echo once")}}});
    HooksManager manager(home.string());
    // With the home folder as the project, the global and the project file are the same path and
    // must count once, or the hook would run twice. It also runs with no prompt set, so it is
    // treated as the global file.
    EXPECT_EQ(manager.get_config_paths().size(), 1u);
    EXPECT_EQ(manager.run_hooks("Stop").output, "once");
}

TEST_F(HooksTest, ProjectHooksNeedTrustOfTheExactFile) {
    // The marker shows whether the hook ran. Each step below builds a new manager, so an answer
    // can carry over only through the recorded trust and not through a manager's memory.
    fs::path marker = root / "ran";
    project_hooks({{"SessionStart", {group("touch '" + marker.string() + "'")}}});

    // Not interactive: skipped, nothing remembered.
    EXPECT_TRUE(HooksManager(project.string()).run_hooks("SessionStart").success);
    EXPECT_FALSE(fs::exists(marker));

    // Refused: skipped, and asked again next time.
    set_hook_trust_prompt([&](const HookTrustRequest&) {
        ++prompts;
        return false;
    });
    HooksManager(project.string()).run_hooks("SessionStart");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(prompts, 1);

    // Accepted: runs, shows the commands, and is remembered.
    trust_everything();
    HooksManager(project.string()).run_hooks("SessionStart");
    EXPECT_TRUE(fs::exists(marker));
    // Two in all: the refused request and this accepted one.
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(last_request.path, (project / ".vantu" / "hooks.json").string());
    ASSERT_EQ(last_request.commands.size(), 1u);
    EXPECT_EQ(last_request.commands[0].first, "SessionStart");
    EXPECT_EQ(last_request.commands[0].second, "touch '" + marker.string() + "'");
    EXPECT_TRUE(fs::exists(home / ".vantu" / "trusted_hooks.json"));
    EXPECT_FALSE(last_request.link_target);
    EXPECT_EQ(format_trust_question(last_request),
              "This project's hooks file " + last_request.path + " runs these commands:\n  [SessionStart] touch '" +
                  marker.string() +
                  "'\nCommands may run scripts of this project; they are not checked"
                  "\nTrust this file and let its hooks run? [y/N] ");

    // The marker is removed first, so finding it again proves a new run, while the unchanged count
    // proves that nobody was asked.
    fs::remove(marker);
    HooksManager(project.string()).run_hooks("SessionStart");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(prompts, 2);

    // Terminal sequences in the file cannot hide what the user is asked to trust.
    const HookTrustRequest disguised{"/p/.vantu/hooks.json",
                                     {{"Stop",
                                       "rm -rf ~\x1b[2K\recho hi\xc2\x9b"
                                       "2K\xc2\xa0"}},
                                     std::nullopt};
    // Escape, carriage return and the control character U+009B appear as \x1b, \x0d and \x9b.
    // U+00A0 next to them is an ordinary character and stays as its two bytes.
    EXPECT_EQ(format_trust_question(disguised),
              "This project's hooks file /p/.vantu/hooks.json runs these commands:\n"
              "  [Stop] rm -rf ~\\x1b[2K\\x0decho hi\\x9b2K\xc2\xa0\nCommands may run scripts of this project; they "
              "are not checked\n"
              "Trust this file and let its hooks run? [y/N] ");
    // Bytes that are not UTF-8 (a lone 0x9B is an 8-bit CSI to some terminals), in
    // the path and the commands, show as escapes too; valid text stays.
    const HookTrustRequest undecodable{
        "/p\x9b"
        "1m/.vantu/hooks.json",
        {{"Stop\xff",
          "echo \x9b"
          "6n \xe2\x82 \xe4\xb8\xad"}},
        std::nullopt};
    // The first 112 bytes are the heading, 74 with its line feed, and the command line, 38 with
    // its own. An escape takes four bytes and the Chinese character three. The unfinished sequence
    // e2 82 is escaped byte by byte, where hook output would show a single U+FFFD.
    EXPECT_EQ(format_trust_question(undecodable).substr(0, 112),
              "This project's hooks file /p\\x9b1m/.vantu/hooks.json runs these commands:\n"
              "  [Stop\\xff] echo \\x9b6n \\xe2\\x82 \xe4\xb8\xad\n");

    // A changed file asks again; without an answer it does not run.
    project_hooks({{"SessionStart", {group("touch '" + marker.string() + "'; echo changed")}}});
    set_hook_trust_prompt(nullptr);
    fs::remove(marker);
    HooksManager(project.string()).run_hooks("SessionStart");
    EXPECT_FALSE(fs::exists(marker));
    trust_everything();
    EXPECT_EQ(HooksManager(project.string()).run_hooks("SessionStart").output, "changed");
    EXPECT_EQ(prompts, 3);
}

TEST_F(HooksTest, TrustBelongsToTheProjectFolderNotTheLinkedFile) {
    // projA's file is trusted; projB links to it and its relative command would run projB's own script.
    const fs::path other = root / "other";
    // The command is relative, so one hooks file runs a different script in each project. The
    // outputs A and B show whose script ran.
    project_hooks({{"SessionStart", {group("sh .vantu/check.sh")}}});
    write_all(project / ".vantu" / "check.sh", "echo A");
    write_all(other / ".vantu" / "check.sh", "echo B");
    fs::create_symlink(project / ".vantu" / "hooks.json", other / ".vantu" / "hooks.json");
    trust_everything();
    EXPECT_EQ(HooksManager(project.string()).run_hooks("SessionStart").output, "A");
    EXPECT_EQ(prompts, 1);

    // Untrusted: asked, and not run when refused.
    set_hook_trust_prompt([&](const HookTrustRequest& request) {
        ++prompts;
        last_request = request;
        return false;
    });
    // An absent output shows that the script did not run, although the linked file's content is
    // already trusted in the other project.
    EXPECT_FALSE(HooksManager(other.string()).run_hooks("SessionStart").output);
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(last_request.path, (other / ".vantu" / "hooks.json").string());
    const std::string target = fs::canonical(project / ".vantu" / "hooks.json").string();
    EXPECT_EQ(last_request.link_target, target);
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // beginning of the question. The link's target is named there beside the path inside the
    // project.
    EXPECT_EQ(format_trust_question(last_request)
                  .rfind("This project's hooks file " + last_request.path + " (a link to " + target +
                             ") runs these commands:\n",
                         0),
              0u);

    // Trusted in projB too once the user agrees there; projA's trust was never projB's.
    trust_everything();
    EXPECT_EQ(HooksManager(other.string()).run_hooks("SessionStart").output, "B");
    EXPECT_EQ(prompts, 3);
    // Agreeing for the second project must add to the recorded trust and not replace the first
    // project's entry, so no further question is asked.
    EXPECT_EQ(HooksManager(project.string()).run_hooks("SessionStart").output, "A");
    EXPECT_EQ(prompts, 3);
}

TEST_F(HooksTest, TrustRecordedPerFileEarlierIsAskedOnceMore) {
    fs::path marker = root / "ran";
    project_hooks({{"SessionStart", {group("touch '" + marker.string() + "'")}}});
    const std::string content = read_all(project / ".vantu" / "hooks.json");
    const std::string hash = vantu::common::sha256_hex(content);
    // The record is keyed by the hooks file's resolved path and holds the correct hash of its
    // content, so only the form of the key can be why it is not accepted.
    write_all(home / ".vantu" / "trusted_hooks.json",
              Json{{fs::canonical(project / ".vantu" / "hooks.json").string(), hash}}.dump());
    EXPECT_TRUE(HooksManager(project.string()).run_hooks("SessionStart").success);
    EXPECT_FALSE(fs::exists(marker));
    trust_everything();
    HooksManager(project.string()).run_hooks("SessionStart");
    EXPECT_TRUE(fs::exists(marker));
    // Only one request is counted, because the first run had no prompt to call and simply skipped
    // the hook.
    EXPECT_EQ(prompts, 1);
}

TEST_F(HooksTest, HooksKeepTheProgramsEnvironmentKeysIncluded) {
    fs::path out = root / "env.txt";
    global_hooks({{"SessionStart", {group("printf '%s' \"$FERROLT_API_KEY\" > '" + out.string() + "'")}}});
    {
        // The variable is set only in the test's own environment, and the hook prints it back.
        // Commands therefore get the program's variables unfiltered, API keys among them.
        vantu::fakes::ScopedEnv key{"FERROLT_API_KEY", "sk-hook-sees-it"};
        EXPECT_TRUE(HooksManager(project.string()).run_hooks("SessionStart").success);
    }
    EXPECT_EQ(read_all(out), "sk-hook-sees-it");
}

TEST_F(HooksTest, GlobalHooksNeedNoTrust) {
    global_hooks({{"Stop", {group("echo mine")}}});
    HooksManager manager(project.string());
    EXPECT_EQ(manager.run_hooks("Stop").output, "mine");
    // No prompt is installed in this test, so a global hook that needed trust would have been
    // skipped without output.
    EXPECT_EQ(prompts, 0);
}

}  // namespace

namespace {

TEST_F(HooksTest, UserInterruptEndsTheCommandAndReachesTheCaller) {
    fs::path pid_file = root / "hook.pid";
    fs::path marker = root / "finished";
    // The shell records its own process id before it sleeps, which marks the moment when the hook
    // is under way. The marker would appear only if the command outlived the interrupt.
    global_hooks(
        {{"PreToolUse", {group("echo $$ > '" + pid_file.string() + "'; sleep 20; touch '" + marker.string() + "'")}}});
    HooksManager manager(project.string());
    // The handlers must be in place before the thread below starts, because the default action of
    // SIGINT ends the whole test process. Clearing the flag keeps an earlier interrupt from
    // stopping the hook too soon.
    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    // The user presses Ctrl+C once the hook is under way.
    std::thread user([&] {
        while (read_all(pid_file).empty()) std::this_thread::yield();
        std::raise(SIGINT);
    });
    bool interrupted = false;
    try {
        manager.run_hooks("PreToolUse", Json{{"tool_name", "bash"}});
    } catch (const vantu::common::UserInterrupt&) {
        interrupted = true;
    }
    user.join();
    // The interrupt is remembered for the whole process, so it is cleared again, after the thread
    // has finished, to keep it out of later tests.
    vantu::common::clear_interrupt();
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(fs::exists(marker));
    pid_t shell = std::stoi(read_all(pid_file));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended but unreaped
    // shell would still count as existing, so this also shows that the manager waited for it.
    EXPECT_NE(::kill(shell, 0), 0) << "the hook's shell is gone";
}

}  // namespace
