/*
 * Exposes the user's Chrome as six tool functions that take JSON arguments and return JSON
 * records. Each function reads its arguments leniently, then hands its work to with_chrome, which
 * gets the shared controller, checks that Chrome runs and turns exceptions into failure records.
 * The controller does the page work; the code here only maps its results to records.
 * register_chrome_tools must run for the tools to be found by name in the registry.
 */
#include "browser/chrome_tools.hpp"

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/chrome_controller.hpp"
#include "common/utf8.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {

namespace {

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// A missing argument and one that is not a string both become an empty string, so a tool body
// never throws over an argument's type and the controller gets the empty text to judge.
std::string text_arg(const Json& args, const char* name) {
    return args.contains(name) && args[name].is_string() ? args[name].get<std::string>() : "";
}

// The frame every Chrome tool shares: availability, one controller for the call,
// the running test, and every failure (not the user's interrupt) as a record.
Json with_chrome(const std::function<Json(ChromeController&)>& act) {
    if (!CHROME_DOM_AVAILABLE) {
        return failure(
            "Chrome DOM control not available. On macOS enable AppleScript in Chrome; on Windows/Linux "
            "launch Chrome with --remote-debugging-port=9222");
    }
    // Getting the controller and probing Chrome are inside the try as well, so a throw from either
    // becomes a record just like one from act. Only types derived from std::exception are caught;
    // anything else passes to the caller.
    try {
        ChromeController& chrome = get_chrome_controller();
        if (!chrome.is_chrome_running()) return failure("Chrome is not running");
        return act(chrome);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace

Json chrome_execute_js(const Json& args) {
    return with_chrome([&](ChromeController& chrome) {
        Json record = {{"success", true}};
        // The address and title are read after the script has returned, so they reflect a change
        // of title or address the script has already made. If either read throws, the whole call
        // becomes a failure record and the script's result is lost, though the script has run.
        record["result"] = chrome.execute_javascript(text_arg(args, "js_code"));
        record["tab_url"] = chrome.get_active_tab_url();
        record["tab_title"] = chrome.get_active_tab_title();
        return record;
    });
}

Json chrome_get_accessibility_tree(const Json& /*args*/) {
    return with_chrome([](ChromeController& chrome) {
        // Kept in a local because both the list and its size go into the record; Json(elements)
        // turns the vector into a JSON array, and an empty vector still counts as success with
        // count 0.
        const std::vector<Json> elements = chrome.get_accessibility_tree();
        Json record = {{"success", true}};
        record["elements"] = Json(elements);
        record["count"] = elements.size();
        record["tab_url"] = chrome.get_active_tab_url();
        record["tab_title"] = chrome.get_active_tab_title();
        return record;
    });
}

Json chrome_click_element(const Json& args) {
    const std::string selector = text_arg(args, "selector");
    return with_chrome([&](ChromeController& chrome) {
        if (!chrome.click_element(selector)) {
            // Built by hand instead of with failure(), because this record carries a hint beside
            // the error. The tool name in the hint must stay the one registered in
            // register_chrome_tools.
            return Json{{"success", false},
                        {"error", "Element not found: " + selector},
                        {"hint", "Use chrome_get_accessibility_tree() to find available selectors"}};
        }
        Json record = {{"success", true}, {"selector", selector}, {"message", "Clicked element: " + selector}};
        // Read after the click, since the click may have changed the address.
        record["tab_url"] = chrome.get_active_tab_url();
        return record;
    });
}

Json chrome_type_text(const Json& args) {
    const std::string selector = text_arg(args, "selector");
    const std::string text = text_arg(args, "text");
    return with_chrome([&](ChromeController& chrome) {
        if (!chrome.type_text(selector, text)) return failure("Input field not found: " + selector);
        // type_text above got the whole text; only the echo in the record is shortened by
        // cp_prefix, so a long text does not come back in full.
        return Json{{"success", true},
                    {"selector", selector},
                    {"text", common::cp_prefix(text, 50)},
                    {"message", "Typed text into " + selector}};
    });
}

Json chrome_wait_for_element(const Json& args) {
    const std::string selector = text_arg(args, "selector");
    // Anything but a JSON integer falls back to 10: a missing value, the string "5" and 2.5 all
    // do. The number goes to the controller unchanged, with no range check here.
    const long long timeout =
        args.contains("timeout") && args["timeout"].is_number_integer() ? args["timeout"].get<long long>() : 10;
    return with_chrome([&](ChromeController& chrome) {
        if (!chrome.wait_for_element(selector, timeout)) {
            return failure("Element did not appear within " + std::to_string(timeout) + " seconds: " + selector);
        }
        return Json{{"success", true}, {"selector", selector}, {"message", "Element appeared: " + selector}};
    });
}

Json chrome_navigate(const Json& args) {
    const std::string url = text_arg(args, "url");
    return with_chrome([&](ChromeController& chrome) {
        if (!chrome.navigate_to(url)) return failure("Failed to navigate to " + url);
        return Json{{"success", true}, {"url", url}, {"message", "Navigated to " + url}};
    });
}

void register_chrome_tools() {
    using tools::ArgType;
    tools::register_tool({"chrome_execute_js", {{"js_code", ArgType::String, true}}, chrome_execute_js});
    tools::register_tool({"chrome_get_accessibility_tree", {}, chrome_get_accessibility_tree});
    tools::register_tool({"chrome_click_element", {{"selector", ArgType::String, true}}, chrome_click_element});
    tools::register_tool(
        {"chrome_type_text", {{"selector", ArgType::String, true}, {"text", ArgType::String, true}}, chrome_type_text});
    // The timeout entry leaves out the flag the other arguments set to true, which fits the
    // default of 10 that chrome_wait_for_element supplies.
    tools::register_tool({"chrome_wait_for_element",
                          {{"selector", ArgType::String, true}, {"timeout", ArgType::Integer}},
                          chrome_wait_for_element});
    tools::register_tool({"chrome_navigate", {{"url", ArgType::String, true}}, chrome_navigate});
}

}  // namespace vantu::browser
