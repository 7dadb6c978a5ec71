#pragma once
// The native desktop driver as the controller sees it: every pointer, keyboard,
// capture and focus operation, answering records or file paths, and the
// user-takeover monitor whose baseline is taken before each action.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/portable_desktop.hpp"

namespace vantu::desktop {

class NativeDriver {
public:
    virtual ~NativeDriver() = default;

    virtual Json get_screen_size() = 0;
    virtual std::string screenshot(const std::optional<ScreenRect>& region) = 0;
    virtual std::string screenshot_app(const std::string& app_name) = 0;
    virtual Json focus_app(const std::string& app_name) = 0;
    // Records the screen (or the region) for `duration` seconds into a new file
    // and answers its path once the recording has ended. Throws when it fails.
    virtual std::string record_screen(const Json& duration, const std::optional<ScreenRect>& region) = 0;

    virtual Json mouse_move(int x, int y, double duration) = 0;
    virtual Json mouse_click(std::optional<int> x, std::optional<int> y, const std::string& button, int clicks) = 0;
    virtual Json mouse_drag(int x, int y, double duration, const std::string& button) = 0;
    virtual Json scroll(int amount, std::optional<int> x, std::optional<int> y) = 0;
    virtual Json get_mouse_position() = 0;
    virtual Json type_text(const std::string& text, double interval) = 0;
    virtual Json press_key(const std::string& key, int presses) = 0;
    virtual Json hotkey(const std::vector<std::string>& keys) = 0;

    // Records where the pointer and the front application are now, so that a
    // later action notices the user taking over.
    virtual void snapshot_monitor() = 0;
};

}  // namespace vantu::desktop
