/*
 * Tests the controller that drives a page over the DevTools protocol, against a fake DevTools
 * server. A test sets a script that turns each command into raw reply texts, sends commands
 * through the controller, then checks the answers together with what the server saw, such as
 * commands, connections and target-list requests. The first group covers the connection: ids,
 * error replies, reconnecting and which targets may be followed. The second covers what is built
 * on it: rendering values, waiting for elements and finding a browser to start. Pauses go through
 * a replaceable hook, so waits can be counted instead of slept.
 */
#include "browser/cdp_controller.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/chrome_page_scripts.hpp"
#include "common/devtools_client.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "fakes/fake_devtools.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

using fakes::FakeDevTools;

using testing::error_of;

// A controller on the fake's port.
struct FakeChrome {
    FakeDevTools devtools;
    std::vector<double> pauses;
    // Records the seconds asked for and returns at once. The lambda captures `this`, so a
    // FakeChrome has to stay where it was built.
    CdpWaits waits{[this](double s) { pauses.push_back(s); }};
    // Declared last because it needs the fake's port and the address of `waits`. It is also
    // destroyed first, while both still exist. As it holds a pointer, a test can change `waits`
    // after construction.
    CDPController controller{devtools.port(), &waits};
};

TEST(CdpConnectionTest, IdsCountUpAcrossConnectionsAndEmptyParamsAreLeftOut) {
    FakeChrome chrome;
    chrome.devtools.set_script([](const Json& command) {
        // An event and a reply to another id come first: both are dropped.
        return std::vector<std::string>{R"({"method": "Page.loadEventFired", "params": {}})",
                                        FakeDevTools::reply({{"id", 999}}, {{"wrong", true}}),
                                        FakeDevTools::reply(command, {{"echo", command["id"]}})};
    });
    // The echoed id shows that the controller read past the event and the reply to id 999 and took
    // the one that matches its own id 1.
    EXPECT_EQ(chrome.controller.send("A.first"), Json({{"echo", 1}}));
    EXPECT_EQ(chrome.controller.send("A.second", Json::object()), Json({{"echo", 2}}));
    EXPECT_EQ(chrome.controller.send("A.third", {{"x", 1}}), Json({{"echo", 3}}));
    EXPECT_EQ(chrome.devtools.target_list_requests(), 1) << "a held connection fetches no list";
    // The second close finds nothing open and must do no harm.
    chrome.controller.close();
    chrome.controller.close();
    // The id goes on to 4 although this is a new connection, so the counter belongs to the
    // controller and closing does not reset it.
    EXPECT_EQ(chrome.controller.send("A.fourth"), Json({{"echo", 4}}));
    EXPECT_EQ(chrome.devtools.websocket_connections(), 2);

    const auto commands = chrome.devtools.commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].dump(), R"({"id":1,"method":"A.first"})");
    EXPECT_EQ(commands[1].dump(), R"({"id":2,"method":"A.second"})");
    EXPECT_EQ(commands[2].dump(), R"({"id":3,"method":"A.third","params":{"x":1}})");
    // Chrome can refuse a DevTools WebSocket handshake whose Origin it was not told to allow, so
    // the client sends none.
    EXPECT_FALSE(chrome.devtools.saw_origin_header());
}

TEST(CdpConnectionTest, ErrorRepliesAndOddRepliesAreReportedAsThePartSays) {
    FakeChrome chrome;
    // The replies are written by hand because they need shapes other than a normal result: an
    // error with or without a message, no result, text that is not JSON, and no reply.
    chrome.devtools.set_script([](const Json& command) -> std::vector<std::string> {
        const std::string method = command["method"];
        const std::string id = command["id"].dump();
        if (method == "E.message")
            return {R"({"id": )" + id + R"(, "error": {"code": -32000, "message": "No target"}})"};
        if (method == "E.bare") return {R"({"id": )" + id + R"(, "error": {"code": -32601}})"};
        if (method == "E.noresult") return {R"({"id": )" + id + "}"};
        if (method == "E.garbage") return {"this is not json"};
        if (method == "E.silent") return {};
        return {FakeDevTools::reply(command, Json::object())};
    });
    CDPController& c = chrome.controller;
    EXPECT_EQ(error_of([&] { c.send("E.message"); }), "CDP error: No target");
    // Without a message the whole error object becomes the text, with a space after the colon,
    // which a plain nlohmann `dump()` would not write.
    EXPECT_EQ(error_of([&] { c.send("E.bare"); }), "CDP error: {\"code\": -32601}");
    EXPECT_EQ(c.send("E.noresult"), Json::object());
    EXPECT_EQ(chrome.devtools.websocket_connections(), 1) << "error replies keep the connection";

    EXPECT_THROW(c.send("E.garbage"), common::DevToolsError);
    // Keeps the silent case short: the script returns no reply, so the read can end only by its
    // timeout.
    chrome.waits.read_timeout = 0.3;
    EXPECT_THROW(c.send("E.silent"), common::DevToolsTimeout);
    // Each failed command dropped its connection; the next one connects again.
    EXPECT_EQ(c.send("E.fine"), Json::object());
    // The first three commands share connection one. The garbage reply ends it, the silent command
    // opens the second and loses it to the timeout, and the last command opens the third.
    EXPECT_EQ(chrome.devtools.websocket_connections(), 3);
}

TEST(CdpConnectionTest, ALostTabFailsOneCommandAndTheNextConnectsAgain) {
    FakeChrome chrome;
    EXPECT_EQ(chrome.controller.send("A.one"), Json::object());
    chrome.devtools.drop_connections();
    // The client may not notice the drop at once, so a send that still succeeds counts as "not
    // yet" and another is tried. The attempts end with the first one that fails.
    EXPECT_TRUE(testing::eventually([&] {
        try {
            chrome.controller.send("A.two");
            return false;
        } catch (const common::DevToolsError&) {
            return true;
        }
    }));
    // The failed command was not repeated by the controller. It is this new command that opens the
    // second connection.
    EXPECT_EQ(chrome.controller.send("A.three"), Json::object());
    EXPECT_EQ(chrome.devtools.websocket_connections(), 2);
}

TEST(CdpConnectionTest, TargetsAreFollowedOnlyToThisMachineAndOnlyPagesCount) {
    FakeChrome chrome;
    CDPController& c = chrome.controller;
    const auto with_targets = [&](const Json& targets) { chrome.devtools.set_targets_body(targets.dump()); };

    // The address is a usable one, so it is the type alone that rules this target out.
    with_targets(Json::array({{{"type", "service_worker"}, {"webSocketDebuggerUrl", chrome.devtools.page_url()}}}));
    EXPECT_TRUE(c.get_tabs().empty());
    EXPECT_EQ(error_of([&] { c.send("A.x"); }), kCannotConnectToTab);
    EXPECT_EQ(c.next_id(), 1) << "a command that could not connect took no id";

    // Here the type is right and the host is not this machine, so the address alone causes the
    // refusal.
    with_targets(Json::array({{{"type", "page"}, {"webSocketDebuggerUrl", "ws://192.0.2.1:9222/devtools/page/X"}}}));
    EXPECT_FALSE(c.connect_to_tab());
    // A page entry without a socket address is refused with false instead of an exception.
    with_targets(Json::array({{{"type", "page"}}}));
    EXPECT_FALSE(c.connect_to_tab());

    with_targets(Json::array({{{"type", "page"}, {"webSocketDebuggerUrl", chrome.devtools.page_url()}}}));
    EXPECT_TRUE(c.connect_to_tab());
    // The list holds one page, so index 2 is past its end.
    EXPECT_FALSE(c.connect_to_tab(2));
    EXPECT_TRUE(c.connected()) << "a bad index leaves the connection";

    chrome.devtools.set_targets_body("not json");
    EXPECT_TRUE(c.get_tabs().empty());
}

TEST(CdpConnectionTest, LoopbackAddressesOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ws://localhost:9222/devtools/page/A", true},
        {"ws://127.0.0.1:9222/x", true},
        {"ws://127.200.3.4:1/x", true},
        {"ws://[::1]:9222/x", true},
        {"ws://10.0.0.1:9222/x", false},
        {"ws://example.com:9222/x", false},
        {"ws://127.0.0.1.evil.com:9222/x", false},
        {"ws://128.0.0.1:9222/x", false},
        {"http://127.0.0.1:9222/x", false},
        {"ws://127.0.0.256:1/x", false},
    };
    for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_websocket_url(url), loopback) << url;
}

TEST(CdpConnectionTest, NothingListeningMeansNoChromeAndNeutralAnswers) {
    // With no server to reach, the queries answer false or empty, while running a script reports
    // that it cannot connect. Callers therefore can't tell an empty title from a missing browser.
    CDPController c(testing::refused_port());
    EXPECT_FALSE(c.is_chrome_running());
    EXPECT_TRUE(c.get_tabs().empty());
    EXPECT_EQ(error_of([&] { c.execute_javascript("1"); }), kCannotConnectToTab);
    EXPECT_EQ(c.get_active_tab_url(), "");
    EXPECT_EQ(c.get_active_tab_title(), "");
    EXPECT_FALSE(c.navigate_to("http://127.0.0.1/"));
    EXPECT_FALSE(c.wait_for_element("#x", 0));
}

TEST(CdpPageTest, ValuesAreRenderedAndScriptErrorsReported) {
    struct Case {
        std::string reply_result;  // the evaluation reply's `result` record
        std::string text;          // execute_javascript's answer, or its error
    };
    // Values are written the way Python prints them: True, None, and single quotes inside
    // containers, while a top-level string stays bare. Null, undefined and values JSON can't hold
    // become empty text. For an exception the description wins over the thrown value, and with
    // neither the space after the text remains. An empty exceptionDetails counts as no exception.
    const std::vector<Case> cases = {
        {R"({"result": {"type": "number", "value": 2}})", "2"},
        {R"({"result": {"type": "number", "value": 2.5}})", "2.5"},
        {R"({"result": {"type": "number", "value": -7}})", "-7"},
        {R"({"result": {"type": "string", "value": "abc"}})", "abc"},
        {R"({"result": {"type": "boolean", "value": true}})", "True"},
        {R"({"result": {"type": "boolean", "value": false}})", "False"},
        {R"({"result": {"type": "undefined"}})", ""},
        {R"({"result": {"type": "object", "subtype": "null", "value": null}})", ""},
        {R"({"result": {"type": "number", "unserializableValue": "NaN"}})", ""},
        {R"({"result": {"type": "object", "value": [1, 2]}})", "[1, 2]"},
        {R"({"result": {"type": "object", "value": {"a": true, "b": [null, "x"]}}})", "{'a': True, 'b': [None, 'x']}"},
        {R"({"result": {}, "exceptionDetails": {"text": "Uncaught", "exception": {"description": "Error: boom\n    at x", "value": 1}}})",
         "JS error: Uncaught Error: boom\n    at x"},
        {R"({"result": {}, "exceptionDetails": {"text": "Uncaught", "exception": {"value": "thrown text"}}})",
         "JS error: Uncaught thrown text"},
        {R"({"result": {}, "exceptionDetails": {"text": "Uncaught"}})", "JS error: Uncaught "},
        {R"({"result": {"type": "number", "value": 1}, "exceptionDetails": {}})", "1"},
    };
    FakeChrome chrome;
    std::string next;
    // `next` is captured by reference and read at reply time, so one script serves each case in
    // the loop.
    chrome.devtools.set_script(
        [&](const Json& command) { return std::vector<std::string>{FakeDevTools::reply(command, Json::parse(next))}; });
    for (const auto& c : cases) {
        next = c.reply_result;
        // A normal answer is thrown as an exception too, so answers and script errors both arrive
        // through error_of and one comparison covers them.
        EXPECT_EQ(error_of([&] { throw std::runtime_error(chrome.controller.execute_javascript("x")); }), c.text)
            << c.reply_result;
    }
    const auto last = chrome.devtools.commands().back();
    // returnByValue makes DevTools send the value itself instead of a handle to an object in the
    // page.
    EXPECT_EQ(last["params"].dump(), R"({"expression":"x","returnByValue":true})");
}

TEST(CdpPageTest, WaitingTestsOncePerSecondUpToTheTimeout) {
    FakeChrome chrome;
    int tests = 0;
    int present_from = 3;
    chrome.devtools.set_script([&](const Json& command) {
        ++tests;
        const bool present = tests >= present_from;
        return std::vector<std::string>{
            FakeDevTools::reply(command, {{"result", {{"type", "boolean"}, {"value", present}}}})};
    });
    EXPECT_TRUE(chrome.controller.wait_for_element("#late", 3));
    EXPECT_EQ(tests, 3);
    // Tests one and two fail and are each followed by a pause. The third succeeds, so no pause
    // follows it.
    EXPECT_EQ(chrome.pauses, std::vector<double>({1.0, 1.0}));

    tests = 0;
    chrome.pauses.clear();
    // More tests than the timeout allows. With timeout 2 the order is test, pause, test, pause,
    // then false: the last pause is not followed by another test.
    present_from = 100;
    EXPECT_FALSE(chrome.controller.wait_for_element("#never", 2));
    EXPECT_EQ(tests, 2);
    EXPECT_EQ(chrome.pauses, std::vector<double>({1.0, 1.0}));
    EXPECT_EQ(chrome.devtools.commands().back()["params"]["expression"], "document.querySelector(\"#never\") !== null");
}

TEST(CdpPageTest, TheUsersInterruptEndsAWaitDuringItsPause) {
    FakeChrome chrome;
    chrome.devtools.set_script([](const Json& command) {
        return std::vector<std::string>{
            FakeDevTools::reply(command, {{"result", {{"type", "boolean"}, {"value", false}}}})};
    });
    // Asks for the interrupt from inside the pause, so the sleep that follows finds it pending and
    // ends the wait.
    chrome.waits.pause = [](double seconds) {
        common::request_interrupt();
        common::interruptible_sleep(seconds);
    };
    EXPECT_THROW(chrome.controller.wait_for_element("#never", 30), common::UserInterrupt);
    // One command means the interrupt left the wait before a second test was sent.
    EXPECT_EQ(chrome.devtools.commands().size(), 1u);
}

TEST(CdpPageTest, FindsABrowserToStartByTheSystemsTable) {
    fakes::TempDir bin;
    // PATH holds nothing but the temporary folder, so a browser installed on the test machine
    // can't be the one found there.
    fakes::ScopedEnv path{"PATH", bin.path().string()};
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions change. The execute bit set next makes it a program that can be started from
    // PATH.
    std::ofstream(bin.path() / "chromium") << "#!/bin/sh\n";
    std::filesystem::permissions(bin.path() / "chromium", std::filesystem::perms::owner_all);
    CDPController c;
    common::set_system_name_for_test("Linux");
    EXPECT_EQ(c.find_chrome_path(), (bin.path() / "chromium").string());
    common::set_system_name_for_test("Darwin");
    EXPECT_EQ(c.find_chrome_path(), std::nullopt) << "macOS looks only at its fixed path";
    // Clears the override, which would otherwise carry over to later tests in the same process.
    common::set_system_name_for_test(std::nullopt);
}

}  // namespace
}  // namespace vantu::browser
