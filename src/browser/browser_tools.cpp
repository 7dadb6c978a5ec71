/*
 * Five tool entry points turn JSON arguments into calls on the one browser manager and return its
 * answer unchanged. Each first tests BROWSER_AVAILABLE, so a build without the browser answers
 * with a failure record, and then fills in defaults for arguments that were not given. The
 * functions hold no state themselves. Registration makes the manager, enters the five tools with
 * their argument types, and then adds the Chrome and web agent tools.
 */
#include "browser/browser_tools.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "browser/chrome_tools.hpp"
#include "browser/web_agent_tool.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {

// The registry has checked the types; absent and null both mean "not given".
using tools::argument_given;
using tools::optional_integer_argument;
using tools::optional_text_argument;

Json browser_not_available() {
    return {{"success", false},
            {"error", "Playwright not installed"},
            {"suggestion",
             "Use chrome_navigate instead (better - preserves login sessions), or install: "
             "sudo apt-get update && sudo apt-get install chromium"}};
}

Json browser_goto(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().goto_url(optional_text_argument(args, "url").value_or(""),
                                          optional_text_argument(args, "wait_until").value_or("networkidle"));
}

Json browser_click(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    // Selector, x and y go on as optionals without a default, so the manager can tell x = 0 from
    // no x at all. Only the button gets a default.
    return get_browser_manager().click(optional_text_argument(args, "selector"), optional_integer_argument(args, "x"),
                                       optional_integer_argument(args, "y"),
                                       optional_text_argument(args, "button").value_or("left"));
}

Json browser_type(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    // The test must come first: operator[] on a const Json is undefined for a missing key. An
    // explicit null also counts as not given and means true.
    const bool clear = argument_given(args, "clear") ? args["clear"].get<bool>() : true;
    return get_browser_manager().type_text(optional_text_argument(args, "selector").value_or(""),
                                           optional_text_argument(args, "text").value_or(""), clear);
}

Json browser_get_dom(const Json& /*args*/) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().get_dom();
}

Json browser_eval(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().evaluate(optional_text_argument(args, "script").value_or(""));
}

void register_browser_tools() {
    using tools::ArgType;
    // The result is dropped on purpose; the call makes the manager now and not at the first tool
    // call.
    get_browser_manager();
    // The types listed here are what the entry points build on: get<bool>() on "clear" throws for
    // any other type, so change both together.
    tools::register_tool(
        {"browser_goto", {{"url", ArgType::String, true}, {"wait_until", ArgType::String}}, browser_goto});
    tools::register_tool(
        {"browser_click",
         {{"selector", ArgType::String}, {"x", ArgType::Integer}, {"y", ArgType::Integer}, {"button", ArgType::String}},
         browser_click});
    tools::register_tool(
        {"browser_type",
         {{"selector", ArgType::String, true}, {"text", ArgType::String, true}, {"clear", ArgType::Boolean}},
         browser_type});
    tools::register_tool({"browser_get_dom", {}, browser_get_dom});
    tools::register_tool({"browser_eval", {{"script", ArgType::String, true}}, browser_eval});
    register_chrome_tools();
    register_web_agent_tool();
}

}  // namespace vantu::browser
