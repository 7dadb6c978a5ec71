/*
 * Tests the browser tools at three levels: through the tool dispatcher, by direct calls from
 * several threads, and in a complete vantu program driven by a fake model server. The first two
 * share the process-wide browser manager, and so one browser and one page, whose state carries
 * over from call to call. The last starts its own program with its own home, which keeps its
 * browser apart from the shared one. Browsers are counted by looking for the home's path in the
 * command lines of running processes.
 */
#include "browser/browser_tools.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;

// Main browser processes (not its helpers) whose command line names `marker`.
int browser_processes(const std::string& marker) {
    int count = 0;
    for (const fakes::ProcessEntry& process : fakes::running_processes()) {
        // Chromium gives its helper processes a --type= switch and the main process none, so each
        // browser counts once however many renderers it has.
        if (process.cmdline_holds("--remote-debugging-pipe") && !process.cmdline_holds("--type=") &&
            process.cmdline_holds(marker)) {
            ++count;
        }
    }
    return count;
}

// The process-wide manager lives in this home for the whole test program.
class BrowserTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The null checks keep the first set of objects if this runs again in the same program, as
        // with repeated tests. The display is unset before anything can launch a browser.
        if (!display_) display_ = new fakes::ScopedEnv("DISPLAY", std::nullopt);
        if (!wayland_display_) wayland_display_ = new fakes::ScopedEnv("WAYLAND_DISPLAY", std::nullopt);
        if (!home_) home_ = new fakes::TempHome("vantu-browser-tools");
        if (!site_) site_ = new testing::TestSite();
        // Comes after the home is in place: registering creates the screenshots folder, which has
        // to land there and not in the user's home.
        register_browser_tools();
    }
    // Plain pointers without a delete, so no destructor takes the home away at exit while the
    // process-wide manager may still have a browser running in it.
    static inline fakes::ScopedEnv* display_ = nullptr;
    static inline fakes::ScopedEnv* wayland_display_ = nullptr;
    static inline fakes::TempHome* home_ = nullptr;
    static inline testing::TestSite* site_ = nullptr;
};

TEST_F(BrowserTools, RegisterAndHandArgumentsOnWithTheirDefaults) {
    for (const char* name : {"browser_goto", "browser_click", "browser_type", "browser_get_dom", "browser_eval"}) {
        EXPECT_TRUE(tools::is_tool_registered(name)) << name;
    }
    // Checked before any tool has run, so the folder cannot be a by-product of a call.
    EXPECT_TRUE(fs::is_directory(home_->vantu() / "screenshots"));

    // Through the dispatcher, as the model calls them.
    const Json went =
        tools::execute_tool("browser_goto", {{"url", "127.0.0.1:" + std::to_string(site_->port()) + "/"}});
    // The address was given without a scheme and comes back complete.
    EXPECT_EQ(went, Json({{"success", true}, {"url", site_->url("/")}, {"title", "Form"}, {"status", 200}}));
    // Missing arguments give an error result that the model can read, not an exception.
    EXPECT_EQ(tools::execute_tool("browser_click", Json::object()),
              Json({{"success", false}, {"error", "Must provide selector or coordinates"}}));
    // A null selector counts as not given, so the coordinates are used.
    EXPECT_EQ(tools::execute_tool("browser_click", {{"x", 1}, {"y", 2}, {"selector", nullptr}}),
              Json({{"success", true}, {"clicked", "(1, 2)"}}));
    // Without clear the field is emptied first. The next call turns that off and appends, so "new"
    // and "er" end as "newer".
    EXPECT_EQ(tools::execute_tool("browser_type", {{"selector", "#name"}, {"text", "new"}}),
              Json({{"success", true}, {"typed", "new"}, {"selector", "#name"}}));
    EXPECT_EQ(tools::execute_tool("browser_type", {{"selector", "#name"}, {"text", "er"}, {"clear", false}})["success"],
              true);
    EXPECT_EQ(tools::execute_tool("browser_eval", {{"script", "document.querySelector('#name').value"}}),
              Json({{"success", true}, {"result", "newer"}}));
    const Json dom = tools::execute_tool("browser_get_dom", Json::object());
    EXPECT_EQ(dom["title"], "Form");
    // The length is in code points, not bytes: an "é" in the page counts as 1 although it takes
    // two bytes in UTF-8.
    EXPECT_EQ(dom["html_length"], common::cp_length(dom["html"].get<std::string>()));
}

TEST_F(BrowserTools, FourThreadsAtOnceShareOneBrowser) {
    // Stopping first makes the four threads race for the launch itself, not just for a browser
    // that is already up.
    get_browser_manager().stop();
    // Sized in advance: each thread writes only its own element and nothing is reallocated, so the
    // results need no lock.
    std::vector<Json> titles(4), doms(4), evals(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            titles[i] = browser_goto({{"url", site_->url(i % 2 ? "/" : "/tall")}, {"wait_until", "load"}});
            // The result depends on the thread and not on the page: thread 3 must get 43. A reply
            // handed to the wrong caller would show as another number.
            evals[i] = browser_eval({{"script", "() => 40 + " + std::to_string(i)}});
            doms[i] = browser_get_dom(Json::object());
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Only success and status are checked, since another thread may navigate the shared page
        // at any moment.
        EXPECT_EQ(titles[i]["success"], true) << titles[i].dump();
        EXPECT_EQ(titles[i]["status"], 200);
        EXPECT_EQ(evals[i], Json({{"success", true}, {"result", 40 + i}}));
        EXPECT_EQ(doms[i]["success"], true);
        EXPECT_EQ(doms[i]["html_length"].get<std::size_t>() > 0, true);
    }
    EXPECT_EQ(browser_processes(home_->path().string()), 1);
    std::size_t profiles = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_->vantu() / "browser-profiles")) ++profiles;
    // One profile folder confirms that no second launch was begun and dropped.
    EXPECT_EQ(profiles, 1u);
}

TEST_F(BrowserTools, VantuDrivesThePrivateBrowserForTheModel) {
    fakes::FakeModelServer server;
    const Json goto_args = {{"url", site_->url("/")}};
    // The replies are used up in order, one per request: the program's first request gets the goto
    // call, the second the eval call, the third the closing text.
    server.push_sse(fakes::openai::tool_call_reply("call_goto", "browser_goto", goto_args));
    server.push_sse(fakes::openai::tool_call_reply("call_eval", "browser_eval", Json{{"script", "document.title"}}));
    server.push_sse(fakes::openai::text_reply("The page is called Form."));

    fakes::TempHome home("vantu-browser-e2e");
    fakes::PtyOptions options;
    options.argv = {fakes::vantu_binary(), "--open the test page"};
    options.home = home.path().string();
    options.env = {{"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}};
    options.rows = 50;
    options.cols = 120;
    fakes::PtyHarness vantu(options);
    ASSERT_TRUE(vantu.wait_for_text("The page is called Form.", 90s)) << vantu.screen_text();
    // The input field waits, empty, on the last line: typing now reaches it.
    ASSERT_TRUE(vantu.wait_for_screen(
        [](const std::string& screen) { return screen.substr(screen.rfind('\n') + 1) == "  You ›"; }, 30s))
        << vantu.screen_text();
    // A carriage return is what the Enter key sends in a terminal.
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(30s), 0) << vantu.screen_text();

    // Must hold before the requests are looked up by index below.
    ASSERT_EQ(server.request_count(), 3u);
    // Finds the result the program sent back for one call. Each result travels in the request
    // after the reply that asked for it, so call_goto is in request 1 and call_eval in request 2.
    // With no match it gives a null Json, and the comparison fails with a readable message.
    auto tool_output = [&](std::size_t request, const std::string& call) {
        const Json body = server.request(request).json();
        for (const Json& message : body["messages"]) {
            if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call) {
                // The content is a string that itself holds JSON, so it is parsed a second time.
                return Json::parse(message["content"].get<std::string>());
            }
        }
        return Json();
    };
    EXPECT_EQ(tool_output(1, "call_goto"),
              Json({{"success", true}, {"url", site_->url("/")}, {"title", "Form"}, {"status", 200}}));
    EXPECT_EQ(tool_output(2, "call_eval"), Json({{"success", true}, {"result", "Form"}}));
    // Its pipe closed with vantu, so the browser ends too.
    EXPECT_TRUE(eventually([&] { return browser_processes(home.path().string()) == 0; }));
}

}  // namespace
}  // namespace vantu::browser
