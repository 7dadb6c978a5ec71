/*
 * Runs real shell commands through bash() and compares the records it returns, then checks
 * parse_cd_command() by itself on short, random and very long commands. The session directory is
 * state the calls share: a leading cd or the directory argument of bash() changes it, later
 * commands run in it, and a test that makes several such calls sets it back with
 * set_session_cwd(). Expected records are mostly written as JSON text and compared after
 * common::dumps(), so the order of their members counts too. The commands need a POSIX shell with
 * the usual small tools, and some of them produce hundreds of megabytes to show that output is cut
 * while memory use stays low.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/scoped_env.hpp"
#include "tools/bash.hpp"
#include "tools/output_truncation.hpp"
#include "tools_test_support.hpp"
#include "ui/diff_display.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using testing::SessionDirTest;
using Json = common::Json;

Json parse(const std::string& text) { return common::parse_json(text); }

class ShellTool : public SessionDirTest {
protected:
    void SetUp() override {
        SessionDirTest::SetUp();
        // With notes.txt these folders are the complete content of the test directory.
        // UndecodableOutputIsKeptWithItsExitCode compares the output of ls with exactly these
        // three names, so an entry added here changes its expected text.
        fs::create_directories(dir_.path() / "sub");
        fs::create_directories(dir_.path() / "my dir");
        testing::write_bytes(dir_.path() / "notes.txt", "n");
        base_ = dir_.path().string();
    }
    // The directory record as the model reads it, members in their fixed order.
    static std::string directory_record_text(const std::string& command, const std::string& dir) {
        // The directory is passed through dumps() because it is pasted into finished text: callers
        // compare that text directly with a dumped record, so the spaces after commas and colons
        // must match as well.
        const std::string quoted_dir = common::dumps(Json(dir));
        return R"({"success": true, "stdout": "", "stderr": "", "return_code": 0, "command": )" +
               common::dumps(Json(command)) + R"(, "current_working_directory": )" + quoted_dir +
               R"(, "directory_changed": true, "new_directory": )" + quoted_dir + "}";
    }
    // The text of dir_. Several tests paste it into JSON literals without escaping, which works as
    // long as the path holds no quote or backslash.
    std::string base_;
};

// A command that fails is still a full record: exit 2 gives success false and return code 2, and a
// shell that kills itself with SIGTERM (signal 15) gives -15. Line ends are unified on the way, so
// a\r\nb\rc comes back as a\nb\nc, while the command member keeps the text as it was sent.
TEST_F(ShellTool, RunRecordShapes) {
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        {"echo hi; echo err >&2",
         R"({"success": true, "stdout": "hi\n", "stderr": "err\n", "return_code": 0, "command": "echo hi; echo err >&2", "truncated": false, "current_working_directory": ")" +
             base_ + R"("})"},
        {"exit 2",
         R"({"success": false, "stdout": "", "stderr": "", "return_code": 2, "command": "exit 2", "truncated": false, "current_working_directory": ")" +
             base_ + R"("})"},
        {"kill -TERM $$",
         R"({"success": false, "stdout": "", "stderr": "", "return_code": -15, "command": "kill -TERM $$", "truncated": false, "current_working_directory": ")" +
             base_ + R"("})"},
        {"printf 'a\\r\\nb\\rc'",
         R"({"success": true, "stdout": "a\nb\nc", "stderr": "", "return_code": 0, "command": "printf 'a\\r\\nb\\rc'", "truncated": false, "current_working_directory": ")" +
             base_ + R"("})"},
        {"printf 'ok\\377'",
         R"({"success": true, "stdout": "ok\ufffd", "stderr": "", "return_code": 0, "command": "printf 'ok\\377'", "truncated": false, "current_working_directory": ")" +
             base_ + R"("})"},
    };
    // The expected text is parsed and dumped again, so its spacing is free, but the order of its
    // members must be that of the real record.
    for (const auto& c : cases)
        EXPECT_EQ(common::dumps(bash(c.command)), common::dumps(parse(c.expected))) << c.command;
}

// Bytes that are no UTF-8 cost only their characters: both outputs stay, and the
// exit code decides success as it does for any output. The locale plays no part.
TEST_F(ShellTool, UndecodableOutputIsKeptWithItsExitCode) {
    const std::string bad = "\xEF\xBF\xBD\xEF\xBF\xBD";  // one U+FFFD for each of the bytes 0xFF and 0xFE
    // What ls prints for the content made by SetUp(). It follows the bad bytes in three of the
    // cases to show that output after them is not lost.
    const std::string listing = "my dir\nnotes.txt\nsub\n";
    struct Case {
        std::string command;
        const char* locale;  // LC_ALL, or nullptr to keep the test's own
        bool success;
        int return_code;
        std::string out, err;
    } cases[] = {
        {"printf '\\377\\376'; ls", nullptr, true, 0, bad + listing, ""},
        {"printf '\\377\\376'; ls; exit 3", nullptr, false, 3, bad + listing, ""},
        {"ls; printf 'x\\377\\376\\r\\n' >&2; exit 3", nullptr, false, 3, listing, "x" + bad + "\n"},
        {"printf 'caf\\303\\251 \\342\\202'; ls", "C", true, 0, "caf\xC3\xA9 \xEF\xBF\xBD" + listing, ""},
    };
    // In the last case the bytes 0xE2 0x82 begin a three-byte character that never ends, and they
    // become one U+FFFD together, whereas 0xFF and 0xFE become one each. The same case sets LC_ALL
    // to C and still expects the é to be decoded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Declared inside the loop so that the changed locale ends with its own round and does not
        // reach the next case.
        std::optional<fakes::ScopedEnv> locale;
        if (c.locale) locale.emplace("LC_ALL", c.locale);
        const Json result = bash(c.command);
        EXPECT_EQ(result["success"], c.success) << common::dumps(result);
        EXPECT_EQ(result["return_code"], c.return_code);
        EXPECT_EQ(result["stdout"], c.out);
        EXPECT_EQ(result["stderr"], c.err);
        // The error member is kept for calls that could not be carried out, such as a time-out. A
        // nonzero exit code alone must not add it.
        EXPECT_FALSE(result.contains("error"));
    }
}

// A command that is just a cd is handled as a change of the session directory. The rest of the
// line is the target, so "cd my dir" works without quotes and "cd sub && make" looks for a folder
// of that whole name. "cd -" gets no special meaning, and the path is kept as typed, so
// /sub/../sub is not shortened.
TEST_F(ShellTool, DirectoryChanges) {
    // HOME points into the test directory, so that the cases with ~ have a known target, base_ +
    // "/sub".
    fakes::ScopedEnv home("HOME", (dir_.path() / "sub").string());
    struct Case {
        std::string command;
        std::optional<std::string> new_dir;  // nullopt: refused
        std::string refusal;
    } cases[] = {
        {"cd sub", base_ + "/sub", ""},
        {"  CD   sub  ", base_ + "/sub", ""},
        {"cd 'my dir'", base_ + "/my dir", ""},
        {"cd \"my dir\"", base_ + "/my dir", ""},
        {"cd my dir", base_ + "/my dir", ""},
        {"cd sub/..", base_, ""},
        {"cd ~", base_ + "/sub", ""},
        {"cd ~/", base_ + "/sub", ""},
        {"cd " + base_ + "/sub/../sub", base_ + "/sub/../sub", ""},
        {"cd notes.txt", std::nullopt, "Not a directory: notes.txt"},
        {"cd missing", std::nullopt, "Directory does not exist: missing"},
        {"cd sub && make", std::nullopt, "Directory does not exist: sub && make"},
        {"cd -", std::nullopt, "Directory does not exist: -"},
    };
    for (const auto& c : cases) {
        // An accepted case moves the session, so each round has to start again from the test
        // directory for its relative target to exist.
        set_session_cwd(dir_.path());
        Json result = bash(c.command);
        if (c.new_dir) {
            EXPECT_EQ(common::dumps(result), directory_record_text(c.command, *c.new_dir)) << c.command;
            EXPECT_EQ(get_session_cwd().string(), *c.new_dir) << c.command;
        } else {
            // A refusal names the target as it was typed, not the full path, and reports the
            // directory the session is still in.
            Json expected = {{"success", false}, {"error", c.refusal}, {"current_working_directory", base_}};
            EXPECT_EQ(result, expected) << c.command;
            EXPECT_EQ(get_session_cwd(), dir_.path()) << c.command;
        }
    }
}

// A cd without a target, with a pipe or after another command goes to the shell. It succeeds
// there, but it changes the directory of the child process alone, so the session stays where it
// was and the record has no directory_changed.
TEST_F(ShellTool, CommandsThatAreNotDirectoryChangesRunInTheShell) {
    for (const char* command : {"cd", "cd sub | cat", "true; cd sub"}) {
        Json result = bash(command);
        EXPECT_EQ(result["success"], true) << command;
        EXPECT_FALSE(result.contains("directory_changed")) << command;
        EXPECT_EQ(get_session_cwd(), dir_.path()) << command;
    }
}

// The text after the first semicolon runs as a command of its own once the change is made. The
// record is that of an ordinary run: it shows the whole original command, the new directory and no
// directory_changed.
TEST_F(ShellTool, CommandAfterSemicolonRunsInTheNewDirectory) {
    Json result = bash("cd sub; pwd; echo done >&2");
    EXPECT_EQ(
        common::dumps(result),
        common::dumps(parse(
            R"({"success": true, "stdout": ")" + base_ +
            R"(/sub\n", "stderr": "done\n", "return_code": 0, "command": "cd sub; pwd; echo done >&2", "truncated": false, "current_working_directory": ")" +
            base_ + R"(/sub"})")));
    EXPECT_EQ(get_session_cwd(), dir_.path() / "sub");
    // A refused change runs nothing.
    set_session_cwd(dir_.path());
    EXPECT_EQ(bash("cd missing; touch made")["error"], "Directory does not exist: missing");
    EXPECT_FALSE(fs::exists(dir_.path() / "made"));
}

// The cd is answered before the background flag matters: the same record as for a foreground call
// comes back, with no task id in it.
TEST_F(ShellTool, DirectoryChangeWithBackgroundStartsNothing) {
    Json result = bash("cd sub", 30, /*run_in_background=*/true);
    EXPECT_EQ(common::dumps(result), directory_record_text("cd sub", base_ + "/sub"));
}

TEST_F(ShellTool, TimeoutKillsTheWholeProcessGroup) {
    // The grandchild keeps the output pipe open; the call must still end at the time-out.
    Json result = bash("sleep 60 & echo $! > grandchild.pid; wait", 1);
    EXPECT_EQ(
        common::dumps(result),
        R"({"success": false, "error": "Command timed out after 1 seconds", "command": "sleep 60 & echo $! > grandchild.pid; wait"})");
    // The shell writes the id of its sleep into the file before it waits, so the test can look for
    // that process after the shell itself has been killed.
    pid_t grandchild = std::stoi(testing::read_bytes(dir_.path() / "grandchild.pid"));
    EXPECT_TRUE(testing::process_gone(grandchild));
    // Time-outs may be fractions. The message prints them in their shortest form: 1 in the record
    // above, not 1.0, and 0.5 here.
    EXPECT_EQ(bash("true", 2.5)["success"], true);
    EXPECT_EQ(bash("sleep 5", 0.5)["error"], "Command timed out after 0.5 seconds");
}

TEST_F(ShellTool, LongOutputIsCutAndDiffsAreColoured) {
    // 300 lines are enough to be cut while stderr stays whole. The truncated member is true as
    // soon as one of the two streams is cut.
    Json result = bash("seq 1 300; echo small >&2");
    std::string full;
    for (int i = 1; i <= 300; ++i) full += std::to_string(i) + "\n";
    EXPECT_EQ(result["stdout"], truncate_output(full));
    EXPECT_EQ(result["stderr"], "small\n");
    EXPECT_EQ(result["truncated"], true);

    // Output that is a git diff comes back in the coloured form of format_git_diff(). The text
    // then differs from what cat printed, yet truncated stays false because nothing was left out.
    std::string diff = "diff --git a/x.txt b/x.txt\n--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-old\n+new\n";
    testing::write_bytes(dir_.path() / "change.diff", diff);
    result = bash("cat change.diff");
    EXPECT_EQ(result["stdout"], ui::format_git_diff(diff));
    EXPECT_EQ(result["truncated"], false);
}

TEST_F(ShellTool, OneHugeLineIsCutToo) {
    Json result = bash("head -c 100000000 /dev/zero | tr '\\0' a", 120);
    // The failure message is limited to 300 characters, since a record that was not cut could hold
    // the full 100 MB.
    ASSERT_EQ(result["success"], true) << common::dumps(result).substr(0, 300);
    EXPECT_EQ(result["truncated"], true);
    EXPECT_LT(common::dumps(result).size(), 1024u * 1024);
    // The cut line keeps 1,000 characters at each end, so 100,000,000 - 2,000 = 99,998,000 are
    // reported as omitted.
    EXPECT_NE(result["stdout"].get<std::string>().find("[99998000 characters omitted]"), std::string::npos);
}

// Output is cut while it is read: hundreds of megabytes of output cost the tool
// only the lines its cut form keeps and the counts.
TEST_F(ShellTool, HugeOutputIsCutWhileRead) {
    // The lambda hands back the record as text, which is parsed again below to look at its
    // members.
    const fakes::ChildRun one_line = fakes::run_measuring_memory(
        [] { return common::dumps(bash("head -c 300000000 /dev/zero | tr '\\0' a", 600)); });
    const Json line_record = Json::parse(one_line.text);
    // The output has no line end and still counts as one line. That line is shortened inside,
    // 300,000,000 - 2,000 = 299,998,000 characters, and no whole line is dropped, hence the +0.
    EXPECT_EQ(line_record["stdout"], "[Output: 1 lines, 300000000 bytes - truncated for context]\n\n" +
                                         std::string(1000, 'a') + " \u2026 [299998000 characters omitted] \u2026 " +
                                         std::string(1000, 'a') + "\n\n... +0 lines omitted ...\n");
    EXPECT_EQ(line_record["truncated"], true);
    // The limit is 100 MiB, while the output is about 286 MiB, so holding it all at once would go
    // past the limit.
    EXPECT_LT(one_line.peak_kib, 100u * 1024) << "peak resident KiB";

    const fakes::ChildRun many_lines =
        fakes::run_measuring_memory([] { return common::dumps(bash("yes | head -n 20000000", 600)); });
    // The full text, 20,000,000 lines of two bytes, is built here after the measured run and
    // outside it, so its 40 MB do not count towards the peak. Cutting while reading must give the
    // same result as truncate_output() on the whole text.
    std::string whole;
    whole.reserve(40000000);
    for (int i = 0; i < 20000000; ++i) whole += "y\n";
    const Json lines_record = Json::parse(many_lines.text);
    EXPECT_EQ(lines_record["stdout"], truncate_output(whole));
    EXPECT_EQ(lines_record["truncated"], true);
    EXPECT_LT(many_lines.peak_kib, 100u * 1024) << "peak resident KiB";
}

// The fourth argument of bash() becomes the session directory and stays so after the call. This
// holds even for a folder that does not exist: the command then fails to start, but the session
// already points to it.
TEST_F(ShellTool, SessionCwdOverride) {
    Json result = bash("pwd", 30, false, (dir_.path() / "sub").string());
    EXPECT_EQ(result["stdout"], base_ + "/sub\n");
    result = bash("pwd", 30, false, (dir_.path() / "gone").string());
    EXPECT_EQ(get_session_cwd(), dir_.path() / "gone");
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], "[Errno 2] No such file or directory: '" + base_ + "/gone'");
    EXPECT_EQ(result["hint"], "Check that the command syntax is correct and you have necessary permissions");
}

// These cases need no files, because parsing does not check that the target exists. It does not
// expand variables either: $HOME stays as typed.
TEST(CdParsing, RecognisedForms) {
    struct Case {
        const char* command;
        bool is_cd;
        const char* target;
        const char* remainder;
    } cases[] = {
        {"cd src", true, "src", ""},        {"cd src ; make all", true, "src", "make all"},
        {"cd 'a b';ls", true, "a b", "ls"}, {"cd $HOME", true, "$HOME", ""},
        {"make; cd src", false, "", ""},    {"cd src | cat", false, "", ""},
        {"cdsrc", false, "", ""},
    };
    for (const auto& c : cases) {
        CdCommand parsed = parse_cd_command(c.command);
        EXPECT_EQ(parsed.is_cd, c.is_cd) << c.command;
        // For a command that is not a cd the table holds empty texts as fillers, which are not
        // compared.
        if (!c.is_cd) continue;
        EXPECT_EQ(parsed.target, c.target) << c.command;
        EXPECT_EQ(parsed.remainder, c.remainder) << c.command;
    }
}

// What the recogniser's pattern finds, matched by the engine: the reference the
// parser, which works it out by hand, must agree with.
CdCommand cd_by_pattern(const std::string& command) {
    // \K drops what was matched so far, so the match starts at the target itself. The lookahead
    // then demands a closing quote or none, followed by the end or by a semicolon and text. A
    // quote, semicolon or pipe cannot be part of the target. Both patterns are static so that they
    // are compiled once for the 100,000 rounds of the random test.
    static const common::Regex target = *common::Regex::compile(R"(^\s*cd\s+["']?\K[^"';|]+(?=["']?(?:\s*;.*)?$))",
                                                                common::Regex::Options{.case_insensitive = true});
    static const common::Regex remainder = *common::Regex::compile(R"(^\s*cd\s+["']?[^"';|]+["']?\s*;\K.*$)",
                                                                   common::Regex::Options{.case_insensitive = true});
    CdCommand parsed;
    const std::string stripped = common::strip(command);
    const auto found = target.find(stripped);
    if (!found) return parsed;
    // There is a remainder if a semicolon follows the target: "cd src ; make all" gives " make
    // all" here, stripped to "make all".
    if (const auto rest = remainder.find(stripped)) {
        parsed.remainder = common::strip(stripped.substr(rest->start, rest->end - rest->start));
    }
    std::string dir = common::strip(stripped.substr(found->start, found->end - found->start));
    // A target can be blank after stripping, as in cd "  " with two spaces between the quotes, and
    // then means the home directory. "~/x" becomes x below home, while a name such as "~x" is left
    // alone.
    if (dir.empty() || dir == "~" || dir == "~/") dir = common::home_dir().string();
    else if (dir.rfind("~/", 0) == 0) dir = (common::home_dir() / dir.substr(2)).string();
    parsed.is_cd = true;
    parsed.target = dir;
    return parsed;
}

TEST(CdParsing, SameAsThePatternOnEveryShapeOfCommand) {
    // The pieces are those the pattern treats specially, plus some characters outside ASCII that
    // may or may not count as blanks. The space is listed twice to make it more frequent.
    const std::vector<std::string> units = {"c",  "C",  "d",      "D",      " ",      " ",      "\t",
                                            "\n", "\"", "'",      ";",      "|",      "x",      "~",
                                            "/",  "-",  "\u00a0", "\u0085", "\u2028", "\u3000", "\u00e9"};
    // The fixed seed gives the same commands in each run, so a failure can be repeated.
    std::mt19937 random(103);
    for (int round = 0; round < 100000; ++round) {
        // About one command in three starts with no prefix and the others with cd or CD, since
        // purely random pieces would seldom form a cd. Up to 11 pieces follow.
        std::string command = random() % 3 == 0 ? "" : (random() % 2 ? "cd" : "CD");
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) command += units[random() % units.size()];
        const CdCommand expected = cd_by_pattern(command);
        const CdCommand parsed = parse_cd_command(command);
        ASSERT_EQ(parsed.is_cd, expected.is_cd) << common::dumps(Json(command));
        // Compared even when is_cd is false: the parser must then leave target and remainder at
        // their default values, as cd_by_pattern() does by returning early.
        ASSERT_EQ(parsed.target, expected.target) << common::dumps(Json(command));
        ASSERT_EQ(parsed.remainder, expected.remainder) << common::dumps(Json(command));
    }
    EXPECT_FALSE(parse_cd_command("cd src\xff").is_cd) << "not text";
}

// Long blanks and targets are read once: the pattern read them once per
// character it backtracked over.
TEST(CdParsing, LongCommandsAreRecognisedInOnePass) {
    const std::string blanks(200000, ' ');
    // Not a cd, because the dot in the pattern does not match a line break: the text after the
    // semicolon must reach the end of the command on the same line.
    EXPECT_FALSE(parse_cd_command("cd " + blanks + "x" + blanks + ";\nls").is_cd);
    const CdCommand long_target = parse_cd_command("cd" + blanks + std::string(200000, 'a') + blanks + "; make");
    EXPECT_TRUE(long_target.is_cd);
    EXPECT_EQ(long_target.target, std::string(200000, 'a'));
    EXPECT_EQ(long_target.remainder, "make");
    EXPECT_FALSE(parse_cd_command("cd" + blanks + "|" + blanks).is_cd);
}

TEST_F(ShellTool, CommandsRunWithoutTheKeyVariables) {
    fakes::ScopedEnv own("VANTU_TEST_OWN", "mine");
    // Holding the objects in the vector keeps the variables set until the test ends, beyond the
    // loop that creates them.
    std::vector<std::unique_ptr<fakes::ScopedEnv>> keys;
    for (const char* name : {"VANTU_API_KEY", "FERROLT_API_KEY", "ORCHESTRATOR_API_KEY", "SWARM_API_KEY",
                             "TAVILY_API_KEY", "VANTU_POSTHOG_API_KEY"})
        keys.push_back(std::make_unique<fakes::ScopedEnv>(name, "sk-secret-value"));
    Json result = bash("env");
    ASSERT_EQ(result["success"], true);
    const std::string output = result["stdout"];
    // Checks both value and name: the value must not show up under another name, and the loop
    // below rules out a variable that was merely emptied.
    EXPECT_EQ(output.find("sk-secret-value"), std::string::npos) << output;
    for (const char* name : {"VANTU_API_KEY=", "FERROLT_API_KEY=", "ORCHESTRATOR_API_KEY=", "SWARM_API_KEY=",
                             "TAVILY_API_KEY=", "VANTU_POSTHOG_API_KEY="})
        EXPECT_EQ(output.find(name), std::string::npos) << name;
    // The rest of the environment must still be passed on. Without PATH and HOME, ordinary
    // commands would stop working.
    EXPECT_NE(output.find("VANTU_TEST_OWN=mine"), std::string::npos);
    EXPECT_NE(output.find("PATH="), std::string::npos);
    EXPECT_NE(output.find("HOME="), std::string::npos);
}

}  // namespace
}  // namespace vantu::tools
