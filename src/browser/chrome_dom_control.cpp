/*
 * Controls Chrome by writing AppleScript and starting osascript for each step, and selects the
 * controller for the process. Page operations share one path: JavaScript text becomes an
 * AppleScript literal in execute_javascript, goes into a tell block, and is run by run(), which
 * turns a timeout, a failed start or a non-zero exit into a runtime_error. No connection is kept,
 * so each page operation acts on whichever tab is in front at that moment. Selection keeps the
 * real controller and the tests' one in two pointers under one mutex.
 */
#include "browser/chrome_dom_control.hpp"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "browser/cdp_controller.hpp"
#include "browser/chrome_page_scripts.hpp"
#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::browser {

std::string applescript_string(const std::string& text) {
    std::string literal = "\"";
    // Backslashes go first; in the other order, those added before quotes would be doubled too.
    // The text a\"b becomes a\\"b and then a\\\"b.
    literal += common::replace_all(common::replace_all(text, "\\", "\\\\"), "\"", "\\\"");
    literal += '"';
    return literal;
}

ChromeDOMController::ChromeDOMController(const AppleScriptWaits* waits) : waits_(waits) {
    static const AppleScriptWaits real_waits;
    if (!waits_) waits_ = &real_waits;
}

// The kind sets the wording of errors, and anything other than "AppleScript" is reported as JXA.
// The language itself comes from the flags, so the two must agree.
std::string ChromeDOMController::run(const std::vector<std::string>& flags, const std::string& script,
                                     const std::string& kind) {
    const bool applescript = kind == "AppleScript";
    common::ProcessOptions options;
    options.argv = {"osascript"};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.argv.push_back("-e");
    options.argv.push_back(script);
    options.timeout_seconds = waits_->run_timeout;
    options.interruptible = true;
    const common::ProcessResult result = common::run_process(options);
    // Tested before the exit code, so a run stopped by the time limit is reported as a timeout and
    // not as a script error.
    if (result.timed_out) throw std::runtime_error(kind + " execution timed out");
    const std::string failed = std::string("Failed to run ") + (applescript ? "AppleScript" : "JXA") + ": ";
    if (result.spawn_failed) throw std::runtime_error(failed + result.err);
    if (result.exit_code != 0) {
        // Chrome refuses page scripts until a menu setting allows them, so this one failure is
        // replaced by directions the user can follow.
        if (applescript && result.err.find("JavaScript through AppleScript is turned off") != std::string::npos) {
            throw std::runtime_error(failed +
                                     "Chrome JavaScript execution is disabled!\n"
                                     "To enable: Chrome menu → View → Developer → Allow JavaScript from Apple Events");
        }
        throw std::runtime_error(failed + (applescript ? "AppleScript error: " : "JXA error: ") + result.err);
    }
    // osascript ends its output with a newline, which would otherwise stay on every URL, title and
    // answer. White space around a page's own text goes too.
    return common::strip(result.out);
}

std::string ChromeDOMController::run_applescript(const std::string& script) { return run({}, script, "AppleScript"); }

std::string ChromeDOMController::run_jxa(const std::string& script) { return run({"-l", "JavaScript"}, script, "JXA"); }

namespace {

std::string tell_chrome(const std::string& app, const std::string& statement) {
    return "tell application " + applescript_string(app) + "\n" + statement + "\nend tell";
}

}  // namespace

bool ChromeDOMController::is_chrome_running() {
    // Asks System Events and not Chrome, because sending Chrome a command would start it.
    return answer_is_true(run_applescript("tell application \"System Events\"\nreturn (name of processes) contains " +
                                          applescript_string(app_name) + "\nend tell"));
}

std::string ChromeDOMController::get_active_tab_url() {
    return run_applescript(tell_chrome(app_name, "return URL of active tab of front window"));
}

std::string ChromeDOMController::get_active_tab_title() {
    return run_applescript(tell_chrome(app_name, "return title of active tab of front window"));
}

// Quotes for the AppleScript layer only. A selector or text inside the script must already be a
// JavaScript literal, as js_string makes it, so it is quoted twice on its way.
std::string ChromeDOMController::execute_javascript(const std::string& js_code) {
    return run_applescript(
        tell_chrome(app_name, "execute active tab of front window javascript " + applescript_string(js_code)));
}

// The body has depth 0, so max_depth 3 keeps four levels; deeper elements become null and are
// filtered out of their parent's children. Each text is the first 100 characters, descendants'
// text included.
Json ChromeDOMController::get_dom_tree(int max_depth) {
    const std::string script =
        "(function() { const build = (el, depth) => { if (depth > " + std::to_string(max_depth) +
        ") return null; return {tag: el.tagName, id: el.id || null, class: el.className || null,"
        " text: (el.textContent || '').substring(0, 100) || null, children: Array.from(el.children)"
        ".map(c => build(c, depth + 1)).filter(n => n !== null)}; };"
        " return JSON.stringify(build(document.body, 0)); })()";
    return common::parse_json(execute_javascript(script));
}

std::vector<Json> ChromeDOMController::get_accessibility_tree() {
    std::vector<Json> elements;
    for (const Json& element : common::parse_json(execute_javascript(element_list_script())))
        elements.push_back(element);
    return elements;
}

bool ChromeDOMController::click_element(const std::string& selector) {
    return answer_is_true(execute_javascript(click_script(selector)));
}

bool ChromeDOMController::type_text(const std::string& selector, const std::string& text) {
    return answer_is_true(execute_javascript(type_script(selector, text)));
}

bool ChromeDOMController::wait_for_element(const std::string& selector, long long timeout) {
    const std::string script = "(function() { return " + exists_expression(selector) + "; })()";
    // Every test starts osascript again, so a round takes that run's time on top of the pause.
    return test_each_second(
        timeout, [&] { return answer_is_true(execute_javascript(script)); },
        waits_->pause ? waits_->pause : std::function<void(double)>(common::interruptible_sleep));
}

std::optional<std::string> ChromeDOMController::get_element_text(const std::string& selector) {
    const std::string text = execute_javascript("(function() { const el = document.querySelector(" +
                                                js_string(selector) + "); return el ? el.textContent : null; })()");
    // AppleScript prints a null result as "missing value", which here means that no element
    // matched. An element without text gives an empty string instead.
    if (text == "missing value") return std::nullopt;
    return text;
}

// True means the element was found; the smooth scroll may still be moving when this returns.
bool ChromeDOMController::scroll_to_element(const std::string& selector) {
    return answer_is_true(execute_javascript("(function() { const el = document.querySelector(" + js_string(selector) +
                                             "); if (!el) return false; el.scrollIntoView({behavior: 'smooth', block: "
                                             "'center'}); return true; })()"));
}

// Failure shows only as an exception from run(), never as false, unlike in the DevTools
// controller.
bool ChromeDOMController::navigate_to(const std::string& url) {
    run_applescript(tell_chrome(app_name, "set URL of active tab of front window to " + applescript_string(url)));
    return true;
}

bool ChromeDOMController::new_tab(const std::optional<std::string>& url) {
    // An empty url counts as none, which opens Chrome's default new tab.
    const std::string statement =
        url && !url->empty() ? "make new tab with properties {URL:" + applescript_string(*url) + "}" : "make new tab";
    run_applescript("tell application " + applescript_string(app_name) + "\ntell front window\n" + statement +
                    "\nend tell\nend tell");
    return true;
}

// ---- Selection ----

namespace {

std::mutex& selection_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the pointer so that callers can assign it. Read or write it only while
// holding selection_mutex, and likewise test_controller.
ChromeController*& chosen() {
    static ChromeController* controller = nullptr;
    return controller;
}

ChromeController*& test_controller() {
    static ChromeController* controller = nullptr;
    return controller;
}

}  // namespace

// The tests' controller wins but leaves the chosen one in place, so clearing it brings the same
// real controller back. The pointer is assigned only after construction succeeds, which is why a
// failure can be retried. The lock covers the selection, not later use of the returned controller.
ChromeController& get_chrome_controller() {
    std::lock_guard<std::mutex> lock(selection_mutex());
    if (test_controller()) return *test_controller();
    if (!chosen()) {
        if (common::system_name() == "Darwin") {
            chosen() = new ChromeDOMController();
        } else {
            chosen() = new CDPController();
        }
    }
    return *chosen();
}

// Only the pointer is kept: the caller still owns the controller and must clear it here before
// destroying it.
void set_chrome_controller_for_tests(ChromeController* controller) {
    std::lock_guard<std::mutex> lock(selection_mutex());
    test_controller() = controller;
}

}  // namespace vantu::browser
