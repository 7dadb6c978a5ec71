#pragma once
// What the desktop controller needs of a desktop library on systems without the
// native macOS driver: screen, pointer and keyboard, with a pause after each
// action and a fail-safe corner.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/png_codec.hpp"

namespace vantu::desktop {

struct ScreenRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// Applied to every action of the process's desktop library (not to captures or
// position reads). The pause lets applications catch up; the fail-safe lets the
// user stop the agent by pushing the pointer into a corner.
struct PortableSettings {
    double pause_seconds = 0.5;
    bool fail_safe = true;
};
PortableSettings& portable_settings();

inline constexpr const char* kFailSafeMessage = "Fail-safe triggered: the pointer is in a corner of the screen";

// Every operation throws std::runtime_error (or std::invalid_argument for a name
// it does not know) with a text fit for the model; the user's interrupt passes.
class PortableDesktop {
public:
    virtual ~PortableDesktop() = default;
    virtual std::string display_name() const = 0;

    virtual std::pair<int, int> size() = 0;
    virtual RgbImage screenshot(const std::optional<ScreenRect>& region) = 0;
    virtual ScreenPoint position() = 0;

    virtual void move_to(int x, int y, double duration) = 0;
    virtual void click(const std::optional<ScreenPoint>& at, int clicks, const std::string& button) = 0;
    virtual void drag_to(int x, int y, double duration, const std::string& button) = 0;
    virtual void write(const std::string& text, double interval) = 0;
    virtual void press(const std::string& key, int presses) = 0;
    virtual void hotkey(const std::vector<std::string>& keys) = 0;
    virtual void scroll(int amount, const std::optional<ScreenPoint>& at) = 0;

    // The first box, in reading order, where the image stands on the screen.
    virtual std::optional<ScreenRect> locate(const std::string& image_path, double confidence) = 0;
};

// The first position (rows top to bottom, then left to right) where at least
// `confidence` of the template's pixels equal the screen's within a small tolerance.
std::optional<ScreenRect> find_template(const RgbImage& screen, const RgbImage& image, double confidence);

}  // namespace vantu::desktop
