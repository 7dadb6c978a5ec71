// vantu end to end with the user's Chrome: these tests need port 9222 (busy with
// our own Chromium, or free), so ctest runs them under one resource lock.
#include <chrono>
#include <filesystem>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/browser_engine.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

using namespace std::chrono_literals;

// What listens on 9222 when it is not ours; empty when nothing does.
std::string port_9222_holder() {
    // The probe is a plain TCP connect to the loopback address: when it fails, nothing listens
    // there and the answer is empty. Any listener that accepts counts as busy, whatever program it
    // belongs to.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9222);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool busy = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!busy) return "";
    common::ProcessOptions lsof;
    // With -n and -P lsof looks up no host or port names, and -sTCP:LISTEN leaves out sockets that
    // are merely connected to the port, so the listing names the holder alone.
    lsof.argv = {"lsof", "-nP", "-iTCP:9222", "-sTCP:LISTEN"};
    const std::string listing = common::run_process(lsof).out;
    // The port is known to be busy here, so an empty listing must still give some text: callers
    // take an empty string to mean the port is free.
    return listing.empty() ? "an unknown program" : listing;
}

// The program under test talks to `server` and uses `home` while it runs, so the caller keeps both
// alive until the harness is done.
std::unique_ptr<fakes::PtyHarness> start_vantu(const fakes::TempHome& home, const fakes::FakeModelServer& server,
                                               const std::string& task) {
    fakes::PtyOptions options;
    // The whole task is one argument: "look at my tab" is passed as "--look at my tab", blanks
    // included.
    options.argv = {fakes::vantu_binary(), "--" + task};
    options.home = home.path().string();
    options.env = {{"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}};
    // The answers and progress lines the tests wait for fit within one row of 140 columns, so
    // wrapping does not split them.
    options.rows = 50;
    options.cols = 140;
    return std::make_unique<fakes::PtyHarness>(options);
}

// A failed ASSERT leaves only this helper, not the test that called it, so the caller's later
// checks still run.
void finish(fakes::PtyHarness& vantu, const std::string& answer) {
    ASSERT_TRUE(vantu.wait_for_text(answer, 90s)) << vantu.screen_text();
    // The bottom line must be exactly the prompt before anything is typed. When the screen has no
    // newline, rfind gives npos and adding 1 wraps to 0, so the whole text is compared.
    ASSERT_TRUE(vantu.wait_for_screen(
        [](const std::string& screen) { return screen.substr(screen.rfind('\n') + 1) == "  You ›"; }, 30s))
        << vantu.screen_text();
    // The Enter key sends a carriage return on a terminal, hence \r and not \n.
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(30s), 0) << vantu.screen_text();
}

// Requests count from 0. The result of a tool call travels in the request after the reply that
// asked for it, so the call in the first reply is looked up in request 1. Without a matching
// message the result is a null Json, which fails the comparisons below.
Json tool_output(const fakes::FakeModelServer& server, std::size_t request, const std::string& call) {
    const Json body = server.request(request).json();
    for (const Json& message : body["messages"]) {
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call) {
            // The content is a string that itself holds JSON, so it is parsed a second time.
            return Json::parse(message["content"].get<std::string>());
        }
    }
    return Json();
}

TEST(ChromeEndToEnd, ChromeToolsDriveTheBrowserOnPort9222) {
    const std::string holder = port_9222_holder();
    // With another listener on the port the tools would drive that program and not the Chromium
    // started below.
    if (!holder.empty()) GTEST_SKIP() << "port 9222 is held by: " << holder;
    testing::TestSite site;
    // Declared before the browser process, so the profile folder is destroyed after the process
    // object that uses it.
    fakes::TempDir profile("vantu-9222-profile");
    common::ProcessOptions options;
    options.argv = {*common::find_browser_engine(), "--headless", "--remote-debugging-port=9222",
                    "--user-data-dir=" + profile.path().string()};
    for (const auto& flag : common::browser_engine_flags()) options.argv.push_back(flag);
    options.argv.push_back("about:blank");
    options.discard_output = true;
    common::ChildProcess chromium(options);
    // The process exists before its debugging port answers. Starting the program under test sooner
    // could make it find no Chrome.
    ASSERT_TRUE(testing::eventually([] {
        common::HttpRequest probe;
        probe.url = "http://127.0.0.1:9222/json/version";
        probe.timeout = 2;
        return common::http_request(probe).status == 200;
    }));

    fakes::FakeModelServer server;
    server.push_sse(fakes::openai::tool_call_reply("call_nav", "chrome_navigate", Json{{"url", site.url("/")}}));
    // Waiting for #flag comes between the navigation and the script, so the title is read from the
    // loaded form page.
    server.push_sse(
        fakes::openai::tool_call_reply("call_wait", "chrome_wait_for_element", Json{{"selector", "#flag"}}));
    server.push_sse(
        fakes::openai::tool_call_reply("call_js", "chrome_execute_js", Json{{"js_code", "document.title"}}));
    server.push_sse(fakes::openai::text_reply("The tab shows Form."));
    fakes::TempHome home("vantu-chrome-e2e");
    auto vantu = start_vantu(home, server, "look at my tab");
    finish(*vantu, "The tab shows Form.");
    chromium.terminate(2.0);

    // Three tool calls and the closing text make four requests. This is an ASSERT because requests
    // 1 to 3 are read next.
    ASSERT_EQ(server.request_count(), 4u);
    EXPECT_EQ(tool_output(server, 1, "call_nav"),
              Json({{"success", true}, {"url", site.url("/")}, {"message", "Navigated to " + site.url("/")}}));
    EXPECT_EQ(tool_output(server, 2, "call_wait")["success"], true);
    EXPECT_EQ(tool_output(server, 3, "call_js"),
              Json({{"success", true}, {"result", "Form"}, {"tab_url", site.url("/")}, {"tab_title", "Form"}}));
}

TEST(ChromeEndToEnd, WithoutChromeTheWebAgentUsesThePrivateBrowser) {
    const std::string holder = port_9222_holder();
    if (!holder.empty()) GTEST_SKIP() << "port 9222 is held by: " << holder;
    testing::TestSite site;
    fakes::FakeModelServer server;
    server.push_sse(fakes::openai::tool_call_reply("call_agent", "delegate_to_web_agent",
                                                   Json{{"task", "go to " + site.url("/")}}));
    server.push_sse(fakes::openai::text_reply("The agent went there."));
    fakes::TempHome home("vantu-web-agent-e2e");
    auto vantu = start_vantu(home, server, "open the site");
    // This line is printed after the starting line, so once it shows, a single look for the
    // earlier one is enough.
    ASSERT_TRUE(vantu->wait_for_text("[WEB AGENT] navigate completed via playwright", 90s)) << vantu->screen_text();
    EXPECT_NE(vantu->screen_text().find("[WEB AGENT] Starting task..."), std::string::npos);
    finish(*vantu, "The agent went there.");
    // The private browser's navigation record has no "result" field, unlike the one Chrome gives.
    EXPECT_EQ(tool_output(server, 1, "call_agent"),
              Json({{"success", true}, {"action", "navigate"}, {"url", site.url("/")}, {"backend", "playwright"}}));
}

}  // namespace
}  // namespace vantu::browser
