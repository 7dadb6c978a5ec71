#pragma once
// Key names as the page actions take them ("Enter", "a", "Control+A", "Shift+Tab")
// turned into the DevTools protocol's key events.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::browser {

// The `Input.dispatchKeyEvent` parameters of pressing `combination` (modifiers
// first, released last). Throws std::invalid_argument for an unknown key name.
std::vector<Json> key_press_events(const std::string& combination);

// The events typing one character (a code point in UTF-8) into the focused element;
// empty for a character that must be inserted as text instead.
std::vector<Json> typing_events(const std::string& character);

}  // namespace vantu::browser
