/*
 * Builds AppleScript programs that read or click in an application's window, runs them with
 * osascript through the shared command runner, and turns the outcome into a JSON record. Each
 * script is wrapped so that it addresses one process, either the named one or the one in front. A
 * script that ran and failed gives a failure record, while an osascript that could not be started
 * throws CommandFailed. Results hold the text that osascript prints, stripped of outer white space
 * and not parsed into fields. The class keeps no state, so its methods may be called in any order.
 */
#include "desktop/macos_accessibility.hpp"
#include "desktop/records.hpp"

#include <set>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "desktop/command_runner.hpp"
#include "desktop/macos_computer_use.hpp"

namespace vantu::desktop {

namespace {

// The script lines that pick the process: the named one, or the front one.
std::string open_process(const std::string& app_name) {
    // Both forms open exactly one tell block, which in_process closes. The name lands inside a
    // quoted literal, so it is escaped first; otherwise a quote in it would end the literal and
    // the rest would be read as script.
    if (!app_name.empty()) return "tell process \"" + applescript_escape(app_name) + "\"\n";
    return "set frontApp to name of first application process whose frontmost is true\ntell process frontApp\n";
}

// The body runs inside two nested tell blocks, System Events and then the process, so it can speak
// of windows directly. It must end with a newline: the closing lines are appended straight after
// it, and its last statement would otherwise share a line with the first end tell.
std::string in_process(const std::string& app_name, const std::string& body) {
    return "tell application \"System Events\"\n" + open_process(app_name) + body + "end tell\nend tell";
}

// The record of a script that ended with a non-zero status, with its error output.
Json failed_script(const CommandRun& run, const CommandResult& result) {
    Json record = failure(describe_failed_run(run, result));
    record["stderr"] = result.err;
    return record;
}

// A limit of nullopt sets no time limit. Output is captured because the callers need both the
// printed result and the error text.
CommandRun osascript(const std::string& script, std::optional<double> limit) {
    return CommandRun{{"osascript", "-e", script}, CommandRun::Output::Captured, limit};
}

// Runs the script; a start failure reaches the caller.
CommandResult run_script(const CommandRun& run) {
    CommandResult result = command_runner().run(run);
    // A run that timed out or exited with an error is returned, not thrown, so that each caller
    // can word its own failure record.
    if (result.outcome == CommandResult::Outcome::NotFound || result.outcome == CommandResult::Outcome::StartFailed) {
        throw CommandFailed(run, result);
    }
    return result;
}

// Counts matches that do not overlap: "button" occurs twice in "button, menu button". The word
// must not be empty, because an empty one would be found at the same place forever.
size_t count_of(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

}  // namespace

// The comparison is exact, so "button" passes and "Button" does not. The click relies on this
// list, since the type is written into its script without quotes.
bool is_ui_element_class(const std::string& type) {
    static const std::set<std::string> classes = {
        "browser",       "busy indicator",     "button",       "checkbox",    "color well",
        "column",        "combo box",          "drawer",       "group",       "grow area",
        "image",         "incrementor",        "list",         "menu",        "menu bar",
        "menu bar item", "menu button",        "menu item",    "outline",     "pop over",
        "pop up button", "progress indicator", "radio button", "radio group", "relevance indicator",
        "row",           "scroll area",        "scroll bar",   "sheet",       "slider",
        "splitter",      "splitter group",     "static text",  "tab group",   "table",
        "text area",     "text field",         "toolbar",      "UI element",  "value indicator",
        "window"};
    return classes.count(type) > 0;
}

// Collects window names, then the static texts and button titles of window 1. Texts count only
// from 1 to 99 characters long, which leaves out whole paragraphs. The try blocks keep one
// unreadable window or button from ending the script, and an application without a window still
// gives a result, with empty lists.
std::string summary_script(const std::string& app_name) {
    return in_process(app_name,
                      "set appName to name\n"
                      "set windowTitles to {}\n"
                      "repeat with w in windows\n"
                      "try\n"
                      "set winName to name of w\n"
                      "if winName is not \"\" then set end of windowTitles to winName\n"
                      "end try\n"
                      "end repeat\n"
                      "set visibleText to {}\n"
                      "try\n"
                      "set allText to value of every static text of window 1\n"
                      "repeat with txt in allText\n"
                      "if length of txt > 0 and length of txt < 100 then set end of visibleText to (txt as text)\n"
                      "end repeat\n"
                      "end try\n"
                      "set buttonLabels to {}\n"
                      "try\n"
                      "set allButtons to every button of window 1\n"
                      "repeat with btn in allButtons\n"
                      "try\n"
                      "set btnTitle to title of btn\n"
                      "if btnTitle is not \"\" then set end of buttonLabels to btnTitle\n"
                      "end try\n"
                      "end repeat\n"
                      "end try\n"
                      "return {app:appName, windows:windowTitles, text:visibleText, buttons:buttonLabels}\n");
}

// The name is escaped but the type is inserted as it stands, so callers must check it with
// is_ui_element_class first. Type "button" and name "OK" give: click button "OK" of window 1.
std::string click_script(const std::string& element_name, const std::string& element_type,
                         const std::string& app_name) {
    return in_process(app_name,
                      "click " + element_type + " \"" + applescript_escape(element_name) + "\" of window 1\n");
}

Json MacOSAccessibility::get_text_summary(const std::string& app_name) {
    const CommandRun run = osascript(summary_script(app_name), 5.0);
    const CommandResult result = run_script(run);
    // Tested before the exit code, so that a timeout gets its own message whatever code the result
    // carries.
    if (result.outcome == CommandResult::Outcome::TimedOut) return failure("Timeout getting UI summary");
    if (result.exit_code != 0) return failed_script(run, result);
    Json record = Json::object();
    record["success"] = true;
    record["summary"] = common::strip(result.out);
    record["raw"] = common::strip(result.out);
    return record;
}

Json MacOSAccessibility::click_element_by_name(const std::string& element_name, const std::string& element_type,
                                               const std::string& app_name) {
    // Refused before any script is built, because the type becomes part of the program text.
    if (!is_ui_element_class(element_type)) {
        return failure("Unknown element type '" + element_type + "': not a System Events element class");
    }
    const CommandResult result = run_script(osascript(click_script(element_name, element_type, app_name), 3.0));
    if (result.outcome == CommandResult::Outcome::TimedOut) return failure("Timeout clicking element");
    if (result.exit_code != 0) return failure("Could not click element: " + result.err);
    Json record = Json::object();
    record["success"] = true;
    record["message"] = "Clicked " + element_type + " '" + element_name + "'";
    return record;
}

// The two cases differ in depth: a named application gives the properties of everything it
// contains, the front one only those of its windows. Neither run has a time limit, so there is no
// timeout case to handle.
Json MacOSAccessibility::get_ui_tree(const std::string& app_name, int /*max_depth*/, bool /*include_position*/) {
    const std::string body = !app_name.empty()
                                 ? "set uiElements to entire contents\nreturn properties of uiElements\n"
                                 : "set appName to name\nset windowList to every window\nset windowInfo to {}\n"
                                   "repeat with w in windowList\nset windowProps to properties of w\n"
                                   "set end of windowInfo to windowProps\nend repeat\n"
                                   "return {appName:appName, windows:windowInfo}\n";
    const CommandRun run = osascript(in_process(app_name, body), std::nullopt);
    const CommandResult result = run_script(run);
    if (result.exit_code != 0) return failed_script(run, result);
    Json record = Json::object();
    record["success"] = true;
    record["output"] = common::strip(result.out);
    record["app"] = app_name.empty() ? "frontmost" : app_name;
    return record;
}

// Reading the buttons of window 1 stands outside any try, so an application without a window makes
// the script fail and gives a failure record. Menu buttons are optional: an error there keeps the
// buttons already collected.
Json MacOSAccessibility::get_clickable_elements(const std::string& app_name) {
    const std::string body =
        "set elementList to {}\n"
        "set allButtons to every button of window 1\n"
        "repeat with btn in allButtons\ntry\n"
        "set end of elementList to {elementType:\"button\", properties:(properties of btn)}\n"
        "end try\nend repeat\n"
        "try\nset allMenuButtons to every menu button of window 1\n"
        "repeat with mb in allMenuButtons\ntry\n"
        "set end of elementList to {elementType:\"menu\", properties:(properties of mb)}\n"
        "end try\nend repeat\nend try\n"
        "return elementList\n";
    const CommandRun run = osascript(in_process(app_name, body), std::nullopt);
    const CommandResult result = run_script(run);
    if (result.exit_code != 0) return failure(describe_failed_run(run, result));
    Json record = Json::object();
    record["success"] = true;
    record["elements"] = common::strip(result.out);
    record["count"] = count_of(result.out, "button") + count_of(result.out, "menu");
    return record;
}

// Made on the first call and never deleted, so the reference stays valid until the process ends,
// even while other static objects are being destroyed.
MacOSAccessibility& get_accessibility() {
    static MacOSAccessibility* instance = new MacOSAccessibility();
    return *instance;
}

}  // namespace vantu::desktop
