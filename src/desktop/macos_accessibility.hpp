#pragma once
// Reading an application's window and clicking its controls by name on macOS,
// through AppleScript programs run against System Events by osascript.
#include <nlohmann/json.hpp>
#include <string>

#include "common/json.hpp"

namespace vantu::desktop {

// Whether `type` is one of System Events' user-interface element classes.
bool is_ui_element_class(const std::string& type);

class MacOSAccessibility {
public:
    // `app_name` empty: the front application. Starting osascript may fail
    // (every system but macOS): that error reaches the caller.
    Json get_text_summary(const std::string& app_name = "");
    Json click_element_by_name(const std::string& element_name, const std::string& element_type = "button",
                               const std::string& app_name = "");
    Json get_ui_tree(const std::string& app_name = "", int max_depth = 5, bool include_position = true);
    Json get_clickable_elements(const std::string& app_name = "");
};

MacOSAccessibility& get_accessibility();

// The scripts, for tests that check what is sent.
std::string summary_script(const std::string& app_name);
std::string click_script(const std::string& element_name, const std::string& element_type, const std::string& app_name);

}  // namespace vantu::desktop
