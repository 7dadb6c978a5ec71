/*
 * Drives the macOS desktop by running command-line programs: cliclick for most pointer and key
 * work, osascript for key codes, shortcuts, wheel turns and application control, and screencapture
 * for images and recordings. Clicks, drags, scrolling and keyboard input first ask the monitor
 * whether the user has taken over, by comparing the pointer and front application with the last
 * snapshot; if so they return a record with a screenshot and do nothing else. None of the actions
 * renews that snapshot, so it has to be taken from outside after an action that moves the pointer
 * or switches applications. One driver object serves the whole process.
 */
#include "desktop/macos_computer_use.hpp"
#include "desktop/records.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/process.hpp"
#include "common/process_wide.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "desktop/command_runner.hpp"
#include "ui/terminal.hpp"

namespace vantu::desktop {

namespace {

using Output = CommandRun::Output;

std::string lower(const std::string& text) { return common::to_lower(text); }

std::string point(long long x, long long y) { return std::to_string(x) + "," + std::to_string(y); }

// Runs a command; a non-zero exit answers false with the run's text in `error`.
// A program that cannot be started (or runs past its limit) is an error of the call.
bool ran(const CommandRun& run, CommandResult& result, std::string& error) {
    // Separates two kinds of failure: a program that ran and reported an error becomes a failure
    // record in the caller, while one that never finished normally throws. The result is filled in
    // before either test, so a caller can still read its error output after a false answer.
    result = command_runner().run(run);
    if (result.outcome != CommandResult::Outcome::Exited) throw CommandFailed(run, result);
    if (result.exit_code != 0) {
        error = describe_failed_run(run, result);
        return false;
    }
    return true;
}

bool ran(const CommandRun& run, std::string& error) {
    CommandResult result;
    return ran(run, result, error);
}

// Each command is an argument of its own and cliclick carries them out in order within one run.
// {"m:10,20", "c:."} therefore moves first and then clicks where the pointer has arrived.
CommandRun cliclick(std::vector<std::string> commands, Output output = Output::Printed) {
    CommandRun run;
    run.argv = {"cliclick"};
    run.argv.insert(run.argv.end(), commands.begin(), commands.end());
    run.output = output;
    return run;
}

// Has no time limit unless the caller sets one. Output is captured by default so that the error
// text is at hand for failure messages.
CommandRun osascript(const std::string& script, Output output = Output::Captured) {
    return CommandRun{{"osascript", "-e", script}, output, std::nullopt};
}

// Our own JavaScript-for-Automation script for what cliclick cannot do: wheel
// turns and the middle and right buttons held. Only numbers we compute go in.
CommandRun jxa(const std::string& body) {
    return CommandRun{{"osascript", "-l", "JavaScript", "-e", "ObjC.import('CoreGraphics');\n" + body},
                      Output::Printed,
                      std::nullopt};
}

// kCGScrollEventUnitLine: a step of the wheel is a line, as a mouse wheel's notch
// is; the pixel unit (0) would move a page by a few pixels per step.
constexpr int kScrollUnitLine = 1;

// Posts one event per line instead of a single large one, and only the sign of the amount sets the
// direction. An amount of -3 gives a loop of three events with step -1.
std::string jxa_scroll(int amount) {
    const int step = amount > 0 ? 1 : -1;
    return "for (var i = 0; i < " + std::to_string(std::abs(amount)) +
           "; i++) { $.CGEventPost(0, $.CGEventCreateScrollWheelEvent(null, " + std::to_string(kScrollUnitLine) +
           ", 1, " + std::to_string(step) + ")); }";
}

// Core Graphics event types and button numbers for the buttons cliclick lacks.
struct HeldButton {
    int down, dragged, up, number;
};
// The values follow the field order down, dragged, up, number, so for the right button 7 is the
// drag and 4 the release.
constexpr HeldButton kRightButton{3, 7, 4, 1};
constexpr HeldButton kMiddleButton{25, 27, 26, 2};

// Defines the variable p that the posted events refer to, so this line must come first in a script
// body.
std::string jxa_pointer() { return "var p = $.CGEventGetLocation($.CGEventCreate(null));\n"; }

// The place is a JavaScript expression, not a pair of numbers: either p or a CGPointMake call.
std::string jxa_post(int type, const std::string& where, int button) {
    return "$.CGEventPost(0, $.CGEventCreateMouseEvent(null, " + std::to_string(type) + ", " + where + ", " +
           std::to_string(button) + "));\n";
}

// The pointer is read once, so all the clicks land on the same spot even if the mouse moves
// meanwhile.
std::string jxa_middle_clicks(int clicks) {
    std::string body = jxa_pointer();
    for (int i = 0; i < clicks; ++i) {
        body += jxa_post(kMiddleButton.down, "p", kMiddleButton.number);
        body += jxa_post(kMiddleButton.up, "p", kMiddleButton.number);
    }
    return body;
}

// Presses at the current pointer, drags to the target and releases there. The release must use the
// target as well, or the drag would end where it began.
std::string jxa_drag(const HeldButton& b, int x, int y) {
    const std::string target = "$.CGPointMake(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    return jxa_pointer() + jxa_post(b.down, "p", b.number) + jxa_post(b.dragged, target, b.number) +
           jxa_post(b.up, target, b.number);
}

// Expects exactly two whole numbers, so "512,384" gives the point 512, 384. Any other text gives
// no point instead of an error, and the caller decides what that means.
std::optional<ScreenPoint> parse_position(const std::string& output) {
    const std::vector<std::string> pieces = split(common::strip(output), ',');
    if (pieces.size() != 2) return std::nullopt;
    const auto x = parse_whole(pieces[0]), y = parse_whole(pieces[1]);
    if (!x || !y) return std::nullopt;
    return ScreenPoint{static_cast<int>(*x), static_cast<int>(*y)};
}

std::string region_text(const ScreenRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

// A capture screencapture wrote: a screenshot, or a recording of at most 60 s.
constexpr std::size_t kCaptureBytes = 1u << 30;

std::string read_whole(const std::string& path) {
    // The limit bounds how much is taken into memory. No bytes at all is an error here, because
    // the capture has just been reported as written.
    std::optional<std::string> bytes = common::read_file(path, kCaptureBytes);
    if (!bytes) throw std::runtime_error("Cannot read " + path);
    return std::move(*bytes);
}

// Expects a name already in lower case, as does applescript_modifier.
bool is_modifier(const std::string& lowered) {
    static const char* const names[] = {"command", "cmd", "ctrl", "control", "option", "alt", "shift"};
    for (const char* name : names)
        if (lowered == name) return true;
    return false;
}

// Call only with a name that is_modifier accepted: whatever matches none of the tests is taken for
// shift.
std::string applescript_modifier(const std::string& lowered) {
    if (lowered == "command" || lowered == "cmd") return "command";
    if (lowered == "ctrl" || lowered == "control") return "control";
    if (lowered == "option" || lowered == "alt") return "option";
    return "shift";
}

// Named keys of a key combination, by macOS virtual key code.
std::optional<int> hotkey_code(const std::string& lowered) {
    static const std::map<std::string, int> codes = {
        {"return", 36}, {"enter", 36}, {"tab", 48},     {"space", 49},     {"delete", 51},      {"backspace", 51},
        {"escape", 53}, {"esc", 53},   {"left", 123},   {"right", 124},    {"down", 125},       {"up", 126},
        {"home", 115},  {"end", 119},  {"pageup", 116}, {"pagedown", 121}, {"fwd-delete", 117}, {"f1", 122},
        {"f2", 120},    {"f3", 99},    {"f4", 118},     {"f5", 96},        {"f6", 97},          {"f7", 98},
        {"f8", 100},    {"f9", 101},   {"f10", 109},    {"f11", 103},      {"f12", 111}};
    if (auto it = codes.find(lowered); it != codes.end()) return it->second;
    return std::nullopt;
}

std::string display_interval(double interval) { return common::printed_form(Json(interval)); }

}  // namespace

std::string applescript_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The backslash has to be escaped along with the quote. If it were left alone, a text
        // ending in a backslash would cancel the quote that closes the literal.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::optional<ScreenPoint> query_mouse_position() {
    // The short limit keeps the take-over check from hanging an action. A failed or late run gives
    // no position, which human_interfered counts as interference.
    CommandRun run = cliclick({"p"}, Output::Captured);
    run.time_limit = 2.0;
    const CommandResult result = command_runner().run(run);
    if (!result.succeeded()) return std::nullopt;
    return parse_position(result.out);
}

// An empty string means the name could not be read. Unlike a missing pointer position,
// human_interfered does not count that as a change.
std::string get_frontmost_app() {
    CommandRun run =
        osascript("tell application \"System Events\" to get name of first process whose frontmost is true");
    run.time_limit = 2.0;
    const CommandResult result = command_runner().run(run);
    if (!result.succeeded()) return "";
    return common::strip(result.out);
}

// ---- monitor ----

void UserInputMonitor::snapshot() {
    mouse_pos_ = query_mouse_position();
    front_app_ = get_frontmost_app();
    has_baseline_ = true;
}

bool UserInputMonitor::human_interfered() {
    // Without a first snapshot there is nothing to compare with, so actions go ahead.
    if (!has_baseline_) return false;
    const std::optional<ScreenPoint> now = query_mouse_position();
    const std::string app = get_frontmost_app();
    // An unknown position, now or in the snapshot, counts as interference: the action stops when
    // it cannot be shown that the pointer stayed put.
    if (!mouse_pos_ || !now) return true;
    const double dx = now->x - mouse_pos_->x, dy = now->y - mouse_pos_->y;
    // Small shifts are tolerated up to and including 20 units in a straight line. A shift of 12
    // and 16 measures exactly 20 and passes, while 15 and 15 measures about 21.2 and counts as
    // moved.
    const bool moved = std::sqrt(dx * dx + dy * dy) > 20;
    // Both names must be known before a difference counts, so one failed query does not stop the
    // action.
    const bool switched = !front_app_.empty() && !app.empty() && app != front_app_;
    return moved || switched;
}

// ---- set-up ----

MacOSComputerUse::MacOSComputerUse() {
    // The checks run before the directory is made, so a failed construction leaves nothing on
    // disk.
    if (common::system_name() != "Darwin") throw std::runtime_error("MacOSComputerUse only works on macOS");
    const CommandRun presence = cliclick({"-V"}, Output::Discarded);
    const CommandResult found = command_runner().run(presence);
    // A missing program and one that answers with an error both get the install hint. Other
    // outcomes, such as a start failure, are reported as they are, since installing would not
    // help.
    if (found.outcome == CommandResult::Outcome::NotFound ||
        (found.outcome == CommandResult::Outcome::Exited && found.exit_code != 0)) {
        throw std::runtime_error("cliclick not installed. Run: brew install cliclick");
    }
    if (!found.succeeded()) throw CommandFailed(presence, found);
    screenshots_dir = common::vantu_home() / "screenshots";
    common::ensure_dir(screenshots_dir);
    std::tie(screen_width, screen_height) = query_screen_size();
}

// Uses the first display whose line can be read and falls back to 1920 by 1080 if none can. A line
// "Resolution: 2560 x 1600 Retina" is cut after the colon, split at the x and reduced to its
// digits, which gives 2560 and 1600.
std::pair<int, int> MacOSComputerUse::query_screen_size() {
    const CommandRun run{{"system_profiler", "SPDisplaysDataType"}, Output::Captured, std::nullopt};
    const CommandResult result = command_runner().run(run);
    if (!result.succeeded()) {
        ui::print_out("Warning: Could not detect screen size: " + describe_failed_run(run, result) + "\n");
        return {1920, 1080};
    }
    for (const std::string& line : split(result.out, '\n')) {
        if (line.find("Resolution:") == std::string::npos) continue;
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        // The value ends at a second colon, if the line has one.
        const std::string value =
            common::strip(line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
        const std::vector<std::string> sides = split(value, 'x');
        if (sides.size() != 2) continue;
        std::string width, height;
        for (char c : sides[0])
            if (c >= '0' && c <= '9') width += c;
        for (char c : sides[1])
            if (c >= '0' && c <= '9') height += c;
        if (width.empty() || height.empty()) continue;
        try {
            // A number too large for int skips the line instead of failing the constructor.
            return {std::stoi(width), std::stoi(height)};
        } catch (const std::out_of_range&) {
            continue;
        }
    }
    return {1920, 1080};
}

// No value means the action may go on; otherwise the caller returns this record unchanged or with
// its own message. The screenshot shows the state the user left, and taking it can itself throw,
// which type_text has to allow for.
std::optional<Json> MacOSComputerUse::check_before_action() {
    if (!monitor_.human_interfered()) return std::nullopt;
    Json record = Json::object();
    record["success"] = false;
    record["interrupted"] = true;
    record["message"] = kInterruptedMessage;
    record["screenshot"] = screenshot(std::nullopt);
    return record;
}

// ---- captures ----

std::string MacOSComputerUse::screenshot(const std::optional<ScreenRect>& region) {
    // The time in milliseconds keeps the names of successive captures apart.
    const std::string path = (screenshots_dir / ("screen_" + std::to_string(now_ms()) + ".png")).string();
    CommandRun run{{"screencapture", "-x"}, Output::Printed, std::nullopt};
    if (region) run.argv.insert(run.argv.end(), {"-R", region_text(*region)});
    run.argv.push_back(path);
    run_checked(run);
    return path;
}

std::string MacOSComputerUse::screenshot_bytes(const std::optional<ScreenRect>& region) {
    return read_whole(screenshot(region));
}

// Forces the length into 1 to 60 seconds: 0.5 becomes 1, 90 becomes 60 and 12.5 stays. Only a JSON
// number is accepted, so the string "5" throws.
double recording_seconds(const Json& duration) {
    if (!duration.is_number()) throw std::invalid_argument("duration must be a number of seconds");
    const double seconds = duration.get<double>();
    return seconds < 1 ? 1 : (seconds > 60 ? 60 : seconds);
}

std::string MacOSComputerUse::record_screen(const Json& duration, const std::optional<ScreenRect>& region) {
    const double seconds = recording_seconds(duration);
    const std::string path = (screenshots_dir / ("recording_" + std::to_string(now_ms()) + ".mov")).string();
    CommandRun run{{"screencapture", "-v", "-V", common::printed_form(Json(seconds))}, Output::Printed, std::nullopt};
    // Replaces the value after -V, at index 3, so that whole seconds are passed as "5" and not in
    // the printed form of a floating-point number. The index depends on the order of the arguments
    // above.
    if (seconds == std::floor(seconds)) run.argv[3] = std::to_string(static_cast<long long>(seconds));
    if (region) run.argv.insert(run.argv.end(), {"-R", region_text(*region)});
    run.argv.push_back(path);
    run_checked(run);
    return path;
}

std::string MacOSComputerUse::record_screen_bytes(const Json& duration, const std::optional<ScreenRect>& region) {
    return read_whole(record_screen(duration, region));
}

// ---- pointer ----

Json MacOSComputerUse::mouse_move(int x, int y, double /*duration*/) {
    // Moves without asking the monitor first, unlike the click, drag and scroll below.
    std::string error;
    if (!ran(cliclick({"m:" + point(x, y)}), error)) return failure(error);
    Json record = Json::object();
    record["success"] = true;
    record["position"] = Json{{"x", x}, {"y", y}};
    record["message"] = "Moved to (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    return record;
}

// The pointer moves only if both coordinates are given; otherwise the click falls where it is. For
// left and right the move and the clicks go into one cliclick run: two left clicks at 10, 20
// become "m:10,20", "c:.", "c:.".
Json MacOSComputerUse::mouse_click(std::optional<int> x, std::optional<int> y, const std::string& button, int clicks) {
    if (auto interrupted = check_before_action()) return *interrupted;
    const std::string name = lower(button);
    std::vector<std::string> actions;
    if (x && y) actions.push_back("m:" + point(*x, *y));
    std::string error;
    if (name == "middle") {
        // The move has to finish in a run of its own, because the script that follows reads the
        // pointer's position to know where to click.
        if (!actions.empty() && !ran(cliclick(actions), error)) return failure(error);
        if (clicks > 0 && !ran(jxa(jxa_middle_clicks(clicks)), error)) return failure(error);
    } else {
        // Any name other than middle or right ends up here as a left click.
        const std::string code = name == "right" ? "rc:." : "c:.";
        for (int i = 0; i < clicks; ++i) actions.push_back(code);
        if (!ran(cliclick(actions), error)) return failure(error);
    }
    const std::string place =
        (x && y) ? "(" + std::to_string(*x) + ", " + std::to_string(*y) + ")" : "current position";
    // Works on whole characters, so a first letter of several bytes is not cut apart. "LEFT" is
    // shown as "Left".
    const std::u32string chars = common::to_u32(button);
    const std::string capitalised =
        chars.empty() ? ""
                      : common::to_upper(common::to_utf8(chars.substr(0, 1))) + lower(common::to_utf8(chars.substr(1)));
    return success_message(capitalised + " clicked " + std::to_string(clicks) + "x at " + place);
}

Json MacOSComputerUse::mouse_drag(int x, int y, double /*duration*/, const std::string& button) {
    if (auto interrupted = check_before_action()) return *interrupted;
    const std::string name = lower(button);
    std::string error;
    bool ok = true;
    // Right and middle drags are built from Core Graphics events, every other name uses cliclick's
    // own press, move and release. All three start from the current pointer position.
    if (name == "right") ok = ran(jxa(jxa_drag(kRightButton, x, y)), error);
    else if (name == "middle") ok = ran(jxa(jxa_drag(kMiddleButton, x, y)), error);
    else ok = ran(cliclick({"dd:.", "dm:" + point(x, y), "du:" + point(x, y)}), error);
    if (!ok) return failure(error);
    return success_message("Dragged to (" + std::to_string(x) + ", " + std::to_string(y) + ")");
}

Json MacOSComputerUse::scroll(int amount, std::optional<int> x, std::optional<int> y) {
    if (auto interrupted = check_before_action()) return *interrupted;
    std::string error;
    // The move comes first because wheel events act on what lies under the pointer. A single
    // coordinate without the other is ignored.
    if (x && y && !ran(cliclick({"m:" + point(*x, *y)}), error)) return failure(error);
    if (amount != 0 && !ran(jxa(jxa_scroll(amount)), error)) return failure(error);
    // The amount is widened before its sign is dropped, since the smallest int has no positive
    // counterpart.
    return success_message(std::string("Scrolled ") + (amount > 0 ? "up" : "down") + " by " +
                           std::to_string(std::abs(static_cast<long long>(amount))));
}

// Runs the same query as query_mouse_position, but without a time limit and with a reason when it
// fails.
Json MacOSComputerUse::get_mouse_position() {
    const CommandRun run = cliclick({"p"}, Output::Captured);
    const CommandResult result = command_runner().run(run);
    if (!result.succeeded()) return failure(describe_failed_run(run, result));
    const std::optional<ScreenPoint> at = parse_position(result.out);
    if (!at) return failure("Cannot read the pointer position from '" + common::strip(result.out) + "'");
    Json record = Json::object();
    record["success"] = true;
    record["position"] = Json{{"x", at->x}, {"y", at->y}};
    return record;
}

// Gives the size found when the driver was made; a display changed later is not noticed.
Json MacOSComputerUse::get_screen_size() {
    Json record = Json::object();
    record["success"] = true;
    record["width"] = screen_width;
    record["height"] = screen_height;
    return record;
}

// ---- keyboard ----

Json MacOSComputerUse::type_text(const std::string& text, double interval) {
    // Types one character per cliclick run, so typing can stop between characters. The text is
    // split into code points, because a single byte of a longer character could not be typed.
    if (auto interrupted = check_before_action()) return *interrupted;
    const std::u32string chars = common::to_u32(text);
    std::string error;
    for (size_t i = 0; i < chars.size(); ++i) {
        // Looks again after every 20 characters: a text of 45 is checked before the first one,
        // after 20 and after 40.
        if (i > 0 && i % 20 == 0) {
            std::optional<Json> interrupted;
            // Part of the text is already typed here, so a command that fails during the check
            // becomes a failure record instead of leaving as an exception.
            try {
                interrupted = check_before_action();
            } catch (const CommandFailed& failed) {
                return failure(failed.what());
            }
            if (interrupted) {
                (*interrupted)["message"] = "Paused after typing " + std::to_string(i) + "/" +
                                            std::to_string(chars.size()) +
                                            " chars — user moved the mouse or switched apps.";
                return *interrupted;
            }
        }
        // Output is discarded, since there is one run for every character.
        if (!ran(cliclick({"t:" + common::to_utf8(chars.substr(i, 1))}, Output::Discarded), error)) {
            return failure(error);
        }
        if (interval > 0) common::interruptible_sleep(interval);
    }
    return success_message("Typed " + std::to_string(chars.size()) + " characters with " + display_interval(interval) +
                           "s delay");
}

// An unknown name falls back to the code for return. press_key passes only names from its own
// table, so it does not reach that fallback.
int MacOSComputerUse::get_keycode(const std::string& key) {
    static const std::map<std::string, int> codes = {{"return", 36}, {"tab", 48},    {"space", 49},
                                                     {"escape", 53}, {"delete", 51}, {"enter", 76}};
    if (auto it = codes.find(key); it != codes.end()) return it->second;
    return 36;
}

// Tries three routes in turn: a modifier is refused, a few common keys go to System Events as key
// codes, and the rest go to cliclick. A count of zero presses nothing and still reports success.
Json MacOSComputerUse::press_key(const std::string& key, int presses) {
    if (auto interrupted = check_before_action()) return *interrupted;
    const std::string name = lower(key);
    if (is_modifier(name)) {
        return failure("Modifier key '" + key +
                       "' cannot be pressed alone. Use desktop_hotkey() instead (e.g., desktop_hotkey(['command', "
                       "'t']) for new tab).");
    }
    // Translates aliases into the names get_keycode is asked for: "esc" becomes "escape" and then
    // 53, and "enter" becomes "return" and then 36.
    static const std::map<std::string, std::string> applescript_keys = {{"enter", "return"},  {"return", "return"},
                                                                        {"tab", "tab"},       {"esc", "escape"},
                                                                        {"escape", "escape"}, {"space", "space"}};
    std::string error;
    if (auto it = applescript_keys.find(name); it != applescript_keys.end()) {
        const std::string script =
            "tell application \"System Events\" to key code " + std::to_string(get_keycode(it->second));
        for (int i = 0; i < presses; ++i) {
            common::interruptible_sleep(0.1);
            if (!ran(osascript(script), error)) return failure("Key press error: " + error + ". Key may be invalid.");
        }
        return success_message("Pressed '" + key + "' " + std::to_string(presses) + "x (via AppleScript)");
    }
    static const std::map<std::string, std::string> key_map = {{"up", "kp:arrow-up"},
                                                               {"down", "kp:arrow-down"},
                                                               {"left", "kp:arrow-left"},
                                                               {"right", "kp:arrow-right"},
                                                               {"home", "kp:home"},
                                                               {"end", "kp:end"},
                                                               {"pageup", "kp:page-up"},
                                                               {"pagedown", "kp:page-down"},
                                                               {"delete", "kp:delete"},
                                                               {"backspace", "kp:delete"},
                                                               {"fwd-delete", "kp:fwd-delete"}};
    const auto it = key_map.find(name);
    // A name outside the table is handed to cliclick with the caller's own spelling, so cliclick
    // decides whether it exists: "f5" becomes "kp:f5".
    const std::string command = it != key_map.end() ? it->second : "kp:" + key;
    for (int i = 0; i < presses; ++i) {
        if (!ran(cliclick({command}), error)) return failure("Key press error: " + error + ". Key may be invalid.");
    }
    return success_message("Pressed '" + key + "' " + std::to_string(presses) + "x");
}

// Sorts the keys into modifiers and exactly one main key, whatever their order. ["command",
// "shift", "t"] becomes: keystroke "t" using {command down, shift down}.
Json MacOSComputerUse::hotkey(const std::vector<std::string>& keys) {
    if (auto interrupted = check_before_action()) return *interrupted;
    std::vector<std::string> modifiers, main_keys;
    for (const std::string& key : keys) {
        const std::string name = lower(key);
        // Main keys are kept in lower case, so "T" means the key t; a capital needs shift among
        // the keys.
        if (is_modifier(name)) modifiers.push_back(applescript_modifier(name));
        else main_keys.push_back(name);
    }
    // The second test catches an empty string given as the main key.
    if (main_keys.empty() || main_keys.back().empty()) {
        return failure("Hotkey must include at least one non-modifier key (e.g., ['command', 'c'])");
    }
    if (main_keys.size() > 1) {
        std::string listed;
        for (const std::string& k : main_keys) listed += (listed.empty() ? "" : ", ") + k;
        return failure("Hotkey can include only one non-modifier key, got: " + listed);
    }
    const std::string& main_key = main_keys.front();
    std::string action;
    // Named keys are looked up first. Only a single character may become a keystroke, because
    // AppleScript would type a longer word out letter by letter.
    if (const auto code = hotkey_code(main_key)) {
        action = "key code " + std::to_string(*code);
    } else if (common::to_u32(main_key).size() == 1) {
        action = "keystroke \"" + applescript_escape(main_key) + "\"";
    } else {
        return failure("Unknown key '" + main_key + "' in hotkey");
    }
    std::string script = "tell application \"System Events\" to " + action;
    if (!modifiers.empty()) {
        script += " using {";
        for (size_t i = 0; i < modifiers.size(); ++i) script += (i ? ", " : "") + modifiers[i] + " down";
        script += "}";
    }
    const CommandRun run = osascript(script);
    CommandResult result;
    std::string error;
    // Prefers the script's own error output and uses the general description only if there is
    // none.
    if (!ran(run, result, error)) return failure("AppleScript error: " + (result.err.empty() ? error : result.err));
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) joined += (i ? "+" : "") + keys[i];
    return success_message("Pressed hotkey: " + joined);
}

// ---- applications ----

Json MacOSComputerUse::focus_app(const std::string& app_name) {
    // Does not consult the monitor. Bringing an application forward changes what the next check
    // compares, so the snapshot needs renewing afterwards.
    const CommandRun run = osascript("tell application \"" + applescript_escape(app_name) + "\" to activate");
    CommandResult result;
    std::string error;
    if (ran(run, result, error)) return success_message("Focused application: " + app_name);
    return failure("Failed to focus " + app_name + ": " + (result.err.empty() ? error : result.err));
}

namespace {

std::string window_script(const std::string& escaped_name) {
    const std::string s12(12, ' '), s16(16, ' '), s20(20, ' ');
    return "\n" + s12 + "tell application \"System Events\"\n" + s16 + "tell process \"" + escaped_name + "\"\n" + s20 +
           "set frontWindow to window 1\n" + s20 + "set {x, y} to position of frontWindow\n" + s20 +
           "set {w, h} to size of frontWindow\n" + s20 + "return {x, y, w, h}\n" + s16 + "end tell\n" + s12 +
           "end tell\n" + s12;
}

// Spaces and slashes become underscores, since a slash would otherwise name a directory: "My
// App/2" gives "my_app_2".
std::string file_name_part(const std::string& app_name) {
    std::string name = common::to_lower(app_name);
    for (char& c : name)
        if (c == ' ' || c == '/') c = '_';
    return name;
}

}  // namespace

// Brings the application forward, asks for the bounds of its front window and captures that
// rectangle. A standard exception on the way is printed and leads to a full-screen capture, so the
// caller gets a path unless that capture fails too.
std::string MacOSComputerUse::screenshot_app(const std::string& app_name) {
    try {
        const std::string escaped = applescript_escape(app_name);
        run_checked(osascript("tell application \"" + escaped + "\" to activate"));
        // Gives the window time to come to the front; the capture takes whatever is visible in the
        // rectangle, including other windows on top.
        common::interruptible_sleep(0.5);
        const CommandResult bounds = run_checked(osascript(window_script(escaped)));
        std::vector<long long> numbers;
        // The script returns a list, which osascript prints with commas, such as "0, 25, 1440,
        // 875" for left, top, width and height.
        for (const std::string& piece : split(common::strip(bounds.out), ',')) {
            const auto number = parse_whole(piece);
            if (!number) throw std::runtime_error("The window bounds are not four whole numbers: " + bounds.out);
            numbers.push_back(*number);
        }
        if (numbers.size() != 4)
            throw std::runtime_error("The window bounds are not four whole numbers: " + bounds.out);
        const std::string path =
            (screenshots_dir / (file_name_part(app_name) + "_" + std::to_string(now_ms()) + ".png")).string();
        run_checked(CommandRun{{"screencapture", "-x", "-R",
                                std::to_string(numbers[0]) + "," + std::to_string(numbers[1]) + "," +
                                    std::to_string(numbers[2]) + "," + std::to_string(numbers[3]),
                                path},
                               Output::Printed,
                               std::nullopt});
        return path;
    } catch (const std::exception& error) {
        // The message may contain text printed by another program, so it goes through
        // terminal_safe before it reaches the terminal.
        ui::print_out("App-specific screenshot failed (" + common::terminal_safe(error.what()) +
                      "), taking full screen...\n");
    }
    return screenshot(std::nullopt);
}

// ---- the process-wide driver ----

bool macos_driver_present() { return true; }

namespace {
// Never defined: it serves only as a type that gives the driver a slot of its own in process_wide.
struct DriverSlot;
}  // namespace

// The driver is built on first use, so a missing cliclick or another system shows up as an
// exception here and not at start-up.
NativeDriver& get_macos_controller() {
    return *common::process_wide<MacOSComputerUse*, DriverSlot>().get_or_make([] { return new MacOSComputerUse(); });
}

// Deletes the driver and clears the slot, so that the next request builds a new one. References
// obtained earlier become invalid, and the old monitor snapshot is lost with the object.
void forget_macos_controller_for_test() {
    common::process_wide<MacOSComputerUse*, DriverSlot>().with([](MacOSComputerUse*& driver) {
        delete driver;
        driver = nullptr;
    });
}

}  // namespace vantu::desktop
