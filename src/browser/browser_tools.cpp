#include "browser/browser_tools.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "browser/chrome_tools.hpp"
#include "browser/web_agent_tool.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {

namespace {

// The registry has checked the types; absent and null both mean "not given".
bool given(const Json& args, const char* name) { return args.contains(name) && !args[name].is_null(); }

std::optional<std::string> text_arg(const Json& args, const char* name) {
    if (!given(args, name)) return std::nullopt;
    return args[name].get<std::string>();
}

std::optional<long long> integer_arg(const Json& args, const char* name) {
    if (!given(args, name)) return std::nullopt;
    return args[name].get<long long>();
}

}  // namespace

Json browser_not_available() {
    return {{"success", false},
            {"error", "Playwright not installed"},
            {"suggestion", "Use chrome_navigate instead (better - preserves login sessions), or install: "
                           "sudo apt-get update && sudo apt-get install chromium"}};
}

Json browser_goto(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().goto_url(text_arg(args, "url").value_or(""),
                                          text_arg(args, "wait_until").value_or("networkidle"));
}

Json browser_click(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().click(text_arg(args, "selector"), integer_arg(args, "x"), integer_arg(args, "y"),
                                       text_arg(args, "button").value_or("left"));
}

Json browser_type(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    const bool clear = given(args, "clear") ? args["clear"].get<bool>() : true;
    return get_browser_manager().type_text(text_arg(args, "selector").value_or(""), text_arg(args, "text").value_or(""),
                                           clear);
}

Json browser_get_dom(const Json& /*args*/) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().get_dom();
}

Json browser_eval(const Json& args) {
    if (!BROWSER_AVAILABLE) return browser_not_available();
    return get_browser_manager().evaluate(text_arg(args, "script").value_or(""));
}

void register_browser_tools() {
    using tools::ArgType;
    get_browser_manager();
    tools::register_tool({"browser_goto", {{"url", ArgType::String, true}, {"wait_until", ArgType::String}}, browser_goto});
    tools::register_tool({"browser_click",
                          {{"selector", ArgType::String},
                           {"x", ArgType::Integer},
                           {"y", ArgType::Integer},
                           {"button", ArgType::String}},
                          browser_click});
    tools::register_tool({"browser_type",
                          {{"selector", ArgType::String, true},
                           {"text", ArgType::String, true},
                           {"clear", ArgType::Boolean}},
                          browser_type});
    tools::register_tool({"browser_get_dom", {}, browser_get_dom});
    tools::register_tool({"browser_eval", {{"script", ArgType::String, true}}, browser_eval});
    register_chrome_tools();
    register_web_agent_tool();
}

}  // namespace vantu::browser
