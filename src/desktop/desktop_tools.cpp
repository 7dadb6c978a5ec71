/*
 * Offers the desktop operations as tools that take JSON arguments and answer JSON records. A call
 * goes from the handler registered in register_desktop_tools() to the function of the same name,
 * which checks that the feature is available, converts the arguments and calls the shared
 * DesktopController or the accessibility inspector. Conversion and operation both run inside
 * guarded(), so a wrong argument, a backend that cannot be built and a failed operation all come
 * back as failure records. Null stands for an argument that was not given and takes the default,
 * except where a tool insists on a value.
 */
#include "desktop/desktop_tools.hpp"
#include "desktop/records.hpp"

#include <cmath>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/macos_accessibility.hpp"
#include "desktop/vision_tools.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tools.hpp"

namespace vantu::desktop {

namespace {

// The frame of every controller tool: the error of the accessor or the operation
// becomes the failure record; the user's interrupt passes.
template <typename Fn>
Json guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

// The message shows the rejected value as JSON text, so the caller can see what it sent.
long long whole_number(const Json& value, const char* name) {
    if (const std::optional<long long> number = tools::whole_number(value)) return *number;
    throw std::invalid_argument(std::string(name) + " must be a whole number, not " + common::dumps(value));
}

int whole_int(const Json& value, const char* name, int fallback) {
    if (value.is_null()) return fallback;
    const long long number = whole_number(value, name);
    // Compared while still a long long, before the cast: 2147483648 is refused here, where the
    // cast would change its value.
    if (number < INT32_MIN || number > INT32_MAX) throw std::invalid_argument(std::string(name) + " is out of range");
    return static_cast<int>(number);
}

// The fallback 0 is never used, since null has already returned. "Not given" thus stays distinct
// from the coordinate 0.
std::optional<int> optional_int(const Json& value, const char* name) {
    if (value.is_null()) return std::nullopt;
    return whole_int(value, name, 0);
}

double seconds_or(const Json& value, const char* name, double fallback) {
    if (value.is_null()) return fallback;
    return tools::number_value(value, name, "a number of seconds");
}

std::string text_or(const Json& value, const char* name, const std::string& fallback) {
    return tools::optional_text_value(value, name, "a text").value_or(fallback);
}

// A value that is not a string counts as not given, so desktop_screenshot passes over it without
// an error.
bool given_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

// Three outcomes: "0,0,800,600" gives four numbers, "1,2,3" gives nullopt for the wrong count, and
// "1,x" throws. The pieces are parsed before they are counted, so a bad piece is reported even
// when the count is wrong too.
std::optional<std::vector<long long>> parse_region_text(const std::string& text) {
    std::vector<long long> numbers;
    for (const std::string& piece : split(text, ',')) {
        const std::optional<long long> number = parse_whole(piece);
        if (!number) throw std::invalid_argument("invalid whole number in region: '" + piece + "'");
        numbers.push_back(*number);
    }
    if (numbers.size() != 4) return std::nullopt;
    return numbers;
}

Json desktop_screenshot(const Json& region, const Json& app_name) {
    if (!DESKTOP_AVAILABLE) {
        return failure(std::string("Desktop control not available. Install: ") + kPortableInstallHint);
    }
    return guarded([&] {
        // Fetched inside guarded(), because the first use builds the controller and may throw when
        // there is no backend or the screen cannot be measured.
        DesktopController& controller = get_desktop_controller();
        Json record = Json::object();
        // An application name wins over a region: this branch returns before the region is looked
        // at.
        if (given_text(app_name)) {
            const std::string name = app_name.get<std::string>();
            const std::string path = controller.screenshot_app(name);
            record["success"] = true;
            record["screenshot_path"] = path;
            record["message"] = "Screenshot of " + name + " saved to " + path;
            return record;
        }
        std::optional<ScreenRect> rect;
        if (given_text(region)) {
            // With a count other than four, `rect` stays empty and the whole screen is taken.
            if (auto numbers = parse_region_text(region.get<std::string>())) {
                const auto& n = *numbers;
                // ScreenRect is filled with ints, so the range is checked before the casts below.
                for (long long v : n) {
                    if (v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument("region number out of range");
                }
                rect = ScreenRect{static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                                  static_cast<int>(n[3])};
            }
        }
        const std::string path = controller.screenshot(rect);
        record["success"] = true;
        record["screenshot_path"] = path;
        record["message"] = "Screenshot saved to " + path;
        return record;
    });
}

Json focus_app(const Json& app_name) {
    if (!DESKTOP_AVAILABLE) return failure("Desktop control not available");
    return guarded([&] { return get_desktop_controller().focus_app(text_or(app_name, "app_name", "")); });
}

Json desktop_click(const Json& x, const Json& y, const Json& button, const Json& clicks) {
    if (!DESKTOP_AVAILABLE) return failure("Desktop control not available");
    return guarded([&] {
        DesktopController& controller = get_desktop_controller();
        // The order in which these arguments are converted is not fixed by the language, so with
        // two bad values either one may be the error reported. A null x or y is passed on as "no
        // coordinate", not as 0.
        return controller.mouse_click(optional_int(x, "x"), optional_int(y, "y"), text_or(button, "button", "left"),
                                      whole_int(clicks, "clicks", 1));
    });
}

Json desktop_type(const Json& text, const Json& interval) {
    if (!DESKTOP_AVAILABLE) return failure("Desktop control not available");
    return guarded([&] {
        // Comes before the arguments are converted, so a missing backend is reported ahead of a
        // wrong argument.
        DesktopController& controller = get_desktop_controller();
        return controller.type_text(text_or(text, "text", ""), seconds_or(interval, "interval", 0.05));
    });
}

Json desktop_press_key(const Json& key, const Json& presses) {
    if (!DESKTOP_AVAILABLE) return failure("Desktop control not available");
    return guarded([&] {
        DesktopController& controller = get_desktop_controller();
        return controller.press_key(text_or(key, "key", ""), whole_int(presses, "presses", 1));
    });
}

Json desktop_hotkey(const Json& keys) {
    if (!DESKTOP_AVAILABLE) return failure("Desktop control not available");
    return guarded([&] {
        DesktopController& controller = get_desktop_controller();
        std::vector<std::string> names;
        // Checked before the loop, because iterating a JSON object would visit its values and take
        // them for key names.
        if (!keys.is_array()) throw std::invalid_argument("keys must be a list of key names");
        // "each key" is the name the error message uses for a list entry of the wrong type.
        for (const Json& key : keys) names.push_back(text_or(key, "each key", ""));
        return controller.hotkey(names);
    });
}

Json desktop_scroll(const Json& amount, const Json& x, const Json& y) {
    if (!DESKTOP_AVAILABLE) return failure("Desktop control not available");
    return guarded([&] {
        DesktopController& controller = get_desktop_controller();
        // Asked for explicitly, since whole_int would turn null into its fallback 0 and the call
        // would pass for a scroll by nothing.
        if (amount.is_null()) throw std::invalid_argument("amount is required");
        return controller.scroll(whole_int(amount, "amount", 0), optional_int(x, "x"), optional_int(y, "y"));
    });
}

namespace {

// An application name as the inspector takes it: a non-empty text, another
// value in its printed form, and nothing (the front application) for none,
// zero, false or empty values.
std::string inspector_text(const Json& value) {
    if (!common::is_truthy(value)) return "";
    return value.is_string() ? value.get<std::string>() : common::printed_form(value);
}

}  // namespace

Json get_ui_summary(const Json& app_name) {
    if (!ACCESSIBILITY_AVAILABLE) return failure("Accessibility API not available (macOS only)");
    // An empty name means the front application. The inspector is fetched inside guarded() too, so
    // an error in getting it becomes a failure record.
    return guarded([&] { return get_accessibility().get_text_summary(inspector_text(app_name)); });
}

Json click_ui_element(const Json& element_name, const Json& element_type, const Json& app_name) {
    if (!ACCESSIBILITY_AVAILABLE) return failure("Accessibility API not available (macOS only)");
    return guarded([&] {
        // Just null selects "button". An empty text, zero or false goes through inspector_text and
        // reaches the inspector as an empty type.
        const std::string type = element_type.is_null() ? "button" : inspector_text(element_type);
        return get_accessibility().click_element_by_name(inspector_text(element_name), type, inspector_text(app_name));
    });
}

// For each tool, the names given to param() and those read with tools::argument() must agree, so
// rename both together. The handlers capture nothing and reach the controller through its accessor
// at call time, so registering does not build it.
void register_desktop_tools() {
    using tools::register_tool;
    register_tool({"desktop_screenshot", {param("region"), param("app_name")}, [](const Json& a) {
                       return desktop_screenshot(tools::argument(a, "region"), tools::argument(a, "app_name"));
                   }});
    register_tool({"focus_app", {param("app_name", true)}, [](const Json& a) {
                       return focus_app(tools::argument(a, "app_name"));
                   }});
    register_tool({"desktop_click", {param("x"), param("y"), param("button"), param("clicks")}, [](const Json& a) {
                       return desktop_click(tools::argument(a, "x"), tools::argument(a, "y"),
                                            tools::argument(a, "button"), tools::argument(a, "clicks"));
                   }});
    register_tool({"desktop_type", {param("text", true), param("interval")}, [](const Json& a) {
                       return desktop_type(tools::argument(a, "text"), tools::argument(a, "interval"));
                   }});
    register_tool({"desktop_press_key", {param("key", true), param("presses")}, [](const Json& a) {
                       return desktop_press_key(tools::argument(a, "key"), tools::argument(a, "presses"));
                   }});
    register_tool({"desktop_hotkey", {param("keys", true)}, [](const Json& a) {
                       return desktop_hotkey(tools::argument(a, "keys"));
                   }});
    register_tool({"desktop_scroll", {param("amount", true), param("x"), param("y")}, [](const Json& a) {
                       return desktop_scroll(tools::argument(a, "amount"), tools::argument(a, "x"),
                                             tools::argument(a, "y"));
                   }});
    register_tool({"get_ui_summary", {param("app_name")}, [](const Json& a) {
                       return get_ui_summary(tools::argument(a, "app_name"));
                   }});
    register_tool({"click_ui_element",
                   {param("element_name", true), param("element_type"), param("app_name")},
                   [](const Json& a) {
                       return click_ui_element(tools::argument(a, "element_name"), tools::argument(a, "element_type"),
                                               tools::argument(a, "app_name"));
                   }});
    register_vision_tools();

    // The take-over baseline belongs to the native driver's monitor; on X11 there
    // is none, and building the controller is all the step does.
    tools::set_desktop_snapshot_hook([] {
        DesktopController& controller = get_desktop_controller();
        // The pointer is null on the portable backend, where there is no monitor to snapshot.
        if (controller.controller) controller.controller->snapshot_monitor();
    });
    // Neither hook runs inside guarded(), so a failure to build the controller or take the picture
    // reaches the hook's caller as an exception.
    tools::set_desktop_screenshot_hook([] { return get_desktop_controller().screenshot(std::nullopt); });
}

}  // namespace vantu::desktop
