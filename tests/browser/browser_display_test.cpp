/*
 * Checks that the private browser opens a real, maximized window when a display is available,
 * while the page keeps its 1280 by 720 viewport. An Xvfb server is started first, the environment
 * is pointed at it, and only then is the browser manager created, so that the launched browser
 * finds that display. The browser's arguments, the X window list and the page's own values are
 * then compared.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "common/process.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// An X server of the test's own on a display number nobody uses.
class XvfbDisplay {
public:
    XvfbDisplay() {
        // Either trace marks a number as taken, the socket or the lock file; with 90 in use and 91
        // free the display becomes ":91".
        for (number_ = 90; number_ < 400; ++number_) {
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number_)) &&
                !fs::exists("/tmp/.X" + std::to_string(number_) + "-lock")) {
                break;
            }
        }
        common::ProcessOptions options;
        options.argv = {"Xvfb", name(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        options.discard_output = true;
        server_ = std::make_unique<common::ChildProcess>(options);
    }
    ~XvfbDisplay() { server_->terminate(2.0); }

    std::string name() const {
        std::string display(1, ':');
        display += std::to_string(number_);
        return display;
    }
    bool ready() const {
        common::ProcessOptions options;
        options.argv = {"xdpyinfo", "-display", name()};
        // xdpyinfo fails unless it can connect, so exit code 0 means the server accepts clients,
        // not merely that its process exists.
        return run_process(options).exit_code == 0;
    }
    std::string top_level_windows() const {
        common::ProcessOptions options;
        options.argv = {"xwininfo", "-root", "-children", "-display", name()};
        return run_process(options).out;
    }

private:
    int number_ = 90;
    std::unique_ptr<common::ChildProcess> server_;
};

TEST(BrowserDisplayTest, WithADisplayTheWindowIsVisibleWithTheSameViewport) {
    fakes::TempHome home("vantu-browser-display");
    testing::TestSite site;
    XvfbDisplay display;
    ASSERT_TRUE(eventually([&] { return display.ready(); })) << "Xvfb did not start";
    fakes::ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    fakes::ScopedEnv on_xvfb{"DISPLAY", display.name()};
    {
        BrowserManager manager;
        const Json record = manager.goto_url(site.url("/"), "load");
        EXPECT_EQ(record["title"], "Form") << record.dump();
        const auto browser = fakes::process_entry(*manager.browser_pid());
        ASSERT_TRUE(browser) << "the browser is not running";
        const std::string& args = browser->cmdline;
        // Arguments are separated by NUL bytes, so including one matches the whole flag and not a
        // longer one that starts alike.
        EXPECT_NE(args.find(std::string("--start-maximized") + '\0'), std::string::npos);
        EXPECT_EQ(args.find("--headless"), std::string::npos);
        EXPECT_TRUE(eventually([&] {
            // The closing quote pins the end of the window title in xwininfo's output.
            return display.top_level_windows().find("Form - Chromium\"") != std::string::npos;
        })) << display.top_level_windows();
        EXPECT_EQ(manager.evaluate("[innerWidth, innerHeight]")["result"], Json({1280, 720}));
        manager.stop();
    }
}

}  // namespace
}  // namespace vantu::browser
