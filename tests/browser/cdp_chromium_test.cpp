// CDPController against a real headless Chromium listening on a free debugging port.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/cdp_controller.hpp"
#include "browser/chrome_page_scripts.hpp"
#include "common/browser_engine.hpp"
#include "common/devtools_client.hpp"
#include "common/http.hpp"
#include "common/process.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// One Chromium serves all tests of this class, while each test gets a new controller. The tests
// share the browser's tabs, so SetUp loads the elements page again instead of relying on what the
// test before left open.
class ChromiumOnAPort : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        site_ = new testing::TestSite();
        profile_ = new fakes::TempDir("vantu-cdp-profile");
        common::ProcessOptions options;
        // Port 0 lets Chromium pick a free port itself, so the suite cannot clash with a browser
        // already listening. The engine is dereferenced unchecked: these tests need Chromium
        // installed.
        options.argv = {*common::find_browser_engine(), "--headless", "--remote-debugging-port=0",
                        "--user-data-dir=" + profile_->path().string()};
        for (const auto& flag : common::browser_engine_flags()) options.argv.push_back(flag);
        options.argv.push_back(site_->url("/elements"));
        // Nothing here reads the browser's output, and a full pipe would in time block it.
        options.discard_output = true;
        options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        chromium_ = new common::ChildProcess(options);
        // Chromium writes the port it chose into the profile.
        const fs::path active = profile_->path() / "DevToolsActivePort";
        // Waits for the newline and not just for the file, since a half-written number would be a
        // wrong port. The port is alone on the first line and stoi stops at its end.
        ASSERT_TRUE(eventually([&] { return testing::read_text(active).find('\n') != std::string::npos; }, 60));
        port_ = std::stoi(testing::read_text(active));
    }
    static void TearDownTestSuite() {
        // The browser goes first because it writes to the profile folder and loads pages from the
        // site until it ends.
        chromium_->terminate(2.0);
        delete chromium_;
        delete profile_;
        delete site_;
    }
    void SetUp() override {
        controller_ = std::make_unique<CDPController>(port_, &waits_);
        ASSERT_TRUE(controller_->navigate_to(site_->url("/elements")));
        // Navigation can return before the page is built, so the tests begin only once this
        // element exists.
        ASSERT_TRUE(controller_->wait_for_element("#val", 100));
    }
    CDPController& c() { return *controller_; }

    static inline testing::TestSite* site_ = nullptr;
    static inline fakes::TempDir* profile_ = nullptr;
    static inline common::ChildProcess* chromium_ = nullptr;
    static inline int port_ = 0;
    // Replaces the controller's pauses with nothing, to keep the tests quick. The controller holds
    // a pointer to it, so it is declared first and destroyed last.
    CdpWaits waits_{[](double) {}};
    std::unique_ptr<CDPController> controller_;
};

TEST_F(ChromiumOnAPort, ListsTheFirstHundredInteractiveElements) {
    EXPECT_TRUE(c().is_chrome_running());
    const std::vector<Json> elements = c().get_accessibility_tree();
    // The list stops at one hundred entries; the last one is checked by its text further down.
    ASSERT_EQ(elements.size(), 100u);
    for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i]["index"], i);
    // Compared as text, which also fixes the order of the keys. A CSS identifier cannot begin with
    // a digit, so the id "1st" is written as \31, a space and "st"; the JSON text doubles the
    // backslash.
    EXPECT_EQ(
        elements[0].dump(),
        R"({"index":0,"tag":"BUTTON","type":"submit","id":"1st","class":"x y","text":"First","selector":"#\\31 st","role":null,"visible":true})");
    // Without an id the selector falls back to tag and class, and without a class, as in the next
    // element, to the tag alone.
    EXPECT_EQ(elements[1]["selector"], "button.two");
    EXPECT_EQ(elements[2]["selector"], "a");
    EXPECT_EQ(elements[2]["type"], nullptr);
    // SVG elements keep their tag name in lower case, where HTML ones report upper case. Their
    // className is an object and not a string, hence the null class below.
    EXPECT_EQ(elements[3]["tag"], "svg");
    EXPECT_EQ(elements[3]["selector"], "svg");
    EXPECT_EQ(elements[3]["class"], nullptr);
    EXPECT_EQ(elements[3]["visible"], true);
    // Hidden elements are listed too, and marked.
    EXPECT_EQ(elements[4]["visible"], false);
    // Cut at 50 (six blanks and 44 digits), then trimmed.
    EXPECT_EQ(elements[5]["text"], "01234567890123456789012345678901234567890123");
    EXPECT_EQ(elements[6]["text"], "hello");
    EXPECT_EQ(elements[6]["type"], "text");
    // An unescaped colon would start a pseudo-class, so the id a:b needs the backslash.
    EXPECT_EQ(elements[7]["selector"], "#a\\:b");
    EXPECT_EQ(elements[8]["role"], "tab");
    EXPECT_EQ(elements[99]["text"], "B99");
    // Every selector made for an id selects that element.
    for (const char* id : {"1st", "a:b"}) {
        const Json& element = elements[std::string(id) == "1st" ? 0 : 7];
        // js_string makes a JavaScript literal of the selector, so its backslashes reach
        // querySelector unchanged. The answer comes back in Python's spelling, "True".
        EXPECT_EQ(c().execute_javascript("document.querySelector(" + js_string(element["selector"]) +
                                         ") === document.getElementById(" + js_string(id) + ")"),
                  "True");
    }
    EXPECT_EQ(c().get_active_tab_title(), "Elements");
    EXPECT_EQ(c().get_active_tab_url(), site_->url("/elements"));
}

TEST_F(ChromiumOnAPort, ClicksTypesWaitsAndNavigates) {
    ASSERT_TRUE(c().navigate_to(site_->url("/")));
    ASSERT_TRUE(c().wait_for_element("input[name='name']", 100));
    EXPECT_TRUE(c().click_element("#flag"));
    // The page changes its own title when clicked, which shows that the click reached its handler.
    EXPECT_EQ(c().get_active_tab_title(), "clicked 0");
    EXPECT_FALSE(c().click_element("#nothing"));
    // Holds both kinds of quote, a backslash, line breaks including U+2028, and an ending that
    // would run as code if the text were pasted into a script unescaped. It has to come back from
    // the field exactly as typed.
    const std::string text = "it's \"quoted\" \\ back\nslash\u2028';alert(1);'";
    EXPECT_TRUE(c().type_text("textarea[name='notes']", text));
    EXPECT_EQ(c().execute_javascript("document.querySelector('#notes').value"), text);
    EXPECT_TRUE(c().type_text("input[name='name']", "it's"));
    EXPECT_EQ(c().execute_javascript("document.querySelector('#name').value"), "it's");
    EXPECT_FALSE(c().type_text("#nothing", "x"));
    // Values are written the way Python prints them: True and None, with single quotes around
    // strings inside a list.
    EXPECT_EQ(c().execute_javascript("[1, 2.5, true, null, 'x']"), "[1, 2.5, True, None, 'x']");
    // An undefined result gives an empty string, not the word None.
    EXPECT_EQ(c().execute_javascript("undefined"), "");
    // Gives the message, or an empty string if nothing was thrown, which then fails the comparison
    // below.
    const std::string thrown = [&] {
        try {
            c().execute_javascript("throw new Error('boom')");
        } catch (const CdpError& error) {
            return std::string(error.what());
        }
        return std::string();
    }();
    EXPECT_EQ(thrown.rfind("JS error: Uncaught Error: boom", 0), 0u) << thrown;
    // An address that cannot load still counts as navigated.
    EXPECT_TRUE(c().navigate_to("http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/"));
}

TEST_F(ChromiumOnAPort, AClosedTabFailsOneCommandAndTheNextUsesTheFirstLivePage) {
    const std::string connected = c().get_tabs().at(0)["id"];
    common::HttpRequest open;
    // Chromium refuses to open a tab through this address with a plain GET. The new tab is opened
    // before the other is closed, so that a live page remains to switch to.
    open.method = "PUT";
    open.url = c().base_url() + "/json/new?about:blank";
    ASSERT_EQ(common::http_request(open).status, 200);
    common::HttpRequest close;
    close.url = c().base_url() + "/json/close/" + connected;
    ASSERT_EQ(common::http_request(close).status, 200);
    std::string failure;
    // The close request returns before the connection has ended, so a command or two may still
    // succeed. Polling stops at the first that fails.
    EXPECT_TRUE(eventually([&] {
        try {
            c().execute_javascript("1");
            return false;
        } catch (const common::DevToolsError& error) {
            failure = error.what();
            return true;
        }
    }));
    EXPECT_EQ(failure, "Chrome tab closed: the DevTools connection to the tab ended");
    // The very next command succeeds without a new controller: it has connected to the remaining
    // tab, whose address is checked below.
    EXPECT_EQ(c().execute_javascript("6 * 7"), "42");
    EXPECT_EQ(c().get_active_tab_url(), "about:blank");
}

}  // namespace
}  // namespace vantu::browser

namespace vantu::browser {
namespace {

using testing::free_port;

// Checks that the controller starts a browser once, with exactly the expected arguments, and does
// not end it. A shim stands in for Chromium on the search path. It also adds the headless flags,
// which the controller does not pass, so the launch works without a display.
TEST(CdpLaunchTest, StartsABrowserWithItsDebuggingPortAndLeavesItRunning) {
    fakes::TempHome home("vantu-cdp-launch");
    fakes::TempDir bin("vantu-cdp-shim");
    // The shim records its arguments and runs the real browser headless with them.
    const fs::path record = bin.path() / "args";
    std::string flags;
    for (const auto& flag : common::browser_engine_flags()) flags += " " + flag;
    // The arguments are appended, so a second start would leave a second line. The exec keeps the
    // process id, so the browser stays the leader of the group that the shim was started in.
    std::ofstream(bin.path() / "chromium") << "#!/bin/sh\necho \"$@\" >> '" << record.string()
                                           << "'\nexec /usr/lib/chromium/chromium --headless" << flags << " \"$@\"\n";
    fs::permissions(bin.path() / "chromium", fs::perms::owner_all);
    std::optional<fakes::ScopedEnv> path(std::in_place, "PATH", bin.path().string());

    const int port = free_port();
    CDPController c(port);
    const fs::path profile = home.vantu() / "chrome-debug-profile";
    EXPECT_EQ(c.user_data_dir(), profile.string());
    EXPECT_EQ(c.find_chrome_path(), (bin.path() / "chromium").string());
    EXPECT_TRUE(c.launch_chrome_with_debugging());
    EXPECT_TRUE(c.launch_chrome_with_debugging()) << "already answering: nothing more is started";
    path.reset();
    // A single line proves that the second launch call found the port answering and started
    // nothing.
    EXPECT_EQ(testing::read_text(record),
              "--remote-debugging-port=" + std::to_string(port) + " --user-data-dir=" + profile.string() + "\n");
    EXPECT_TRUE(fs::is_directory(profile));
    EXPECT_TRUE(c.is_chrome_running());

    // Left running by the controller; the test ends it.
    for (const fakes::ProcessEntry& process : fakes::running_processes()) {
        // Only the main process is wanted: its pid is the group id, so the negative pid reaches
        // the helpers as well. A helper's own pid names no group.
        if (process.cmdline_holds("--user-data-dir=" + profile.string()) && !process.cmdline_holds("--type=")) {
            ::kill(-process.pid, SIGKILL);
        }
    }
    // The port can go on answering for a moment after the kill, hence the polling.
    EXPECT_TRUE(eventually([&] { return !c.is_chrome_running(); }));
}

}  // namespace
}  // namespace vantu::browser
