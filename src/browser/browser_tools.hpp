#pragma once
// The five private-browser tools: thin entry points over the one BrowserManager.
// Public, so the swarm's workers can call them from their threads.
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::browser {

// The private browser is part of this build.
inline constexpr bool BROWSER_AVAILABLE = true;

// The record every tool answers when the private browser is not available.
Json browser_not_available();

Json browser_goto(const Json& args);
Json browser_click(const Json& args);
Json browser_type(const Json& args);
Json browser_get_dom(const Json& args);
Json browser_eval(const Json& args);

// Registers the five tools, the Chrome tools and the web agent tool in the tool
// registry; makes the manager (and with it the screenshots folder).
void register_browser_tools();

}  // namespace vantu::browser
