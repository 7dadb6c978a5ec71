/*
 * Carries out desktop operations (pointer, keyboard, screenshots, finding an image) on one of two
 * backends chosen at construction. The choice comes from desktop_backends(), decided once per
 * process, and is kept as the text in `backend`, which native() compares at the start of nearly
 * every operation. The native driver's records are returned as they come; on the portable side the
 * operation is called here, its record is built here, and its exceptions become failure records
 * through portable_step. Construction also makes the screenshots folder and measures the screen,
 * and get_screen_size() later answers from that measurement. get_desktop_controller() shares one
 * instance across the process.
 */
#include "desktop/desktop_control.hpp"
#include "desktop/records.hpp"

#include <chrono>
#include <stdexcept>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/process_wide.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "desktop/macos_computer_use.hpp"
#include "desktop/x11_desktop.hpp"
#include "ui/terminal.hpp"

namespace vantu::desktop {

namespace fs = std::filesystem;

namespace {

// At most one of the two availability flags ends up true. The X11 libraries are looked for just
// when the native driver cannot be used, which includes a macOS system whose driver is not
// present.
DesktopBackends decide_backends() {
    DesktopBackends b;
    b.IS_MACOS = common::system_name() == "Darwin";
    b.MACOS_AVAILABLE = b.IS_MACOS && macos_driver_present();
    b.PORTABLE_BACKEND_AVAILABLE = !b.MACOS_AVAILABLE && x11_libraries_available();
    return b;
}

Json position_record(const ScreenPoint& p) { return Json{{"x", p.x}, {"y", p.y}}; }

std::string point_text(long long x, long long y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

// First character upper-case, the rest lower-case ("RIGHT" -> "Right").
std::string capitalized(const std::string& word) {
    // Split by code point, not by byte, so a first letter of several bytes is not cut in half.
    const std::u32string chars = common::to_u32(word);
    if (chars.empty()) return "";
    return common::to_upper(common::to_utf8(chars.substr(0, 1))) + common::to_lower(common::to_utf8(chars.substr(1)));
}

// Runs a step of the desktop library, turning its errors into the failure record.
template <typename Fn>
Json portable_step(Fn&& fn) {
    // Catches std::exception and its subclasses; anything thrown outside that family passes
    // through to the caller.
    try {
        return fn();
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

// Tags of the process-wide slots below.
struct BackendsSlot;
struct ControllerSlot;

}  // namespace

DesktopBackends desktop_backends() {
    // The optional tells "not decided yet" apart from a decision in which no backend was found,
    // where the flags are all false.
    return *common::process_wide<std::optional<DesktopBackends>, BackendsSlot>().get_or_make(
        [] { return std::optional<DesktopBackends>(decide_backends()); });
}

DesktopController::DesktopController() {
    const DesktopBackends b = desktop_backends();
    if (b.MACOS_AVAILABLE) {
        backend = "macos";
        // A borrowed pointer: this class does not delete the native driver, whereas portable_ owns
        // its backend.
        controller = &get_macos_controller();
        ui::print_out("Using native desktop control\n");
    } else if (b.PORTABLE_BACKEND_AVAILABLE) {
        backend = "portable";
        portable_ = make_x11_desktop();
        ui::print_out("Using desktop control (" + portable_->display_name() + ")\n");
    } else {
        throw std::runtime_error(std::string("No computer use backend available. Install: ") + kPortableInstallHint +
                                 " (or brew install cliclick on macOS)");
    }
    // Set after the choice of backend, so no folder is made when the constructor throws for want
    // of one.
    screenshots_dir = common::vantu_home() / "screenshots";
    finish_construction();
}

// The backend name follows from `native` alone. With a null `native`, `portable` must be set,
// since finish_construction() goes straight on to ask it for the screen size.
DesktopController::DesktopController(NativeDriver* native, std::unique_ptr<PortableDesktop> portable,
                                     fs::path screenshots)
    : backend(native ? "macos" : "portable"),
      controller(native),
      screenshots_dir(std::move(screenshots)),
      portable_(std::move(portable)) {
    finish_construction();
}

void DesktopController::finish_construction() {
    common::ensure_dir(screenshots_dir);
    if (native()) {
        // at() throws when the record has no width or height, so a driver that answers without
        // them ends the construction instead of leaving a 0 by 0 screen.
        const Json size = controller->get_screen_size();
        screen_width = size.at("width").get<int>();
        screen_height = size.at("height").get<int>();
    } else {
        std::tie(screen_width, screen_height) = portable_->size();
    }
}

// Answers a path, not a record, so a failure of the portable backend leaves as an exception;
// desktop_screenshot turns it into a failure record.
std::string DesktopController::screenshot(const std::optional<ScreenRect>& region) {
    if (native()) return controller->screenshot(region);
    const fs::path path = screenshots_dir / ("desktop_" + std::to_string(now_ms()) + ".png");
    write_png(path.string(), portable_->screenshot(region));
    return path.string();
}

Json DesktopController::mouse_move(int x, int y, double duration) {
    if (native()) return controller->mouse_move(x, y, duration);
    return portable_step([&] {
        portable_->move_to(x, y, duration);
        // Read back after the move: "position" is where the pointer really is, while the message
        // repeats the point that was asked for.
        const ScreenPoint at = portable_->position();
        Json record = Json::object();
        record["success"] = true;
        record["position"] = position_record(at);
        record["message"] = "Moved to " + point_text(x, y);
        return record;
    });
}

Json DesktopController::mouse_click(std::optional<int> x, std::optional<int> y, const std::string& button, int clicks) {
    if (native()) return controller->mouse_click(x, y, button, clicks);
    return portable_step([&] {
        std::string place;
        // A point needs both coordinates. With one or none, the click happens where the pointer
        // already is, and the message takes its place from the position read afterwards.
        if (x && y) {
            portable_->click(ScreenPoint{*x, *y}, clicks, button);
            place = point_text(*x, *y);
        } else {
            portable_->click(std::nullopt, clicks, button);
            const ScreenPoint at = portable_->position();
            place = point_text(at.x, at.y);
        }
        return success_message(capitalized(button) + " clicked " + std::to_string(clicks) + "x at " + place);
    });
}

Json DesktopController::mouse_drag(int x, int y, double duration, const std::string& button) {
    if (native()) return controller->mouse_drag(x, y, duration, button);
    return portable_step([&] {
        portable_->drag_to(x, y, duration, button);
        return success_message("Dragged to " + point_text(x, y));
    });
}

Json DesktopController::type_text(const std::string& text, double interval) {
    if (native()) return controller->type_text(text, interval);
    return portable_step([&] {
        portable_->write(text, interval);
        // Counts code points, not bytes: "é" is 1 character although it takes 2 bytes in UTF-8.
        return success_message("Typed " + std::to_string(common::to_u32(text).size()) + " characters");
    });
}

Json DesktopController::press_key(const std::string& key, int presses) {
    if (native()) return controller->press_key(key, presses);
    return portable_step([&] {
        portable_->press(key, presses);
        return success_message("Pressed '" + key + "' " + std::to_string(presses) + "x");
    });
}

Json DesktopController::hotkey(const std::vector<std::string>& keys) {
    if (native()) return controller->hotkey(keys);
    return portable_step([&] {
        portable_->hotkey(keys);
        std::string joined;
        // The keys are joined for the message, so "ctrl" and "c" read "ctrl+c"; the backend gets
        // the list itself.
        for (size_t i = 0; i < keys.size(); ++i) joined += (i ? "+" : "") + keys[i];
        return success_message("Pressed hotkey: " + joined);
    });
}

Json DesktopController::scroll(int amount, std::optional<int> x, std::optional<int> y) {
    if (native()) return controller->scroll(amount, x, y);
    return portable_step([&] {
        if (x && y) portable_->scroll(amount, ScreenPoint{*x, *y});
        else portable_->scroll(amount, std::nullopt);
        // Widened before the sign is changed, because the negation of the smallest int does not
        // fit an int. An amount of -3 reads "Scrolled down by 3".
        const long long magnitude = amount < 0 ? -static_cast<long long>(amount) : amount;
        return success_message(std::string("Scrolled ") + (amount > 0 ? "up" : "down") + " by " +
                               std::to_string(magnitude));
    });
}

Json DesktopController::get_mouse_position() {
    if (native()) return controller->get_mouse_position();
    return portable_step([&] {
        const ScreenPoint at = portable_->position();
        Json record = Json::object();
        record["success"] = true;
        record["position"] = position_record(at);
        return record;
    });
}

Json DesktopController::focus_app(const std::string& app_name) {
    if (native()) return controller->focus_app(app_name);
    return failure("focus_app only supported on macOS");
}

std::string DesktopController::screenshot_app(const std::string& app_name) {
    if (native()) return controller->screenshot_app(app_name);
    // The portable backend has no capture by application, so the whole screen is taken and the
    // name is not used.
    return screenshot(std::nullopt);
}

// Answers the size taken at construction, on both backends; a later change of resolution does not
// show here.
Json DesktopController::get_screen_size() {
    Json record = Json::object();
    record["success"] = true;
    record["width"] = screen_width;
    record["height"] = screen_height;
    return record;
}

Json DesktopController::locate_on_screen(const std::string& image_path, double confidence) {
    if (native()) return failure("Image location not available with native macOS backend");
    return portable_step([&] {
        const std::optional<ScreenRect> box = portable_->locate(image_path, confidence);
        Json record = Json::object();
        record["success"] = true;
        // Not finding the image is an answer, not an error: "success" stays true and "found" tells
        // the two cases apart, so callers must look at "found" before reading "location" or
        // "center".
        if (!box) {
            record["found"] = false;
            record["message"] = "Image not found on screen";
            return record;
        }
        record["found"] = true;
        record["location"] =
            Json{{"left", box->left}, {"top", box->top}, {"width", box->width}, {"height", box->height}};
        // Whole-number division, so an odd size rounds down: left 100 and width 25 give x = 112.
        record["center"] = Json{{"x", box->left + box->width / 2}, {"y", box->top + box->height / 2}};
        return record;
    });
}

DesktopController& get_desktop_controller() {
    // Made under the slot's lock, so two first uses build one controller.
    return *common::process_wide<DesktopController*, ControllerSlot>().get_or_make(
        [] { return new DesktopController(); });
}

void forget_desktop_controller_for_test() {
    // The controller goes first because it may point at the native driver, which is dropped next.
    // The backend decision is reset last, so the next use decides again and then builds a new
    // controller on it.
    common::process_wide<DesktopController*, ControllerSlot>().with([](DesktopController*& controller) {
        delete controller;
        controller = nullptr;
    });
    forget_macos_controller_for_test();
    common::process_wide<std::optional<DesktopBackends>, BackendsSlot>().reset();
}

}  // namespace vantu::desktop
