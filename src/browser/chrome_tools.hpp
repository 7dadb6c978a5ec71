#pragma once
// The six tools that act on the page open in the user's own Chrome, each a thin
// frame around the process-wide ChromeController. Every outcome is a record;
// only the user's interrupt passes through.
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::browser {

// Control of the user's Chrome is part of this build.
inline constexpr bool CHROME_DOM_AVAILABLE = true;

Json chrome_execute_js(const Json& args);
Json chrome_get_accessibility_tree(const Json& args);
Json chrome_click_element(const Json& args);
Json chrome_type_text(const Json& args);
Json chrome_wait_for_element(const Json& args);
Json chrome_navigate(const Json& args);

// Registers the six tools in the tool registry.
void register_chrome_tools();

}  // namespace vantu::browser
