// The desktop tools as they run on a Mac, through the dispatcher: the take-over
// baseline before each action, and the recording tools' records. The commands
// are answered by a recording fake; a second group runs stand-in programs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "desktop/command_runner.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/desktop_tools.hpp"
#include "desktop/macos_accessibility.hpp"
#include "desktop/portable_desktop.hpp"
#include "fake_command_runner.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "tools/tools.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::FakeCommandRunner;

// Registration follows MacTest::SetUp, so each test can call a tool by name through the dispatcher
// and then read the commands that reached the inherited `runner`.
struct MacTools : testing::MacTest {
    void SetUp() override {
        MacTest::SetUp();
        register_desktop_tools();
    }
};

TEST_F(MacTools, EachActionTakesTheBaselineFirst) {
    ASSERT_EQ(get_desktop_controller().backend, "macos");
    const std::pair<std::string, Json> actions[] = {
        {"desktop_click", Json{{"x", 1}, {"y", 2}}}, {"desktop_type", Json{{"text", "hi"}}},
        {"desktop_press_key", Json{{"key", "up"}}},  {"desktop_hotkey", Json{{"keys", {"cmd", "c"}}}},
        {"desktop_scroll", Json{{"amount", 1}}},     {"focus_app", Json{{"app_name", "Finder"}}}};
    for (const auto& [tool, arguments] : actions) {
        // Cleared for each tool, so that indexes 0 and 1 below belong to this action and not to
        // the one before.
        runner.calls.clear();
        const Json result = tools::execute_tool(tool, arguments);
        EXPECT_EQ(result["success"], true) << tool << result.dump();
        // Fatal on purpose: the two lines below index the list, and an action that ran fewer
        // commands would be read out of bounds.
        ASSERT_GE(runner.calls.size(), 2u) << tool;
        EXPECT_EQ(runner.calls[0], (Argv{"cliclick", "p"})) << tool;
        EXPECT_EQ(runner.calls[1][0], "osascript") << tool;
    }
    runner.calls.clear();
    // A screenshot changes nothing on the desktop, so its single command is the capture, with no
    // pointer read ahead of it.
    tools::execute_tool("desktop_screenshot", Json::object());
    EXPECT_EQ(runner.calls.size(), 1u);
}

TEST_F(MacTools, APointerMovedDuringTheCallPausesTyping) {
    runner.positions = {"100,100", "500,500"};  // the baseline, then the check
    const Json result = tools::execute_tool("desktop_type", Json{{"text", "hello"}});
    EXPECT_EQ(result["interrupted"], true) << result.dump();
    EXPECT_TRUE(fs::exists(result["screenshot"].get<std::string>()));
    // rfind with position 0 can only match at the start, so this tests for a prefix; a name
    // without it gives npos, not 0.
    EXPECT_EQ(fs::path(result["screenshot"].get<std::string>()).filename().string().rfind("screen_", 0), 0u);
}

TEST_F(MacTools, RecordingsReportTheLengthRecorded) {
    const Json ninety = tools::execute_tool("record_screen", Json{{"duration", 90}});
    ASSERT_EQ(ninety["success"], true) << ninety.dump();
    // The request for 90 seconds is cut to 60, and both the field and the message must give the 60
    // that was recorded, not the 90 asked for.
    EXPECT_EQ(ninety["duration"], 60);
    EXPECT_EQ(ninety["message"], "Recorded 60s video to " + ninety["video_path"].get<std::string>());

    runner.calls.clear();
    runner.answer = [](const Argv&) { return FakeCommandRunner::pass(); };
    const Json region = tools::execute_tool("record_screen", Json{{"duration", 3}, {"region", "1,2,3,4"}});
    EXPECT_EQ(runner.actions().back(),
              (Argv{"screencapture", "-v", "-V", "3", "-R", "1,2,3,4", region["video_path"].get<std::string>()}));
}

// ---- stand-in programs first on the search path ----

struct StandInPrograms : ::testing::Test {
    // Declared before `bin` and `log`, whose initialisers use it; members are initialised in
    // declaration order.
    fakes::TempHome home;
    fs::path bin = home.path() / "bin";
    fs::path log = home.path() / "argv.log";
    std::optional<fakes::ScopedEnv> path_env;
    testing::FreshController controller;

    void SetUp() override {
        fs::create_directories(bin);
        const char* path = std::getenv("PATH");
        path_env.emplace("PATH", bin.string() + ":" + (path ? path : ""));
    }
    void TearDown() override { path_env.reset(); }

    void program(const std::string& name, const std::string& body) {
        const fs::path file = bin / name;
        // The script logs its path and arguments before the body runs, so a call is on record even
        // if the body hangs. The temporary stream closes at the end of the statement, so the file
        // is complete before anything runs it.
        std::ofstream(file) << "#!/bin/sh\necho \"$0 $*\" >> '" << log.string() << "'\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }
    std::string logged() const {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(StandInPrograms, AClickRunsTheRealCommand) {
    common::set_system_name_for_test("Darwin");
    // Without the closing exit 0, a click would end with the failed test's status 1 and count as a
    // failed command.
    program("cliclick", "[ \"$1\" = p ] && echo 10,10\nexit 0");
    program("osascript", "echo Finder");
    program("system_profiler", "echo 'Resolution: 1280 x 800'");
    register_desktop_tools();
    const Json result = tools::execute_tool("desktop_click", Json{{"x", 5}, {"y", 6}});
    EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", "Left clicked 1x at (5, 6)"}}).dump());
    // The log holds the full path of the script, so the search starts at its last part; move and
    // click must be arguments of one call.
    EXPECT_NE(logged().find("cliclick m:5,6 c:."), std::string::npos) << logged();
    common::set_system_name_for_test(std::nullopt);
}

TEST_F(StandInPrograms, PrintedOutputShowsItsControls) {
    // The shell's printf turns the octal escapes into real control bytes: 033 is ESC, expected
    // back as ^[, and 007 is BEL, expected as ^G.
    program("screencapture", "printf 'saved \\033]0;t\\007 \\033[2J done'");
    ::testing::internal::CaptureStdout();
    run_checked(CommandRun{{"screencapture", "-x", "/tmp/x.png"}, CommandRun::Output::Printed, std::nullopt});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "saved ^[]0;t^G ^[[2J done");
}

// Signal 0 delivers nothing and only asks whether the group still has a process. The pid must be
// positive, since 0 would ask about the test's own group; callers assert that first.
bool group_gone(int pid) { return ::kill(-pid, 0) != 0; }

// The pointer read of the take-over baseline presses Ctrl+C (SIGINT to vantu, its
// parent) and hangs: the interrupt reaches the caller of the tool, and the click
// never happens.
TEST_F(StandInPrograms, CtrlCWhileTheBaselineIsReadStopsTheAction) {
    common::set_system_name_for_test("Darwin");
    const fs::path pid_file = home.path() / "pid";
    // The pid is written before the signal goes out, so it can be read afterwards. exec keeps the
    // shell's pid, so the number names the sleeping process too.
    program("cliclick", "if [ \"$1\" = p ]; then echo $$ > '" + pid_file.string() +
                            "'; kill -INT $PPID; exec sleep 300; fi\nexit 0");
    program("osascript", "echo Finder");
    program("system_profiler", "echo 'Resolution: 1280 x 800'");
    register_desktop_tools();
    // Needed before the tool runs: under the default action SIGINT would end the test process.
    common::install_signal_handlers();
    bool interrupted = false;
    try {
        tools::execute_tool("desktop_click", Json{{"x", 5}, {"y", 6}});
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    // Restored ahead of the checks, because a failing ASSERT leaves the function at once.
    common::set_system_name_for_test(std::nullopt);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(logged().find("m:5,6"), std::string::npos) << logged();
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(group_gone(pid));
}

TEST_F(StandInPrograms, AHangingSummaryTimesOutAndLeavesNoChild) {
    program("osascript", "echo $$ > '" + (home.path() / "pid").string() + "'\nexec sleep 300");
    const Json result = get_accessibility().get_text_summary("");
    // A timeout comes back as an ordinary failed result, not as an exception.
    EXPECT_EQ(result.dump(), Json({{"success", false}, {"error", "Timeout getting UI summary"}}).dump());
    std::ifstream in(home.path() / "pid");
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(group_gone(pid));
}

TEST_F(StandInPrograms, CtrlCEndsAHangingCapture) {
    program("screencapture", "echo $$ > '" + (home.path() / "pid").string() + "'\nexec sleep 300");
    common::install_signal_handlers();
    std::thread interrupter([&] {
        // The redirection creates the file before echo fills it, so the size is checked as well;
        // the interrupt then comes only once the program is running and its pid can be read.
        while (!fs::exists(home.path() / "pid") || fs::file_size(home.path() / "pid") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        common::request_interrupt();
    });
    bool interrupted = false;
    try {
        run_checked(CommandRun{{"screencapture", "-x", "/tmp/x.png"}, CommandRun::Output::Printed, std::nullopt});
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    // Joined before any ASSERT can return, since destroying a joinable thread ends the whole
    // process.
    interrupter.join();
    EXPECT_TRUE(interrupted);
    std::ifstream in(home.path() / "pid");
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(group_gone(pid));
}

}  // namespace
}  // namespace vantu::desktop
