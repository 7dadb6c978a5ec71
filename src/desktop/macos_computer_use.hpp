#pragma once
// The native macOS driver: pointer, keyboard, captures, recordings and
// application focus through macOS command-line tools (cliclick, osascript,
// screencapture, system_profiler), and the monitor that notices the user taking
// the pointer or the keyboard back.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/native_driver.hpp"

namespace vantu::desktop {

// The pointer position by `cliclick p` (2 s); none when the read fails.
std::optional<ScreenPoint> query_mouse_position();
// The front application's process name (2 s); "" when the read fails.
std::string get_frontmost_app();

// A backslash before every backslash and double quote: text inside an AppleScript string.
std::string applescript_escape(const std::string& text);

class UserInputMonitor {
public:
    // Takes the baseline: pointer position, then front application.
    void snapshot();
    // Whether the pointer moved more than 20 units, or another application came
    // to the front, since the baseline. A failed read on either side counts as a
    // take-over: the brake fails closed. False before the first snapshot.
    bool human_interfered();

private:
    bool has_baseline_ = false;
    std::optional<ScreenPoint> mouse_pos_;
    std::string front_app_;
};

inline constexpr const char* kInterruptedMessage =
    "Paused — user moved the mouse or switched apps. Take a fresh screenshot to reassess before continuing.";

class MacOSComputerUse final : public NativeDriver {
public:
    // Throws "MacOSComputerUse only works on macOS" off macOS, "cliclick not
    // installed. Run: brew install cliclick" without cliclick.
    MacOSComputerUse();

    std::filesystem::path screenshots_dir;
    UserInputMonitor monitor_;
    int screen_width = 0;
    int screen_height = 0;

    std::pair<int, int> query_screen_size();
    // An InterruptedResult when the user took over, with a fresh screenshot.
    std::optional<Json> check_before_action();

    std::string screenshot(const std::optional<ScreenRect>& region) override;
    std::string screenshot_bytes(const std::optional<ScreenRect>& region);
    std::string record_screen(const Json& duration, const std::optional<ScreenRect>& region) override;
    std::string record_screen_bytes(const Json& duration, const std::optional<ScreenRect>& region);

    Json mouse_move(int x, int y, double duration) override;
    Json mouse_click(std::optional<int> x, std::optional<int> y, const std::string& button, int clicks) override;
    Json mouse_drag(int x, int y, double duration, const std::string& button) override;
    Json type_text(const std::string& text, double interval) override;
    Json press_key(const std::string& key, int presses) override;
    static int get_keycode(const std::string& key);
    Json hotkey(const std::vector<std::string>& keys) override;
    Json scroll(int amount, std::optional<int> x, std::optional<int> y) override;
    Json get_mouse_position() override;
    Json get_screen_size() override;
    Json focus_app(const std::string& app_name) override;
    std::string screenshot_app(const std::string& app_name) override;

    void snapshot_monitor() override { monitor_.snapshot(); }
};

// The seconds a recording lasts for the duration asked: 1 to 60.
double recording_seconds(const Json& duration);

// Whether the driver's component is present (it is, on every system; it works on macOS only).
bool macos_driver_present();

// The process-wide driver, made on first use; a failed construction stores
// nothing and the next call tries again.
NativeDriver& get_macos_controller();
// Tests only: drops the process-wide driver (see forget_desktop_controller_for_test).
void forget_macos_controller_for_test();

}  // namespace vantu::desktop
