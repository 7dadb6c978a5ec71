/*
 * Runs BrowserManager against a real Chromium and against shell scripts that stand in for the
 * browser or its installer. Each test gets its own home, an unset display and, if it asks, a
 * search path holding just its fakes, so what the manager finds, installs and leaves on disk is
 * known. Results are read from outside the manager: its captured output, the profile folders under
 * the home, and the system's process list. Many checks poll through eventually, because processes
 * end some time after the call that ends them.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "common/browser_engine.hpp"
#include "common/process.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_text;
using testing::TestSite;

using fakes::process_alive;

// The processes of a process group whose command line holds `needle`.
std::vector<int> group_processes(int group, const std::string& needle) {
    // Matching on the group works because the browser leads a process group of its own: its pid is
    // also the group id that its helpers carry.
    std::vector<int> found;
    for (const fakes::ProcessEntry& process : fakes::running_processes()) {
        if (process.group == group && process.cmdline_holds(needle)) found.push_back(process.pid);
    }
    return found;
}

void write_script(const fs::path& path, const std::string& body) {
    // The stream is a temporary, closed at the end of this statement. The script is therefore
    // complete before it is run, and the system will not refuse it as a file still open for
    // writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// A home of its own, no display, and the search path set to a folder of fakes
// (nothing else: /bin holds chromium too on a merged-/usr system).
class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Puts the real search path back while the folder of fakes still exists, then drops the
        // root override, which is process-wide and would otherwise reach the next test.
        path_.reset();
        common::set_running_as_root_for_tests(nullptr);
    }
    // Until this is called, a test looks for the browser on the ordinary search path. Afterwards
    // scripts must name programs in full, such as /bin/ln, since no system folder is searched.
    void use_fake_path() { path_.emplace("PATH", bin_.path().string()); }
    fs::path profiles() const { return home_.vantu() / "browser-profiles"; }
    std::size_t profile_count() const {
        std::error_code ec;
        std::size_t n = 0;
        // When the profiles folder does not exist, the iterator sets ec and the count stays 0, so
        // a manager that never launched reads the same as one that cleaned up.
        for (auto it = fs::directory_iterator(profiles(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    // An installer that records each run, then does `body`.
    void fake_installer(const std::string& body) {
        // Each run appends one line, so the number of newlines in the file is the number of runs.
        write_script(bin_.path() / "apt-get", "/bin/echo run >> '" + (bin_.path() / "runs").string() + "'\n" + body);
    }
    int installer_runs() const {
        const std::string runs = read_text(bin_.path() / "runs");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    // A line for the installer script: Chromium shows up in the fake folder only once the
    // installer has run, as after a real install.
    std::string chromium_link() const {
        return "/bin/ln -s /usr/lib/chromium/chromium '" + (bin_.path() / "chromium").string() + "'\n";
    }

    fakes::TempHome home_{"vantu-browser-session"};
    fakes::TempDir bin_{"vantu-fake-bin"};
    fakes::ScopedEnv display_{"DISPLAY", std::nullopt};
    fakes::ScopedEnv wayland_display_{"WAYLAND_DISPLAY", std::nullopt};
    // Declared after bin_, so it is destroyed first and PATH never names a folder that is already
    // gone.
    std::optional<fakes::ScopedEnv> path_;
    TestSite site_;
};

TEST_F(SessionTest, AMissingBrowserIsInstalledOnFirstUseWithItsNotices) {
    use_fake_path();
    fake_installer(chromium_link() + "exit 0\n");
    BrowserManager manager;
    ::testing::internal::CaptureStdout();
    const Json record = manager.goto_url(site_.url("/"), "load");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The whole output is compared, so one extra or missing blank line around the notices fails
    // the test.
    EXPECT_EQ(printed, "\n🌐 Installing Chromium browser (first-time setup)...\n✅ Chromium installed successfully\n\n");
    EXPECT_EQ(record["title"], "Form") << record.dump();
    EXPECT_EQ(installer_runs(), 1);
}

TEST_F(SessionTest, AFailedInstallIsReportedAndTriedAgainNextTime) {
    struct Case {
        std::string name;
        bool root;
        std::string installer;
        std::string error;
        int runs_per_call;
    };
    // With runs_per_call 1 the run count goes 1, 2 over the two calls; with 0 it stays 0, as the
    // installer must not be started without root.
    const std::vector<Case> cases = {
        {"installer fails", true, "printf 'E: boom' >&2\nexit 1\n", "Failed to install Chromium: E: boom", 1},
        {"not root", false, "exit 0\n",
         "Failed to install Chromium: Installing Chromium needs root: sudo apt-get install chromium", 0},
    };
    use_fake_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count starts at zero again for each case, since both share one folder.
        fs::remove(bin_.path() / "runs");
        fake_installer(c.installer);
        // The flag is copied into the lambda, so the hook does not depend on the loop variable.
        common::set_running_as_root_for_tests([root = c.root] { return root; });
        // Both calls go to one manager, so a failure it remembered, instead of trying again, would
        // show in the second run count.
        BrowserManager manager;
        for (int call = 1; call <= 2; ++call) {
            ::testing::internal::CaptureStdout();
            try {
                manager.get_page();
                // ADD_FAILURE carries on where FAIL would return from the test and leave the
                // standard output captured.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
            EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                      "\n🌐 Installing Chromium browser (first-time setup)...\n");
            EXPECT_EQ(installer_runs(), call * c.runs_per_call);
        }
        EXPECT_EQ(manager.browser_pid(), std::nullopt);
    }
}

TEST_F(SessionTest, AFailedLaunchLeavesNothingAndTheNextCallStartsOver) {
    use_fake_path();
    write_script(bin_.path() / "chromium", "exit 1\n");
    BrowserManager manager;
    try {
        manager.get_page();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to launch Chromium: ", 0), 0u) << error.what();
    }
    EXPECT_EQ(profile_count(), 0u);
    EXPECT_EQ(manager.browser_pid(), std::nullopt);
    // The failing script has to go first, because create_symlink throws when the name is taken.
    // The same manager is used again below, to show that the failure left it able to start.
    fs::remove(bin_.path() / "chromium");
    fs::create_symlink("/usr/lib/chromium/chromium", bin_.path() / "chromium");
    EXPECT_EQ(manager.goto_url(site_.url("/"), "load")["title"], "Form");
    EXPECT_EQ(profile_count(), 1u);
}

// A browser that ends at once while a child of it holds its pipes (the DevTools
// pipe, its output): the start fails when the browser does, not at the time-out.
TEST_F(SessionTest, AFailedLaunchIsReportedWhenChromiumEndsThoughAChildHoldsItsPipes) {
    use_fake_path();
    // A time only this test sleeps, to find the child by.
    const std::string marker = "119." + std::to_string(::getpid());
    // The sleep goes to the background and inherits the script's open pipes, so they reach no end
    // of file when the script exits. Waiting for that alone would hang for about two minutes.
    write_script(bin_.path() / "chromium", "/bin/sleep " + marker + " &\necho 'cannot open the profile' >&2\nexit 1\n");
    // The real launch time-out: the error must come long before it.
    const BrowserTimeouts timeouts{30000, 5000, 30000, 30000};
    BrowserManager manager(&timeouts);
    const auto started = std::chrono::steady_clock::now();
    const std::string error = testing::error_of([&] { manager.get_page(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(error.rfind("Failed to launch Chromium: ", 0), 0u) << error;
    EXPECT_NE(error.find("cannot open the profile"), std::string::npos) << error;
    EXPECT_LT(seconds, 15.0) << error;
    EXPECT_EQ(manager.browser_pid(), std::nullopt);
    EXPECT_EQ(profile_count(), 0u);
    // The child went with the browser's process group.
    EXPECT_TRUE(eventually(
        [&] {
            // Searches every process by the marker, not by group. The sleep lasts over 119
            // seconds, far longer than the launch limit of 15 and this wait of 10 together, so it
            // can be gone only if it was killed.
            const std::vector<fakes::ProcessEntry> processes = fakes::running_processes();
            return std::none_of(processes.begin(), processes.end(),
                                [&](const fakes::ProcessEntry& process) { return process.cmdline_holds(marker); });
        },
        10));
}

TEST_F(SessionTest, ALostPageOrBrowserIsStartedAgainByTheNextAction) {
    BrowserManager manager;
    ASSERT_EQ(manager.goto_url(site_.url("/"), "load")["success"], true);
    const int first = *manager.browser_pid();

    // The renderer crashes: the next action notices and starts over.
    const std::vector<int> renderers = group_processes(first, "--type=renderer");
    // Without a renderer to kill, the rest would pass without having tested a crash.
    ASSERT_FALSE(renderers.empty());
    for (int pid : renderers) ::kill(pid, SIGKILL);
    // Retried because an action may fail while the crash is still being noticed. The page differs
    // from the first one, so the title below can come only from the new navigation.
    EXPECT_TRUE(eventually([&] { return manager.goto_url(site_.url("/tall"), "load")["success"] == true; }));
    EXPECT_EQ(manager.evaluate("document.title")["result"], "Tall");

    // The browser dies: a new one starts.
    const int second = *manager.browser_pid();
    ::kill(second, SIGKILL);
    EXPECT_TRUE(eventually([&] { return manager.goto_url(site_.url("/"), "load")["success"] == true; }));
    EXPECT_NE(*manager.browser_pid(), second);
    EXPECT_EQ(manager.evaluate("document.title")["result"], "Form");
    // Still one folder after the restarts: the profile of a browser that died does not pile up
    // beside the new one.
    EXPECT_EQ(profile_count(), 1u);
}

TEST_F(SessionTest, StopEndsTheBrowserAndTheNextActionOpensANewOne) {
    BrowserManager manager;
    manager.stop();  // idle: nothing to do
    const Page page = manager.get_page();
    // The same session id shows that a second call reuses the open page.
    EXPECT_EQ(manager.get_page().session_id, page.session_id);
    const int pid = *manager.browser_pid();
    manager.start(true, 10, 10);  // running: changes nothing
    EXPECT_EQ(*manager.browser_pid(), pid);
    // The size is still the one from the first start, not the 10 by 10 passed to the ignored call.
    EXPECT_EQ(manager.evaluate("[innerWidth, innerHeight]")["result"], Json({1280, 720}));

    manager.stop();
    EXPECT_EQ(manager.browser_pid(), std::nullopt);
    EXPECT_EQ(profile_count(), 0u);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));

    EXPECT_EQ(manager.goto_url(site_.url("/"), "load")["title"], "Form");
    EXPECT_NE(*manager.browser_pid(), pid);
}

TEST_F(SessionTest, AKilledProgramLeavesNoBrowserBehind) {
    common::ProcessOptions options;
    options.argv = {BROWSER_HOLDER};
    // The helper program gets this test's home, so the browser it starts keeps its profile out of
    // the user's own.
    options.env_set["HOME"] = home_.path().string();
    options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    common::ChildProcess holder(options);
    std::string line;
    // Read byte by byte up to the newline: the helper keeps running with its output open, so
    // waiting for end of file would block.
    char c;
    while (::read(holder.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_FALSE(line.empty());
    const int browser = std::stoi(line);
    ASSERT_TRUE(process_alive(browser));
    // SIGKILL cannot be caught, so no clean-up code of the helper gets to stop the browser.
    holder.signal_group(SIGKILL);
    holder.wait();
    // Its group is the browser's own: only the closed pipe can end it.
    EXPECT_TRUE(eventually([&] { return !process_alive(browser); }, 10));
    // Clean-up for when the check above failed. The negative pid signals the browser's whole
    // group, helpers included.
    if (process_alive(browser)) ::kill(-browser, SIGKILL);
}

TEST_F(SessionTest, AFailedLaunchSaysWhatChromiumSaid) {
    struct Case {
        std::string name;
        std::string display;  // set when given
        std::string shim;     // a chromium on the search path that runs the real one so, when given
        std::string words;    // Chromium's own, found in the error
    };
    const std::string display = ":65432";
    // The display must have no server for the first case to fail as intended. The number here has
    // to match the one in display.
    ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X65432"));
    const std::vector<Case> cases = {
        {"a display it cannot open", display, "", "Missing X server or $DISPLAY"},
        {"a pipe protocol it was not asked for", "",
         "exec /usr/lib/chromium/chromium \"$@\" --remote-debugging-pipe=cbor\n", "Error parsing CBOR envelope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the second case runs with the display unset again.
        std::optional<fakes::ScopedEnv> display;
        if (!c.display.empty()) display.emplace("DISPLAY", c.display);
        if (!c.shim.empty()) {
            // The shim adds its switch after the manager's own arguments, so the real browser
            // starts but speaks another encoding on the pipe.
            write_script(bin_.path() / "chromium", c.shim);
            use_fake_path();
        }
        const BrowserTimeouts timeouts{30000, 5000, 30000, 15000};
        BrowserManager manager(&timeouts);
        const std::string error = testing::error_of([&] { manager.get_page(); });
        EXPECT_EQ(error.rfind("Failed to launch Chromium: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
        EXPECT_EQ(manager.browser_pid(), std::nullopt);
        // The next case must start from the ordinary search path, whichever fakes this one used.
        path_.reset();
    }
}

}  // namespace
}  // namespace vantu::browser
