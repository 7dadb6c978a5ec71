/*
 * Checks how a task in plain words becomes one browser action, and which backend carries it out.
 * Most tests put a scripted Chrome into the process-wide controller slot and compare the returned
 * record, and in the keyword table the calls made too. The extractor tests look at the parsing
 * alone and hold the typed-text search against a regular expression. The last group drives the
 * private browser against the test site and reads the page back. The controller and the screenshot
 * hook are global, so tests that set them must also clear them.
 */
#include "browser/web_agent.hpp"

#include <filesystem>
#include <random>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "browser/chrome_controller.hpp"
#include "browser/web_agent_tool.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;

// A user's Chrome that records each call and answers as set.
class ScriptedChrome : public ChromeController {
public:
    // One line per script, click, typing or navigation, in the order made. The probe, the waits
    // and the title and address reads leave no entry, so expected lists do not mention them.
    std::vector<std::string> calls;
    bool running = true;
    // Makes the probe throw where `running` would make it answer false; the agent has to pass over
    // Chrome in both cases.
    bool probe_fails = false;
    // The common answer of click, type, wait and navigate. Scripts answer with `script_answer`
    // instead.
    bool answer = true;
    std::string script_answer = "true";

    bool is_chrome_running() override {
        if (probe_fails) throw std::runtime_error("probe failed");
        return running;
    }
    std::string get_active_tab_url() override { return ""; }
    std::string get_active_tab_title() override { return ""; }
    std::string execute_javascript(const std::string& js) override {
        // Forty characters are enough to tell the click script, which starts by querying elements,
        // from the content script, which starts with a walker.
        calls.push_back("js " + js.substr(0, 40));
        return script_answer;
    }
    std::vector<Json> get_accessibility_tree() override { return {}; }
    // The comma operator records the call first and then yields `answer`, so failed calls are
    // listed too.
    bool click_element(const std::string& s) override { return calls.push_back("click " + s), answer; }
    bool type_text(const std::string& s, const std::string& t) override {
        return calls.push_back("type " + s + " " + t), answer;
    }
    bool wait_for_element(const std::string&, long long) override { return answer; }
    bool navigate_to(const std::string& url) override { return calls.push_back("navigate " + url), answer; }
};

class WebAgentTest : public ::testing::Test {
protected:
    void SetUp() override { set_chrome_controller_for_tests(&chrome_); }
    void TearDown() override {
        // The slot holds a plain pointer to a member of this fixture, so it must be cleared before
        // the fixture is destroyed.
        set_chrome_controller_for_tests(nullptr);
        // A hook left behind would make desktop_available() true in a later test that expects
        // false.
        tools::set_desktop_screenshot_hook(nullptr);
    }
    ScriptedChrome chrome_;
};

TEST_F(WebAgentTest, DetectsTheBestBackendOnce) {
    struct Case {
        bool running, probe_fails, chrome, playwright, desktop;
        std::string backend;
    };
    // Chrome needs both its flag and a positive probe. The third row shows a throwing probe
    // treated like a stopped Chrome, and the fourth a running Chrome ignored because its flag is
    // off. The desktop is chosen only when neither browser can be used, and "none" is left when
    // nothing can.
    for (const Case& c : std::vector<Case>{{true, false, true, true, true, "chrome"},
                                           {false, false, true, true, true, "playwright"},
                                           {true, true, true, true, false, "playwright"},
                                           {true, false, false, true, false, "playwright"},
                                           {false, false, true, false, true, "desktop"},
                                           {false, false, false, false, false, "none"}}) {
        // The answers are set before the agent is built, because the backend is chosen in its
        // constructor.
        chrome_.running = c.running;
        chrome_.probe_fails = c.probe_fails;
        EXPECT_EQ(WebAgent(AvailableBackends{c.chrome, c.playwright, c.desktop}).backend, c.backend) << c.backend;
    }
    // Both calls must return the same object, so the process-wide agent is built once and keeps
    // its backend.
    EXPECT_EQ(&get_web_agent(), &get_web_agent());
    // Availability follows the hook: without one there is no desktop screenshot, and setting one
    // is enough to change the answer.
    EXPECT_FALSE(desktop_available());
    tools::set_desktop_screenshot_hook([] { return std::string("/tmp/x.png"); });
    EXPECT_TRUE(desktop_available());
}

TEST_F(WebAgentTest, DispatchesByKeywordToOneActionOnChrome) {
    struct Case {
        std::string task;
        Json context;
        Json record;
        // Calls are compared exactly, so an empty list also proves that a failed task did not
        // touch the browser.
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"Go to Example.com/Docs please",
         Json::object(),
         {{"success", true},
          {"action", "navigate"},
          {"url", "https://Example.com/Docs"},
          {"backend", "chrome"},
          {"result", true}},
         {"navigate https://Example.com/Docs"}},
        {"open x.org/Path",
         Json::object(),
         {{"success", true},
          {"action", "navigate"},
          {"url", "https://x.org/Path"},
          {"backend", "chrome"},
          {"result", true}},
         {"navigate https://x.org/Path"}},
        {"open HTTP://x.org",
         Json::object(),
         {{"success", false},
          {"error", "Could not interpret task: open HTTP://x.org"},
          {"suggestion", "Try being more specific: 'navigate to URL', 'click BUTTON', 'type TEXT'"}},
         {}},
        {"visit http://a.b/c, then",
         {{"url", "http://ctx/"}},
         {{"success", true}, {"action", "navigate"}, {"url", "http://ctx/"}, {"backend", "chrome"}, {"result", true}},
         {"navigate http://ctx/"}},
        {"CLICK the Save button",
         Json::object(),
         {{"success", true}, {"action", "click"}, {"backend", "chrome"}, {"result", "clicked: Save"}},
         {"js (function() { const els = document.query"}},
        {"go to the page and click #x",
         {{"selector", "#sel"}},
         {{"success", true}, {"action", "click"}, {"backend", "chrome"}, {"result", true}},
         {"click #sel"}},
        {"press enter",
         {{"selector", "#b"}, {"text", "ignored"}},
         {{"success", true}, {"action", "click"}, {"backend", "chrome"}, {"result", true}},
         {"click #b"}},
        {"click", Json::object(), {{"success", false}, {"error", "No selector or text provided"}}, {}},
        {"type 'it''s' into the box",
         {{"selector", "#q"}},
         {{"success", true}, {"action", "type"}, {"text", "it"}, {"backend", "chrome"}, {"result", true}},
         {"type #q it"}},
        {"fill the form", Json::object(), {{"success", false}, {"error", "No text provided"}}, {}},
        {"describe the widget",
         Json::object(),
         {{"success", true}, {"action", "get_content"}, {"backend", "chrome"}, {"content", "clicked: Save"}},
         {"js (function() {\n  const walker = document."}},
        {"take a screenshot", Json::object(), {{"success", false}, {"error", "Screenshot not available"}}, {}},
        {"hello",
         Json::object(),
         {{"success", false},
          {"error", "Could not interpret task: hello"},
          {"suggestion", "Try being more specific: 'navigate to URL', 'click BUTTON', 'type TEXT'"}},
         {}},
        {"load the page",
         {{"url", "http://ctx/"}},
         {{"success", false},
          {"error", "Could not interpret task: load the page"},
          {"suggestion", "Try being more specific: 'navigate to URL', 'click BUTTON', 'type TEXT'"}},
         {}},
        {"",
         Json::object(),
         {{"success", false},
          {"error", "Could not interpret task: "},
          {"suggestion", "Try being more specific: 'navigate to URL', 'click BUTTON', 'type TEXT'"}},
         {}},
    };
    // Both browsers are offered, and the scripted one answers as running, so Chrome must win. The
    // records below all depend on that.
    WebAgent agent(AvailableBackends{true, true, false});
    ASSERT_EQ(agent.backend, "chrome");
    // All rows share this script answer, which is why the "describe" row returns it as the page
    // content.
    chrome_.script_answer = "clicked: Save";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        // The same controller serves all rows, so calls from the previous row must go first.
        chrome_.calls.clear();
        EXPECT_EQ(agent.execute_task(c.task, c.context), c.record);
        EXPECT_EQ(chrome_.calls, c.calls);
    }
}

TEST_F(WebAgentTest, SuccessFollowsWhatChromeAnswered) {
    WebAgent agent(AvailableBackends{true, false, false});
    // A refused action is reported twice: the raw answer stays in "result", and "error" names the
    // kind of action that failed.
    chrome_.answer = false;
    EXPECT_EQ(agent.execute_task("go to http://x/"), Json({{"success", false},
                                                           {"action", "navigate"},
                                                           {"url", "http://x/"},
                                                           {"backend", "chrome"},
                                                           {"result", false},
                                                           {"error", "Navigation failed"}}));
    EXPECT_EQ(agent.execute_task("click", {{"selector", "#gone"}}), Json({{"success", false},
                                                                          {"action", "click"},
                                                                          {"backend", "chrome"},
                                                                          {"result", false},
                                                                          {"error", "Click failed"}}));
    EXPECT_EQ(agent.execute_task("type \"x\"", {{"selector", "#gone"}})["error"], "Typing failed");
    // An element whose own text says "not found" is no click.
    chrome_.script_answer = "not found";
    // Without a selector the click runs as a script, so the script's text decides and not
    // `answer`, which is still false here. "not found" means failure and "clicked: Save" success.
    EXPECT_EQ(agent.execute_task("click Save")["success"], false);
    chrome_.script_answer = "clicked: Save";
    EXPECT_EQ(agent.execute_task("click Save")["success"], true);
    // A failure inside an action names the backend.
    chrome_.probe_fails = true;
    // Throws where the other cases return false. The exception must end up as a record with its
    // text and the backend, without the action or url fields.
    class Failing : public ScriptedChrome {
        bool navigate_to(const std::string&) override { throw std::runtime_error("CDP error: gone"); }
    } failing;
    // The agent was built earlier, so this works only because it asks for the current controller
    // when it acts.
    set_chrome_controller_for_tests(&failing);
    EXPECT_EQ(agent.execute_task("open http://x/"),
              Json({{"success", false}, {"error", "CDP error: gone"}, {"backend", "chrome"}}));
}

TEST_F(WebAgentTest, WithoutABrowserOnlyFixedFailures) {
    // A desktop without a browser can take screenshots but not drive pages, so both passes expect
    // the same failures.
    for (bool desktop : {false, true}) {
        WebAgent agent(AvailableBackends{false, false, desktop});
        // Only navigation adds a suggestion; clicking, typing and reading return the bare error.
        EXPECT_EQ(agent.execute_task("go to http://x/"),
                  Json({{"success", false},
                        {"error", "No browser backend available"},
                        {"suggestion", "Enable Chrome with: View → Developer → Allow JavaScript from Apple Events"}}));
        for (const char* task : {"click Save", "type 'a'", "read it"}) {
            EXPECT_EQ(agent.execute_task(task), Json({{"success", false}, {"error", "No browser backend available"}}))
                << task;
        }
        // This fails even in the pass with the desktop flag on, because no hook is set yet.
        EXPECT_EQ(agent.execute_task("take a screenshot"),
                  Json({{"success", false}, {"error", "Screenshot not available"}}));
    }
    tools::set_desktop_screenshot_hook([] { return std::string("/home/u/.vantu/screenshots/s.png"); });
    WebAgent on_chrome(AvailableBackends{true, false, true});
    // The screenshot goes to the desktop although the agent's backend is Chrome, so the record
    // names "desktop" and passes on the hook's path unchanged.
    EXPECT_EQ(on_chrome.execute_task("take a screenshot"), Json({{"success", true},
                                                                 {"action", "screenshot"},
                                                                 {"backend", "desktop"},
                                                                 {"path", "/home/u/.vantu/screenshots/s.png"}}));
}

TEST(WebAgentExtractors, FollowTheirPatterns) {
    using E = std::optional<std::string>;
    // An address with a scheme runs to the next blank, so its comma stays, and a bare name stops
    // after its second part: "docs.example.com/path" gives "docs.example". "on" is skipped only
    // when something follows it, so "click on" has the target "on". The click word may sit inside
    // "double-click" but must end before a blank, which rules out "clicks". Quotes need not match:
    // in "it's" within double quotes the apostrophe closes the text, leaving "it".
    const std::vector<std::tuple<std::string, E, E, E>> cases = {
        // task, url, target, text
        {"go to https://a.com/x, now", "https://a.com/x,", std::nullopt, std::nullopt},
        {"go to HTTPS://A.com", std::nullopt, std::nullopt, std::nullopt},
        {"visit docs.example.com/path", "docs.example", std::nullopt, std::nullopt},
        {"open 10.0.0.1", std::nullopt, std::nullopt, std::nullopt},
        {"click", std::nullopt, std::nullopt, std::nullopt},
        {"click on", std::nullopt, "on", std::nullopt},
        {"Click on 'Sign in' now", std::nullopt, "Sign in", "Sign in"},
        {"double-click the big red button", std::nullopt, "the big red button", std::nullopt},
        {"clicks here", std::nullopt, std::nullopt, std::nullopt},
        {"type \"it's\" in box", std::nullopt, std::nullopt, "it"},
        {"type hello world into the field", std::nullopt, std::nullopt, "hello world"},
        {"enter my name in", std::nullopt, std::nullopt, "my name"},
        {"type abc", std::nullopt, std::nullopt, "abc"},
        {"fill the form", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& [task, url, target, text] : cases) {
        SCOPED_TRACE(task);
        // The extractors are static, so these rows need neither an agent nor a controller.
        EXPECT_EQ(WebAgent::extract_url(task), url);
        EXPECT_EQ(WebAgent::extract_target(task), target);
        EXPECT_EQ(WebAgent::extract_text(task), text);
    }
}

// What extract_text's patterns find, matched by the engine: the reference the
// hand-made search for the typed text must agree with.
std::optional<std::string> text_by_pattern(const std::string& task) {
    // Compiled once and kept, since the random test below calls this function 100,000 times.
    static const common::Regex quoted = *common::Regex::compile(R"(["']([^"']+)["'])");
    // The lazy group ends at the first blanks followed by "in", which need not be a whole word:
    // "type x into it" gives "x". The dot does not cross a newline, so typed text stays on one
    // line.
    static const common::Regex typed = *common::Regex::compile(R"((?:type|enter|input)\s+(.+?)(?:\s+in|\s+into|$))",
                                                               common::Regex::Options{.case_insensitive = true});
    // The order matters: quoted text wins even when a typing word is present too.
    for (const common::Regex* pattern : {&quoted, &typed}) {
        const auto groups = pattern->find_groups(task);
        if (!groups || !(*groups)[1]) continue;
        const std::string text = task.substr((*groups)[1]->start, (*groups)[1]->end - (*groups)[1]->start);
        // Quoted text keeps its own blanks, so ' and more' still begins with one. Typed text loses
        // the blanks at both ends.
        return pattern == &quoted ? text : common::strip(text);
    }
    return std::nullopt;
}

TEST(WebAgentExtractors, TypedTextIsWhatThePatternFinds) {
    // The pieces are picked to run into each other: typing words, the stop words in several cases,
    // the single letters "i" and "n" that can join into "in", and blanks that take one, two or
    // three bytes in UTF-8.
    const std::vector<std::string> units = {"type", "TyPe",   "enter", "input", "in",     "IN",     "into",
                                            " ",    " ",      "  ",    "\t",    "\n",     "\u00a0", "\u3000",
                                            "x",    "\u00e9", "i",     "n",     "\u0085", "'"};
    // The fixed seed draws the same tasks on every run, so a failure can be repeated.
    std::mt19937 random(56);
    for (int round = 0; round < 100000; ++round) {
        std::string task;
        const int length = static_cast<int>(random() % 10);
        // The quote is the last piece and is drawn only in every fourth round. Elsewhere the
        // choice is among the first 19 of 20 pieces, so most tasks exercise the typed search and
        // not the quoted one. A length of 0 also covers the empty task.
        for (int i = 0; i < length; ++i) task += units[random() % (round % 4 == 0 ? units.size() : units.size() - 1)];
        // The task is printed as JSON, which shows tabs and newlines as escapes in a failure
        // message.
        ASSERT_EQ(WebAgent::extract_text(task), text_by_pattern(task)) << common::dumps(Json(task));
    }
    // Long runs of blanks are read once, not once for each of their characters.
    const std::string blanks = std::string(150000, ' ') + "\t\u00a0" + std::string(150000, ' ');
    // No stop word follows the blanks, and the text cannot cross the newline to reach the end, so
    // nothing is found.
    EXPECT_EQ(WebAgent::extract_text("type x" + blanks + "\nfoo"), std::nullopt);
    EXPECT_EQ(WebAgent::extract_text("type x" + blanks + "into it"), "x");
    EXPECT_EQ(WebAgent::extract_text("type" + blanks + "input"), "input");
    // The text cannot run past "in" because of the newline, so the match falls back to a single
    // blank before the stop word, and stripping leaves an empty string. That is a match with no
    // text, not a missing one.
    EXPECT_EQ(WebAgent::extract_text("type" + blanks + "in\nx"), "");
    EXPECT_EQ(WebAgent::extract_text("type \xff"), std::nullopt) << "not text";
}

// The private browser as the backend, against the test site.
class WebAgentOnThePrivateBrowser : public ::testing::Test {
protected:
    // Runs once before the group's first test, so the display variables and the temporary home are
    // in place before the browser is first used. The tests share one browser and one site.
    static void SetUpTestSuite() {
        display_ = new fakes::ScopedEnv("DISPLAY", std::nullopt);
        wayland_display_ = new fakes::ScopedEnv("WAYLAND_DISPLAY", std::nullopt);
        home_ = new fakes::TempHome("vantu-web-agent");
        site_ = new testing::TestSite();
    }
    static void TearDownTestSuite() {
        // The browser stops first, while its home folder and the site still exist. The rest goes
        // in the reverse order of its creation.
        get_browser_manager().stop();
        delete site_;
        delete home_;
        delete wayland_display_;
        delete display_;
    }
    static inline fakes::ScopedEnv* display_ = nullptr;
    static inline fakes::ScopedEnv* wayland_display_ = nullptr;
    static inline fakes::TempHome* home_ = nullptr;
    static inline testing::TestSite* site_ = nullptr;
};

TEST_F(WebAgentOnThePrivateBrowser, NavigatesClicksTypesReadsAndCaptures) {
    // Only the private browser is offered, so a Chrome running on the machine cannot be chosen.
    WebAgent agent(AvailableBackends{false, true, false});
    ASSERT_EQ(agent.backend, "playwright");
    EXPECT_EQ(agent.execute_task("go to " + site_->url("/")),
              Json({{"success", true}, {"action", "navigate"}, {"url", site_->url("/")}, {"backend", "playwright"}}));
    EXPECT_EQ(agent.execute_task("click 'Flag me'"),
              Json({{"success", true}, {"action", "click"}, {"backend", "playwright"}}));
    // Reading the title back proves that the click reached the visible button, and with the main
    // mouse button.
    EXPECT_EQ(get_browser_manager().evaluate("document.title")["result"], "clicked 0");
    EXPECT_EQ(agent.execute_task("type 'typed here'", {{"selector", "#notes"}}),
              Json({{"success", true}, {"action", "type"}, {"backend", "playwright"}}));
    EXPECT_EQ(get_browser_manager().evaluate("document.querySelector('#notes').value")["result"], "typed here");
    // Without a selector the text goes to the focused element.
    EXPECT_EQ(agent.execute_task("type ' and more'")["success"], true);
    EXPECT_EQ(get_browser_manager().evaluate("document.querySelector('#notes').value")["result"],
              "typed here and more");

    const Json content = agent.execute_task("read the page");
    EXPECT_EQ(content["action"], "get_content");
    // The content is the page as the browser writes it out, not the bytes served: the newline
    // after the doctype is gone. Searching backward from position 0 can match only at the very
    // start.
    EXPECT_EQ(content["content"].get<std::string>().rfind("<!DOCTYPE html><html><head><title>", 0), 0u);

    const Json shot = agent.execute_task("take a screenshot");
    const fs::path path = home_->vantu() / "screenshots" / "web_agent_screenshot.png";
    EXPECT_EQ(shot,
              Json({{"success", true}, {"action", "screenshot"}, {"backend", "playwright"}, {"path", path.string()}}));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The picture may show private pages, so only its owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Json refused = agent.execute_task("go to http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/");
    EXPECT_EQ(refused["success"], false);
    // The browser's own network error must reach the caller as part of the record, not as an
    // exception.
    EXPECT_NE(refused["error"].get<std::string>().find("ERR_CONNECTION_REFUSED"), std::string::npos) << refused.dump();
    // The page from before is no help here: text that matches no element must give a failed
    // record.
    EXPECT_EQ(agent.execute_task("click 'No such text'")["success"], false);
}

TEST_F(WebAgentOnThePrivateBrowser, TheToolPrintsItsProgressLines) {
    // No Chrome answers (whatever holds port 9222 meanwhile): the private browser serves.
    ScriptedChrome no_chrome;
    // This fixture does not install a controller of its own, so the test sets one here and clears
    // it itself before the local object goes.
    no_chrome.running = false;
    set_chrome_controller_for_tests(&no_chrome);
    ::testing::internal::CaptureStdout();
    const Json record = delegate_to_web_agent({{"task", "go to " + site_->url("/tall")}});
    const Json unknown = delegate_to_web_agent({{"task", "hello"}});
    const Json hostile = delegate_to_web_agent({{"task", "hi \x1b]0;t\x07"}});
    // Taking the text also ends the capture, so it has to come after the last of the three runs.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    set_chrome_controller_for_tests(nullptr);
    EXPECT_EQ(record["success"], true);
    EXPECT_EQ(unknown["error"], "Could not interpret task: hello");
    // Each run prints an empty line, the starting line and one line with its outcome. In that
    // outcome the escape and bell characters of the third task appear as ^[ and ^G, so a task
    // cannot steer the terminal.
    EXPECT_EQ(printed,
              "\n[WEB AGENT] Starting task...\n[WEB AGENT] navigate completed via playwright\n"
              "\n[WEB AGENT] Starting task...\n[WEB AGENT] Could not interpret task: hello\n"
              "\n[WEB AGENT] Starting task...\n[WEB AGENT] Could not interpret task: hi ^[]0;t^G\n");
    EXPECT_EQ(hostile["error"], "Could not interpret task: hi \x1b]0;t\x07");  // the model gets it whole
}

}  // namespace
}  // namespace vantu::browser
