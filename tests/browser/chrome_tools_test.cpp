/*
 * Tests the Chrome tools as the tool registry runs them, with a scripted controller in place of a
 * browser. The fixture installs that controller and registers the tools; a test sets its answers,
 * runs a tool by name and compares both the returned record and the exact order of controller
 * calls. Ordinary failures must come back as records with success false and an error text. The
 * user's interrupt is the exception and has to pass through.
 */
#include "browser/chrome_tools.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/chrome_controller.hpp"
#include "common/interrupt.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {
namespace {

// A controller that records its calls and answers as the test sets.
class ScriptedChrome : public ChromeController {
public:
    std::vector<std::string> calls;
    bool running = true;
    bool answer = true;
    std::string failing;  // the operation that throws, with `failure` as its text
    std::string failure;
    bool interrupt = false;

    // Each override passes through here before it answers. The name is stored first, so a call
    // that throws still shows up in `calls`.
    void call(const std::string& name) {
        calls.push_back(name);
        // Compares the whole recorded name. Operations with arguments include them in that name,
        // so `failing` would have to contain them too.
        if (name == failing) throw std::runtime_error(failure);
        // Matched by its beginning, because the recorded name goes on with the selector and the
        // timeout.
        if (interrupt && name.rfind("wait_for_element", 0) == 0) throw common::UserInterrupt{};
    }
    // The comma runs call() first and then yields the value, so an exception from call() means no
    // answer is given.
    bool is_chrome_running() override { return call("is_chrome_running"), running; }
    std::string get_active_tab_url() override { return call("get_active_tab_url"), "http://tab/"; }
    std::string get_active_tab_title() override { return call("get_active_tab_title"), "Tab"; }
    std::string execute_javascript(const std::string& js) override {
        // Looks like an error on purpose: a result that was returned, not thrown, must be reported
        // as a success whatever its text says.
        return call("execute_javascript " + js), "JS error? fine";
    }
    std::vector<Json> get_accessibility_tree() override {
        call("get_accessibility_tree");
        // For this operation a false `answer` means an empty tree, which the tool still reports as
        // a success with count 0.
        return answer ? std::vector<Json>{{{"index", 0}, {"tag", "A"}}} : std::vector<Json>{};
    }
    bool click_element(const std::string& s) override { return call("click_element " + s), answer; }
    bool type_text(const std::string& s, const std::string& t) override {
        return call("type_text " + s + " " + t), answer;
    }
    bool wait_for_element(const std::string& s, long long timeout) override {
        return call("wait_for_element " + s + " " + std::to_string(timeout)), answer;
    }
    bool navigate_to(const std::string& url) override { return call("navigate_to " + url), answer; }
};

class ChromeTools : public ::testing::Test {
protected:
    // Runs before each test, so registering the tools again has to be harmless.
    void SetUp() override {
        set_chrome_controller_for_tests(&chrome_);
        register_chrome_tools();
    }
    // chrome_ is destroyed right after this, so the global pointer to it is cleared first. Left in
    // place it would point to a dead object.
    void TearDown() override { set_chrome_controller_for_tests(nullptr); }
    ScriptedChrome chrome_;
};

// One tool run: `answer` is what the scripted controller replies, `record` the complete expected
// result.
struct ToolCase {
    std::string tool;
    Json args;
    bool answer;
    Json record;
    std::vector<std::string> calls;  // after is_chrome_running
};

TEST_F(ChromeTools, AnswerTheirRecords) {
    // Longer than the 50 characters the typing record repeats. The controller must still receive
    // the full 120.
    const std::string long_text(120, 'x');
    // Besides the records, the call lists fix what each tool may ask. A click reads the tab's
    // address only after it succeeded, typing reads neither address nor title, and a wait without
    // a timeout passes 10. Navigation hands the address over as given, without adding a scheme.
    const std::vector<ToolCase> cases = {
        {"chrome_execute_js",
         {{"js_code", "1+1"}},
         true,
         {{"success", true}, {"result", "JS error? fine"}, {"tab_url", "http://tab/"}, {"tab_title", "Tab"}},
         {"execute_javascript 1+1", "get_active_tab_url", "get_active_tab_title"}},
        {"chrome_get_accessibility_tree",
         Json::object(),
         true,
         {{"success", true},
          {"elements", {{{"index", 0}, {"tag", "A"}}}},
          {"count", 1},
          {"tab_url", "http://tab/"},
          {"tab_title", "Tab"}},
         {"get_accessibility_tree", "get_active_tab_url", "get_active_tab_title"}},
        {"chrome_get_accessibility_tree",
         Json::object(),
         false,
         {{"success", true},
          {"elements", Json::array()},
          {"count", 0},
          {"tab_url", "http://tab/"},
          {"tab_title", "Tab"}},
         {"get_accessibility_tree", "get_active_tab_url", "get_active_tab_title"}},
        {"chrome_click_element",
         {{"selector", "#go"}},
         true,
         {{"success", true}, {"selector", "#go"}, {"message", "Clicked element: #go"}, {"tab_url", "http://tab/"}},
         {"click_element #go", "get_active_tab_url"}},
        {"chrome_click_element",
         {{"selector", "#go"}},
         false,
         {{"success", false},
          {"error", "Element not found: #go"},
          {"hint", "Use chrome_get_accessibility_tree() to find available selectors"}},
         {"click_element #go"}},
        {"chrome_type_text",
         {{"selector", "#q"}, {"text", long_text}},
         true,
         {{"success", true}, {"selector", "#q"}, {"text", std::string(50, 'x')}, {"message", "Typed text into #q"}},
         {"type_text #q " + long_text}},
        {"chrome_type_text",
         {{"selector", "#q"}, {"text", "ten chars!"}},
         true,
         {{"success", true}, {"selector", "#q"}, {"text", "ten chars!"}, {"message", "Typed text into #q"}},
         {"type_text #q ten chars!"}},
        {"chrome_type_text",
         {{"selector", "#q"}, {"text", "a"}},
         false,
         {{"success", false}, {"error", "Input field not found: #q"}},
         {"type_text #q a"}},
        {"chrome_wait_for_element",
         {{"selector", "#w"}},
         true,
         {{"success", true}, {"selector", "#w"}, {"message", "Element appeared: #w"}},
         {"wait_for_element #w 10"}},
        {"chrome_wait_for_element",
         {{"selector", "#w"}},
         false,
         {{"success", false}, {"error", "Element did not appear within 10 seconds: #w"}},
         {"wait_for_element #w 10"}},
        {"chrome_wait_for_element",
         {{"selector", "#w"}, {"timeout", 3}},
         false,
         {{"success", false}, {"error", "Element did not appear within 3 seconds: #w"}},
         {"wait_for_element #w 3"}},
        {"chrome_navigate",
         {{"url", "example.com"}},
         true,
         {{"success", true}, {"url", "example.com"}, {"message", "Navigated to example.com"}},
         {"navigate_to example.com"}},
        {"chrome_navigate",
         {{"url", "example.com"}},
         false,
         {{"success", false}, {"error", "Failed to navigate to example.com"}},
         {"navigate_to example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        // The controller is shared by the cases, so the calls of the previous one have to go
        // before the lists are compared.
        chrome_.calls.clear();
        chrome_.answer = c.answer;
        EXPECT_EQ(tools::execute_tool(c.tool, c.args), c.record);
        // Each tool first asks whether Chrome is running, so that call is added here and not
        // repeated in the cases.
        std::vector<std::string> expected = {"is_chrome_running"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(chrome_.calls, expected);
    }
}

TEST_F(ChromeTools, NotRunningAndFailuresAreRecords) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"chrome_execute_js", {{"js_code", "1"}}},        {"chrome_get_accessibility_tree", Json::object()},
        {"chrome_click_element", {{"selector", "a"}}},    {"chrome_type_text", {{"selector", "a"}, {"text", "b"}}},
        {"chrome_wait_for_element", {{"selector", "a"}}}, {"chrome_navigate", {{"url", "u"}}}};
    // The check comes first and ends the tool: the call list must hold nothing else, so no
    // operation reaches a browser that isn't there.
    chrome_.running = false;
    for (const auto& [tool, args] : calls) {
        chrome_.calls.clear();
        EXPECT_EQ(tools::execute_tool(tool, args), Json({{"success", false}, {"error", "Chrome is not running"}}))
            << tool;
        EXPECT_EQ(chrome_.calls, std::vector<std::string>{"is_chrome_running"});
    }
    chrome_.running = true;
    // Now the check itself throws. The tools catch that as well and use the exception's text
    // unchanged as the error.
    chrome_.failing = "is_chrome_running";
    chrome_.failure = "";
    for (const auto& [tool, args] : calls) {
        EXPECT_EQ(tools::execute_tool(tool, args), Json({{"success", false}, {"error", ""}})) << tool;
    }
    // The click happened, but reading the tab's address failed: a failure, no hint.
    chrome_.failing = "get_active_tab_url";
    // The same kind of text as the script result above, but thrown this time, so it does make the
    // tool fail. The hint about finding selectors belongs to the element-not-found answer alone.
    chrome_.failure = "JS error: gone";
    EXPECT_EQ(tools::execute_tool("chrome_click_element", {{"selector", "#go"}}),
              Json({{"success", false}, {"error", "JS error: gone"}}));
}

TEST_F(ChromeTools, TheUsersInterruptIsNoRecord) {
    chrome_.interrupt = true;
    // Calls the tool function directly, without the registry, to show that the function itself
    // lets the interrupt out. A runtime_error from the same place would become a record, and the
    // user's request to stop would be lost as an ordinary failure.
    EXPECT_THROW(chrome_wait_for_element({{"selector", "#w"}}), common::UserInterrupt);
}

}  // namespace
}  // namespace vantu::browser
