// The private browser's profile (cookies, history, cache) goes with vantu: the
// real binary in a pseudo-terminal, driven by the fake chat service, ends at
// the user's word and by a signal.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

class BrowserAtExit : public ::testing::Test {
protected:
    std::unique_ptr<fakes::PtyHarness> start(const std::string& task) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--" + task};
        options.home = home_.path().string();
        options.env = {{"VANTU_LLM_URL", server_.origin()}, {"DO_NOT_TRACK", "1"}};
        options.rows = 50;
        options.cols = 140;
        return std::make_unique<fakes::PtyHarness>(options);
    }

    std::vector<fs::path> profiles() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home_.vantu() / "browser-profiles", ec)) {
            found.push_back(entry.path());
        }
        return found;
    }

    // Whether a process runs with `profile` as its profile folder (the browser or a helper of it).
    static bool browser_running(const fs::path& profile) {
        const std::string flag = "--user-data-dir=" + profile.string();
        const std::vector<fakes::ProcessEntry> processes = fakes::running_processes();
        return std::any_of(processes.begin(), processes.end(),
                           [&](const fakes::ProcessEntry& process) { return process.cmdline_holds(flag); });
    }

    // The private browser has started for the running vantu: its one profile.
    fs::path started_profile() {
        fs::path profile;
        EXPECT_TRUE(eventually(
            [&] {
                const std::vector<fs::path> found = profiles();
                if (found.size() != 1 || !browser_running(found.front())) return false;
                profile = found.front();
                return true;
            },
            90));
        return profile;
    }

    fakes::TempHome home_{"vantu-browser-exit"};
    fakes::FakeModelServer server_;
    testing::TestSite site_;
};

TEST_F(BrowserAtExit, TheProfileIsRemovedWhenVantuEndsNormally) {
    server_.push_sse(fakes::openai::tool_call_reply("call_goto", "browser_goto",
                                                    Json{{"url", site_.url("/")}, {"wait_until", "load"}}));
    server_.push_sse(fakes::openai::text_reply("The page is open."));
    auto vantu = start("open the page");
    ASSERT_TRUE(vantu->wait_for_text("The page is open.", 90s)) << vantu->screen_text();
    const fs::path profile = started_profile();
    ASSERT_FALSE(profile.empty());
    ASSERT_TRUE(vantu->wait_for_screen(
        [](const std::string& screen) { return screen.substr(screen.rfind('\n') + 1) == "  You ›"; }, 30s))
        << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(30s), 0) << vantu->screen_text();
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(eventually([&] { return !browser_running(profile); }));
}

TEST_F(BrowserAtExit, TheProfileIsRemovedWhenASignalEndsVantu) {
    // A page that never loads keeps the tool, and so vantu, busy until the signal.
    server_.push_sse(fakes::openai::tool_call_reply("call_goto", "browser_goto", Json{{"url", site_.url("/never")}}));
    auto vantu = start("open the slow page");
    const fs::path profile = started_profile();
    ASSERT_FALSE(profile.empty()) << vantu->screen_text();
    ::kill(vantu->pid(), SIGTERM);
    EXPECT_EQ(vantu->wait_exit(30s), -SIGTERM) << vantu->screen_text();
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(eventually([&] { return !browser_running(profile); }));
}

}  // namespace
}  // namespace vantu::browser
