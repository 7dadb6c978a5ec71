// The private browser's profile (cookies, history, cache) goes with vantu: the
// real binary in a pseudo-terminal, driven by the fake chat service, ends at
// the user's word and by a signal.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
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

// Whether a process runs with `profile` as its profile folder (the browser or a helper of it).
bool browser_running(const fs::path& profile) {
    const std::string flag = "--user-data-dir=" + profile.string();
    const std::vector<fakes::ProcessEntry> processes = fakes::running_processes();
    return std::any_of(processes.begin(), processes.end(),
                       [&](const fakes::ProcessEntry& process) { return process.cmdline_holds(flag); });
}

// Runs the real binary in a home of its own, with the fake model server's queued replies deciding
// which tools it calls. Replies are queued before start(), since the first request may come as
// soon as the process runs.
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
        // With the error code overload a folder that does not exist yet gives an empty list
        // instead of an exception, so callers can poll from the start.
        for (const auto& entry : fs::directory_iterator(home_.vantu() / "browser-profiles", ec)) {
            found.push_back(entry.path());
        }
        return found;
    }

    // The private browser has started for the running vantu: its one profile.
    fs::path started_profile() {
        fs::path profile;
        // EXPECT does not leave the function: when the limit passes, the path is returned empty,
        // and each caller has to check for that before using it. A folder alone is not enough, a
        // process must be using it too.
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
    // Two replies for two model requests: the first makes vantu open the page, the second, asked
    // for after the tool's result, ends the turn with text.
    server_.push_sse(fakes::openai::tool_call_reply("call_goto", "browser_goto",
                                                    Json{{"url", site_.url("/")}, {"wait_until", "load"}}));
    server_.push_sse(fakes::openai::text_reply("The page is open."));
    auto vantu = start("open the page");
    ASSERT_TRUE(vantu->wait_for_text("The page is open.", 90s)) << vantu->screen_text();
    const fs::path profile = started_profile();
    ASSERT_FALSE(profile.empty());
    // Typing has to wait for the prompt on the last screen line. Without any newline rfind gives
    // npos, npos + 1 wraps to 0 and the whole screen is compared.
    ASSERT_TRUE(vantu->wait_for_screen(
        [](const std::string& screen) { return screen.substr(screen.rfind('\n') + 1) == "  You ›"; }, 30s))
        << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(30s), 0) << vantu->screen_text();
    // The folder is checked once, without polling, so it must be gone by the time vantu has
    // exited. The Chromium processes are polled, as they may still be winding down.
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
    // The expected status is the negated signal number, -15 for SIGTERM on Linux, where the normal
    // end above gives 0.
    EXPECT_EQ(vantu->wait_exit(30s), -SIGTERM) << vantu->screen_text();
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(eventually([&] { return !browser_running(profile); }));
}

// An exit signal during a long browser action ends the conversation first: no
// model request after it, the model's next tool never runs, the status is the
// signal's, and neither the profile nor a Chromium process outlives vantu. Each
// case runs several times, since what goes wrong here is a race; set
// VANTU_SIGNAL_TEST_RUNS for more.
constexpr int kSignalRunsPerCase = 2;

int signal_runs_per_case() {
    const char* runs = std::getenv("VANTU_SIGNAL_TEST_RUNS");
    // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all fall back to 2, while
    // "5" gives 5.
    return runs && std::atoi(runs) > 0 ? std::atoi(runs) : kSignalRunsPerCase;
}

struct SignalCase {
    // Becomes part of the test's name as well, where GoogleTest accepts only letters, digits and
    // underscores.
    std::string action;
    // The replies up to the long action, given the site.
    std::function<void(fakes::FakeModelServer&, const testing::TestSite&)> script;
    // Whether the long action is under way.
    std::function<bool(const testing::TestSite&)> under_way;
    std::size_t requests_before;  // the model requests that led to it
};

// Names the case in test output instead of its bytes.
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.action; }

class ExitSignalDuringBrowserAction : public ::testing::TestWithParam<SignalCase> {};

// Each run queues the case's replies plus a shell command and a closing text that must stay
// unused, waits until the long action is under way, sends the signal and gathers the evidence
// before judging it. By default a case starts vantu six times: three signals, two runs each.
TEST_P(ExitSignalDuringBrowserAction, EndsTheConversationFirst) {
    const SignalCase& c = GetParam();
    const int runs = signal_runs_per_case();
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        std::vector<double> seconds;
        int failed_runs = 0;
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", run " + std::to_string(run + 1));
            // Fresh for each run, so request counts and posts start from nothing and the only
            // profile folder belongs to this run.
            fakes::TempHome home("vantu-browser-signal");
            fakes::FakeModelServer server;
            testing::TestSite site;
            const fs::path mark = home.path() / "mark";
            c.script(server, site);
            // The trap: were vantu to ask the model again after the signal, it would get this
            // command and the mark file would appear.
            server.push_sse(fakes::openai::tool_call_reply("call_next", "bash",
                                                           Json{{"command", "date > '" + mark.string() + "'"}}));
            server.push_sse(fakes::openai::text_reply("Done."));

            fakes::PtyOptions options;
            options.argv = {fakes::vantu_binary(), "--do what the model says"};
            options.home = home.path().string();
            options.env = {{"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}};
            options.rows = 50;
            options.cols = 140;
            fakes::PtyHarness vantu(options);
            ASSERT_TRUE(eventually([&] { return c.under_way(site); }, 90)) << vantu.screen_text();
            // While the tool runs, the model is waiting for its result, so the count stands still
            // here and a later increase means a request after the signal.
            ASSERT_EQ(server.request_count(), c.requests_before);
            // Listed before the signal, because afterwards the folder should be gone and its path
            // could no longer be found.
            std::vector<fs::path> profiles;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(home.vantu() / "browser-profiles", ec)) {
                profiles.push_back(entry.path());
            }
            ASSERT_EQ(profiles.size(), 1u);

            const auto signalled = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(vantu.pid(), signal_number), 0);
            const bool ended = eventually([&] { return !fakes::process_alive(vantu.pid()); }, 60);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
            const std::optional<int> status = vantu.wait_exit(30s);
            // Read after the wait for the exit, so that a request sent during the shutdown is
            // counted too.
            const std::size_t requests = server.request_count();
            const bool next_tool_ran = fs::exists(mark);
            const bool profile_left = fs::exists(profiles.front());
            const bool browser_left = !eventually([&] { return !browser_running(profiles.front()); }, 10);
            EXPECT_TRUE(ended);
            EXPECT_EQ(status, -signal_number) << vantu.screen_text();
            EXPECT_EQ(requests, c.requests_before) << "a model request after the signal";
            EXPECT_FALSE(next_tool_ran);
            EXPECT_FALSE(profile_left);
            EXPECT_FALSE(browser_left);
            // EXPECT lets the loop go on, so failed runs are counted for the summary. An empty
            // status compares unequal to the number and counts as failed.
            if (!ended || status != -signal_number || requests != c.requests_before || next_tool_ran || profile_left ||
                browser_left) {
                ++failed_runs;
            }
        }
        std::sort(seconds.begin(), seconds.end());
        if (!seconds.empty()) {
            // Index size / 2 picks the upper middle value: with two runs that is index 1, the
            // slower one, so both figures agree; with three it is the true middle.
            std::printf("%s during %s: %d runs, %d failed; signal to exit %.2f s (median), %.2f s (longest)\n",
                        strsignal(signal_number), c.action.c_str(), runs, failed_runs, seconds[seconds.size() / 2],
                        seconds.back());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ExitSignalDuringBrowserAction,
    ::testing::Values(SignalCase{
                          "browser_eval",
                          [](fakes::FakeModelServer& server, const testing::TestSite& site) {
                              // The page comes first because the script's relative '/submit' needs
                              // the site's origin. That makes two requests: one answered with the
                              // goto and one, after its result, with the eval.
                              server.push_sse(fakes::openai::tool_call_reply(
                                  "call_open", "browser_goto", Json{{"url", site.url("/")}, {"wait_until", "load"}}));
                              // Tells the site it runs, then takes 20 s.
                              server.push_sse(fakes::openai::tool_call_reply(
                                  "call_eval", "browser_eval",
                                  Json{{"script",
                                        "fetch('/submit', {method: 'POST', body: 'eval started'})"
                                        ".then(() => new Promise(done => setTimeout(() => done('late'), 20000)))"}}));
                          },
                          [](const testing::TestSite& site) {
                              // The script posts before it starts its 20 s timer, so the post
                              // shows that the evaluation has begun and still has its wait ahead.
                              const std::vector<std::string> posts = site.posts();
                              return std::find(posts.begin(), posts.end(), "eval started") != posts.end();
                          },
                          2},
                      SignalCase{"browser_goto",
                                 [](fakes::FakeModelServer& server, const testing::TestSite& site) {
                                     // The site holds back its answer to /never, so the first tool
                                     // call is already the long action and a single request has
                                     // led to it.
                                     server.push_sse(fakes::openai::tool_call_reply("call_goto", "browser_goto",
                                                                                    Json{{"url", site.url("/never")}}));
                                 },
                                 [](const testing::TestSite& site) { return site.never_requests() > 0; }, 1}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.action; });

}  // namespace
}  // namespace vantu::browser
