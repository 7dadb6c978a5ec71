/*
 * Drives one browser session over the DevTools protocol and turns page actions into JSON records.
 * Each action takes the mutex, has page_locked start or replace the session if needed, and only
 * then uses it. The helpers at the top send the protocol calls and throw on failure; most actions
 * catch that and answer with a success flag of false and the error text, while the screenshot and
 * keyboard_type calls let it reach their caller. Functions ending in _locked expect the mutex to
 * be held already.
 */
#include "browser/browser_manager.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/keyboard.hpp"
#include "browser/page_scripts.hpp"
#include "common/devtools_client.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace vantu::browser {

namespace fs = std::filesystem;

namespace {

// Wall-clock time rather than a steady clock, because the value names screenshot files and should
// go on rising from one run of the program to the next.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- Page operations the actions are made of ----

// Runs an expression in the page, promises awaited; its value by value.
Json run(BrowserProcess& b, const std::string& expression, long long timeout_ms, bool whole_exception_text = false) {
    const Json reply =
        b.call("Runtime.evaluate",
               {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}},
               timeout_ms);
    // An exception thrown in the page arrives inside an otherwise successful reply, so it has to
    // be looked for here and rethrown. By default its text first goes through own_script_error.
    if (reply.contains("exceptionDetails")) {
        const std::string text = exception_text(reply["exceptionDetails"]);
        throw std::runtime_error(whole_exception_text ? text : own_script_error(text));
    }
    return reply["result"];
}

void mouse_click(BrowserProcess& b, double x, double y, const std::string& button, long long timeout_ms) {
    static const std::set<std::string> buttons = {"left", "right", "middle"};
    // Checked before any event is sent, so an unknown button leaves the page untouched.
    if (!buttons.count(button)) throw std::runtime_error("button: expected one of (left|right|middle)");
    b.call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}, timeout_ms);
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        b.call("Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", 1}},
               timeout_ms);
    }
    // Recorded only after the press and release went through; the session's mouse position is
    // where scroll later sends its wheel event.
    b.set_mouse(x, y);
}

// Clicks the element `selector` picks once it is visible and hit at its centre.
void click_selector(BrowserProcess& b, const std::string& selector, const std::string& button, long long timeout_ms) {
    // The script gets the time limit itself and the protocol call 5000 ms more, so the script can
    // report its own timeout before the call gives up: a limit of 3000 allows the call 8000. The
    // other scripts that take a limit are run the same way.
    const Json point = value_of(run(b, click_point_script(selector, timeout_ms), timeout_ms + 5000));
    mouse_click(b, point["x"].get<double>(), point["y"].get<double>(), button, timeout_ms);
}

// Goes one code point at a time. A character for which typing_events has no key events is inserted
// as text instead, so it still reaches the page.
void type_keys(BrowserProcess& b, const std::string& text, long long timeout_ms) {
    for (const char32_t cp : common::to_u32(text)) {
        const std::string character = common::to_utf8(std::u32string(1, cp));
        const std::vector<Json> events = typing_events(character);
        if (events.empty()) {
            b.call("Input.insertText", {{"text", character}}, timeout_ms);
        } else {
            for (const Json& event : events) b.call("Input.dispatchKeyEvent", event, timeout_ms);
        }
    }
}

std::string page_url(BrowserProcess& b) {
    const std::string href = value_of(run(b, kLocationHref, 30000)).get<std::string>();
    if (href.rfind("chrome-error://", 0) != 0) return href;
    // An error page stands at the address whose loading failed.
    return b.target_info().value("url", href);
}

std::string page_title(BrowserProcess& b) { return value_of(run(b, kDocumentTitle, 30000)).get<std::string>(); }

std::string capture_png(BrowserProcess& b, bool full_page, long long timeout_ms) {
    Json params = {{"format", "png"}};
    // Without a clip only the viewport is captured. The full page is clipped from the origin in
    // CSS pixels, with fractions rounded up so that no edge is cut: a height of 2400.3 gives 2401,
    // and a content width of 1265 in a 1280 viewport gives 1280.
    if (full_page) {
        const Json metrics = b.call("Page.getLayoutMetrics", Json::object(), timeout_ms);
        const Json& size = metrics["cssContentSize"];
        params["captureBeyondViewport"] = true;
        // At least the viewport's width: the content's leaves out the scroll bar.
        const double width = std::max<double>(b.viewport_width(), std::ceil(size["width"].get<double>()));
        params["clip"] = {
            {"x", 0}, {"y", 0}, {"width", width}, {"height", std::ceil(size["height"].get<double>())}, {"scale", 1}};
    }
    const Json shot = b.call("Page.captureScreenshot", params, timeout_ms);
    return common::base64_decode(shot["data"].get<std::string>());
}

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// Maps the accepted wait_until words to the protocol's lifecycle event names. The empty name for
// "commit" tells goto_url not to wait for an event.
const std::map<std::string, std::string>& lifecycle_names() {
    static const std::map<std::string, std::string> names = {
        {"load", "load"}, {"domcontentloaded", "DOMContentLoaded"}, {"networkidle", "networkIdle"}, {"commit", ""}};
    return names;
}

}  // namespace

// ---- Manager ----

BrowserManager::BrowserManager(const BrowserTimeouts* timeouts)
    : timeouts_(timeouts), screenshots_dir_(common::vantu_home() / "screenshots") {
    // The manager keeps only a pointer to the timeouts, so an object passed by the caller must
    // outlive it. The defaults are static for the same reason.
    static const BrowserTimeouts real_timeouts;
    if (!timeouts_) timeouts_ = &real_timeouts;
    try {
        common::ensure_dir(screenshots_dir_);
    } catch (const std::exception&) {
        // Only the screenshot action needs it; it fails there when it is missing.
    }
}

BrowserManager::~BrowserManager() {
    // Waits for an action still running on another thread before the session is ended.
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_) session_->end(false);
}

// Never starts a browser: without a session the answer is empty. A lost session that has not been
// replaced yet is still asked for its pid.
std::optional<int> BrowserManager::browser_pid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->pid();
}

std::optional<fs::path> BrowserManager::profile_dir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->profile();
}

// A variable that is set but empty counts as no display. page_locked launches headless when this
// returns false.
bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

void BrowserManager::start(bool headless, int viewport_width, int viewport_height) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A live session is kept as it is, so the arguments take effect only when there is none or it
    // was lost.
    if (session_ && !session_lost()) return;
    start_locked(headless, viewport_width, viewport_height);
}

void BrowserManager::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
}

// The caller must hold the mutex. Stopping without a session does nothing, so a repeated stop is
// harmless.
void BrowserManager::stop_locked() {
    if (!session_) return;
    session_->end(true);
    session_.reset();
}

// Having no session counts as lost too, so code that goes on to end the session must also test the
// pointer.
bool BrowserManager::session_lost() const { return !session_ || session_->lost(); }

Page BrowserManager::get_page() {
    std::lock_guard<std::mutex> lock(mutex_);
    return page_locked();
}

// The caller must hold the mutex, which is not recursive: an action calling get_page instead would
// lock it twice. Actions call this before they dereference session_, since it leaves a session in
// place or throws.
Page BrowserManager::page_locked() {
    // A page closed from outside, a crashed renderer or an ended browser: start over.
    if (session_ && session_lost()) {
        session_->end(false);
        session_.reset();
    }
    if (!session_) start_locked(!display_available(), 1280, 720);
    return session_->page();
}

void BrowserManager::start_locked(bool headless, int viewport_width, int viewport_height) {
    // start can arrive here with a lost session still in place, which is ended before its
    // replacement is launched.
    if (session_) {
        session_->end(false);
        session_.reset();
    }
    session_ = BrowserProcess::launch(headless, viewport_width, viewport_height, timeouts_->launch_ms);
}

// ---- Page actions ----

Json BrowserManager::goto_url(const std::string& url, const std::string& wait_until) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    std::string address = url;
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) address = "http://" + address;
    try {
        const auto names = lifecycle_names();
        const auto event = names.find(wait_until);
        // An unknown word is refused before navigation begins, so the current page stays where it
        // is.
        if (event == names.end()) {
            throw std::runtime_error("wait_until: expected one of (load|domcontentloaded|networkidle|commit)");
        }
        const long long limit = timeouts_->navigation_ms;
        // One deadline covers both the navigate call and the wait for the event. With a limit of
        // 30000 ms, a call that took 12 seconds leaves 18 for the wait; the clamp to zero below
        // keeps an overrun from giving a negative time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        const std::string timeout_text = "Timeout " + std::to_string(limit) + "ms exceeded navigating to " + address;
        std::string loader;
        try {
            const Json reply = s.call("Page.navigate", {{"url", address}}, limit);
            // A failed load, such as an unknown host, is reported as errorText in a normal reply
            // rather than as a failed call.
            if (reply.contains("errorText") && !reply["errorText"].get<std::string>().empty()) {
                throw std::runtime_error(reply["errorText"].get<std::string>() + " at " + address);
            }
            loader = reply.value("loaderId", "");
            // There is no loader id when the navigation stays in the same document, as with a
            // changed fragment; no new lifecycle events would come, so waiting would only run into
            // the timeout.
            if (!event->second.empty() && !loader.empty()) {
                const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                s.wait_for_lifecycle(loader, event->second, std::max(0.0, left), wait_until);
            }
        } catch (const common::DevToolsTimeout&) {
            // Loading is stopped so that the abandoned navigation does not go on under the next
            // action. A failure to stop is ignored, because the timeout is the error to report.
            try {
                s.call("Page.stopLoading", Json::object(), 5000);
            } catch (const std::exception&) {}
            throw std::runtime_error(timeout_text);
        }
        // Stays null when the session knows no status for this document.
        Json status = nullptr;
        if (const auto found = s.document_status(loader)) status = *found;
        Json record = {{"success", true}};
        record["url"] = page_url(s);
        record["title"] = page_title(s);
        record["status"] = status;
        return record;
    } catch (const std::exception& error) {
        Json record = failure(error.what());
        // The failure record tells where the page stands now. Reading that can fail as well, and
        // must not replace the first error, so the address is then null.
        try {
            record["current_url"] = page_url(s);
        } catch (const std::exception&) {
            record["current_url"] = nullptr;
        }
        return record;
    }
}

Json BrowserManager::click(const std::optional<std::string>& selector, std::optional<long long> x,
                           std::optional<long long> y, const std::string& button) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    try {
        // A non-empty selector wins over coordinates. "Sign in" is tried as a selector first and
        // then as "text=Sign in", reported as "text:Sign in"; each attempt has the full click
        // limit, so a failing click can take twice as long.
        if (selector && !selector->empty()) {
            try {
                click_selector(s, *selector, button, timeouts_->click_ms);
                return {{"success", true}, {"clicked", *selector}};
            } catch (const std::exception&) {
                // Not a selector that picks anything clickable: the element showing that text.
            }
            click_selector(s, "text=" + *selector, button, timeouts_->click_ms);
            return {{"success", true}, {"clicked", "text:" + *selector}};
        }
        if (x && y) {
            mouse_click(s, static_cast<double>(*x), static_cast<double>(*y), button, timeouts_->action_ms);
            return {{"success", true}, {"clicked", "(" + std::to_string(*x) + ", " + std::to_string(*y) + ")"}};
        }
        return failure("Must provide selector or coordinates");
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::type_text(const std::string& selector, const std::string& text, bool clear) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    const long long t = timeouts_->action_ms;
    try {
        if (clear) {
            // Select everything, then insert: the page sees the input events typing makes.
            run(s, select_content_script(selector, text, t), t + 5000);
            if (!text.empty()) s.call("Input.insertText", {{"text", text}}, t);
        } else {
            // The caret goes to the end first, so the text is added after what the field already
            // holds, with key events for each character instead of one insertion.
            run(s, caret_at_end_script(selector, t), t + 5000);
            type_keys(s, text, t);
        }
        return {{"success", true}, {"typed", text}, {"selector", selector}};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::press_key(const std::string& key, const std::optional<std::string>& selector) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    const long long t = timeouts_->action_ms;
    try {
        // Built before the focus moves, so a key name that makes this throw changes nothing in the
        // page.
        const std::vector<Json> events = key_press_events(key);
        // Without a selector the key goes to whatever has the focus.
        if (selector && !selector->empty()) {
            run(s, focus_script(*selector, t), t + 5000);
        }
        for (const Json& event : events) s.call("Input.dispatchKeyEvent", event, t);
        return {{"success", true}, {"key", key}};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::scroll(long long x, long long y) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    try {
        // Here x and y are wheel distances, not a position; the event is placed at the session's
        // mouse position, which decides the element that scrolls.
        s.call("Input.dispatchMouseEvent",
               {{"type", "mouseWheel"}, {"x", s.mouse_x()}, {"y", s.mouse_y()}, {"deltaX", x}, {"deltaY", y}},
               timeouts_->action_ms);
        return {{"success", true}, {"scrolled", {{"x", x}, {"y", y}}}};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::get_dom() {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    try {
        const std::string html = value_of(run(s, kDocumentHtml, timeouts_->action_ms)).get<std::string>();
        Json record = {{"success", true}};
        record["url"] = page_url(s);
        record["title"] = page_title(s);
        record["html"] = html;
        // Counted in code points, not bytes: "é" adds one although it takes two bytes in UTF-8.
        record["html_length"] = common::cp_length(html);
        return record;
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::evaluate(const std::string& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    const long long t = timeouts_->action_ms;
    try {
        // The value is not requested directly, so an object or function comes back as a handle
        // with an objectId, which the second call needs. A primitive such as the result of "40 +
        // 2" has no handle and skips that step.
        const Json reply = s.call(
            "Runtime.evaluate",
            {{"expression", script}, {"awaitPromise", true}, {"userGesture", true}, {"objectGroup", "vantu-evaluate"}},
            t);
        if (reply.contains("exceptionDetails")) throw std::runtime_error(exception_text(reply["exceptionDetails"]));
        Json result = reply["result"];
        if (result.contains("objectId")) {
            // A function expression is called, its promise awaited; objects come back as plain data.
            const Json plain = s.call("Runtime.callFunctionOn",
                                      {{"functionDeclaration", kPlainValue},
                                       {"objectId", result["objectId"]},
                                       {"arguments", {{{"value", result.value("type", "") == "function"}}}},
                                       {"returnByValue", true},
                                       {"awaitPromise", true},
                                       {"userGesture", true}},
                                      t);
            // Released before the exception check, so that a script whose second step threw does
            // not leave its objects held in the page.
            s.call("Runtime.releaseObjectGroup", {{"objectGroup", "vantu-evaluate"}}, t);
            if (plain.contains("exceptionDetails")) throw std::runtime_error(exception_text(plain["exceptionDetails"]));
            result = plain["result"];
        }
        return {{"success", true}, {"result", value_of(result)}};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::wait_for_selector(const std::string& selector, long long timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    BrowserProcess& s = *session_;
    try {
        // The limit comes from the caller here, not from the manager's timeouts.
        run(s, wait_visible_script(selector, timeout), timeout + 5000);
        return {{"success", true}, {"selector", selector}, {"found", true}};
    } catch (const std::exception& error) {
        Json record = failure(error.what());
        record["selector"] = selector;
        return record;
    }
}

// Returns the path as text and throws on failure instead of giving a record. The picture is
// captured before the file is written, so a failed capture leaves no file.
std::string BrowserManager::screenshot(bool full_page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    const fs::path path = screenshots_dir_ / ("screenshot_" + std::to_string(now_ms()) + ".png");
    const std::string png = capture_png(*session_, full_page, timeouts_->action_ms);
    common::write_file_atomic(path, png);
    return path.string();
}

void BrowserManager::screenshot_to(const fs::path& path, bool full_page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    // Owner only: the page may show what the user is signed in to.
    common::write_file_atomic(path, capture_png(*session_, full_page, timeouts_->action_ms), 0600);
}

// Types into whatever has the focus, without choosing an element first, and throws on failure.
void BrowserManager::keyboard_type(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    type_keys(*session_, text, timeouts_->action_ms);
}

BrowserManager& get_browser_manager() {
    // Created on first use and never deleted, so its destructor does not run at program exit; a
    // caller that wants the browser ended then must call stop.
    static BrowserManager* manager = new BrowserManager();
    return *manager;
}

}  // namespace vantu::browser
