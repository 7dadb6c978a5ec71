#pragma once
// The desktop and vision tools the model calls, and their registration.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::desktop {

// Fixed for the process: this build carries the desktop controller and the
// interface inspector (which works on macOS only; elsewhere starting osascript fails).
inline constexpr bool DESKTOP_AVAILABLE = true;
inline constexpr bool ACCESSIBILITY_AVAILABLE = true;

// Parses "x,y,width,height": four whole numbers give a region, any other count
// none. Throws std::invalid_argument for a piece that is not a whole number.
std::optional<std::vector<long long>> parse_region_text(const std::string& text);

Json desktop_screenshot(const Json& region, const Json& app_name);
Json focus_app(const Json& app_name);
Json desktop_click(const Json& x, const Json& y, const Json& button, const Json& clicks);
Json desktop_type(const Json& text, const Json& interval);
Json desktop_press_key(const Json& key, const Json& presses);
Json desktop_hotkey(const Json& keys);
Json desktop_scroll(const Json& amount, const Json& x, const Json& y);
Json get_ui_summary(const Json& app_name);
Json click_ui_element(const Json& element_name, const Json& element_type, const Json& app_name);

// Registers the fourteen desktop and vision tools, and the dispatcher's hooks for
// the take-over baseline and for full-screen screenshots.
void register_desktop_tools();

}  // namespace vantu::desktop
