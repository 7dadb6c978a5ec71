#pragma once
// The one desktop façade: the native macOS driver where it is available, else
// the desktop library of this build (X11). Operations answer records shaped for
// the model, or the path of a screenshot file.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/native_driver.hpp"
#include "desktop/portable_desktop.hpp"

namespace vantu::desktop {

// Which backends this process has; decided at the first call and kept.
struct DesktopBackends {
    bool IS_MACOS = false;
    bool MACOS_AVAILABLE = false;
    bool PORTABLE_BACKEND_AVAILABLE = false;
};
DesktopBackends desktop_backends();

inline constexpr const char* kPortableInstallHint = "apt-get install libx11-6 libxtst6 libpng16-16";

class DesktopController {
public:
    // Picks the backend from desktop_backends(), prints which one it uses, makes
    // the screenshots folder and measures the screen. Throws when no backend is
    // usable or the screen cannot be measured.
    DesktopController();
    // A controller over the given backend (exactly one of the two is set).
    DesktopController(NativeDriver* native, std::unique_ptr<PortableDesktop> portable,
                      std::filesystem::path screenshots);

    std::string backend;                 // "macos" or "portable"
    NativeDriver* controller = nullptr;  // the native driver, on "macos" only
    std::filesystem::path screenshots_dir;
    int screen_width = 0;
    int screen_height = 0;

    std::string screenshot(const std::optional<ScreenRect>& region = std::nullopt);
    Json mouse_move(int x, int y, double duration = 0.5);
    Json mouse_click(std::optional<int> x = std::nullopt, std::optional<int> y = std::nullopt,
                     const std::string& button = "left", int clicks = 1);
    Json mouse_drag(int x, int y, double duration = 0.5, const std::string& button = "left");
    Json type_text(const std::string& text, double interval = 0.05);
    Json press_key(const std::string& key, int presses = 1);
    Json hotkey(const std::vector<std::string>& keys);
    Json scroll(int amount, std::optional<int> x = std::nullopt, std::optional<int> y = std::nullopt);
    Json get_mouse_position();
    Json focus_app(const std::string& app_name);
    std::string screenshot_app(const std::string& app_name);
    Json get_screen_size();
    Json locate_on_screen(const std::string& image_path, double confidence = 0.8);

private:
    bool native() const { return backend == "macos"; }
    void finish_construction();
    std::unique_ptr<PortableDesktop> portable_;
};

// The process-wide controller, made on first use; a construction that fails
// stores nothing, so the next call tries again.
DesktopController& get_desktop_controller();

// Tests only: drops the process-wide controller, the native driver and the
// backends decided, so the next use builds them for the test's own display,
// home and system name. Nothing may hold the old controller.
void forget_desktop_controller_for_test();

}  // namespace vantu::desktop
