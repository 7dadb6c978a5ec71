/*
 * Carries out browser tasks given as plain English, and reports each outcome as a JSON record. The
 * constructor picks one backend, and execute_task chooses an action by keywords, taking its
 * details from the context first and from the wording second. The action methods then branch on
 * the backend: Chrome through the shared controller and injected scripts, playwright through the
 * browser manager. Exceptions from an action become records only in execute_task, so a direct
 * caller of navigate or click must expect them.
 */
#include "browser/web_agent.hpp"

#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"
#include "browser/chrome_controller.hpp"
#include "browser/chrome_page_scripts.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "tools/tools.hpp"

namespace vantu::browser {

namespace {

constexpr const char* kNoBackend = "No browser backend available";

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// The keywords are lower case, so the caller must lower the text first. They match anywhere in it,
// also inside a longer word.
bool contains_any(const std::string& lowered, std::initializer_list<const char*> keywords) {
    for (const char* keyword : keywords) {
        if (lowered.find(keyword) != std::string::npos) return true;
    }
    return false;
}

// Missing, not a string and empty all look the same to the caller, which then falls back to the
// wording of the task.
std::string context_text(const Json& context, const char* key) {
    return context.is_object() && context.contains(key) && context[key].is_string() ? context[key].get<std::string>()
                                                                                    : "";
}

// Group `group` of the leftmost match of `pattern`, or the whole match for 0.
std::optional<std::string> first_match(const std::string& pattern, bool ignore_case, const std::string& subject,
                                       std::size_t group) {
    // Each pattern is compiled once per thread, so the cache needs no lock. The leading "i" or "c"
    // keeps the two case modes of one pattern apart.
    static thread_local std::map<std::string, common::Regex> compiled;
    const std::string key = std::string(ignore_case ? "i" : "c") + pattern;
    auto found = compiled.find(key);
    if (found == compiled.end()) {
        auto regex =
            common::Regex::compile(pattern, common::Regex::Options{.case_insensitive = ignore_case, .own = true});
        // A pattern that does not compile counts as no match and is not cached.
        if (!regex) return std::nullopt;
        found = compiled.emplace(key, std::move(*regex)).first;
    }
    const auto groups = found->second.find_groups(subject);
    // An optional group that took no part in the match has no value, which also counts as no
    // match.
    if (!groups || groups->size() <= group || !(*groups)[group]) return std::nullopt;
    const common::RegexMatch& m = *(*groups)[group];
    return subject.substr(m.start, m.end - m.start);
}

// Valid only on the first byte of a character in valid UTF-8: 0xC3 gives 2, 0xE2 gives 3, 0xF0
// gives 4. TypedTextScan checks the whole task before it relies on this.
std::size_t character_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

bool starts_with_letters(std::string_view text, std::size_t at, std::string_view lower) {
    // The min keeps the subtraction from wrapping round when at lies beyond the end.
    if (text.size() - std::min(at, text.size()) < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        // Setting bit 0x20 lowers an ASCII capital, "I" (0x49) to "i" (0x69). That suffices
        // because lower holds only small letters, and no byte but the letter's two cases maps to
        // one.
        if ((text[at + i] | 0x20) != lower[i]) return false;
    }
    return true;
}

// Group 1 of (?:type|enter|input)\s+(.+?)(?:\s+in|\s+into|$), letter case
// ignored, worked out by hand: at every character the lazy group takes inside
// a run of blanks, \s+in reads to the run's end, which made the pattern take
// time in the square of a run's length.
class TypedTextScan {
public:
    // Holds a view, so the task must outlive the scan; first() copies its result out.
    explicit TypedTextScan(std::string_view task) : task_(task) {}

    // Tries each keyword from left to right until one yields a group. In "type hello into box" the
    // keyword ends at 4, the group starts at 5, and the match closes at 10, where a blank and "in"
    // follow: start 5, length 5, "hello".
    std::optional<std::string> first() {
        if (!common::is_valid_utf8(task_)) return std::nullopt;
        for (std::size_t at = 0; at < task_.size(); ++at) {
            std::size_t keyword = 0;
            // The three words begin with different letters, so at most one matches at a place and
            // their order does not matter.
            for (std::string_view word : {"type", "enter", "input"}) {
                if (starts_with_letters(task_, at, word)) keyword = word.size();
            }
            if (keyword == 0) continue;
            if (auto group = after_keyword(at + keyword)) return std::string(task_.substr(group->first, group->second));
        }
        return std::nullopt;
    }

private:
    using Group = std::pair<std::size_t, std::size_t>;  // start, length

    // Whether the match can close at `at`: blanks and "in" follow, or the end
    // (or a line feed that ends the task).
    bool closes(std::size_t at) {
        const std::size_t n = task_.size();
        // This is what $ means without multiline mode: the very end, or just before a final line
        // feed.
        if (at == n || (at + 1 == n && task_[at] == '\n')) return true;
        if (common::pattern_space_length(task_, at) == 0) return false;
        // Inside the run read last, its end is already known. Without this a walk through a long
        // run would read the rest of it again at every blank.
        if (at < blanks_start_ || at >= blanks_end_) {
            blanks_start_ = blanks_end_ = at;
            for (std::size_t length; (length = common::pattern_space_length(task_, blanks_end_)) != 0;) {
                blanks_end_ += length;
            }
        }
        // Only the end of the run counts, since "in" cannot start with a blank. Testing "in"
        // covers "into" as well.
        return starts_with_letters(task_, blanks_end_, "in");
    }

    // The shortest group from `start` that the match closes after; none when a
    // line feed, which the group cannot take, comes first. Whether it closes
    // depends on the place alone, so a run that failed up to a line feed fails
    // again from anywhere inside it.
    std::optional<Group> shortest_from(std::size_t start) {
        // Also gives up at once for a start inside a stretch that has already failed, so many
        // keywords on one line do not each walk it again.
        if (start >= failed_from_ && start <= failed_at_) return std::nullopt;
        for (std::size_t at = start; at < task_.size() && task_[at] != '\n';) {
            // Moves on before the first test, because .+? takes at least one character, and by
            // whole characters so the group never ends inside one.
            at += character_length(static_cast<unsigned char>(task_[at]));
            if (closes(at)) return Group{start, at - start};
        }
        failed_from_ = start;
        // The callers pass a start before the end of the task, and reaching that end closes the
        // match. A failed walk has therefore stopped at a line feed, and find has one to return.
        failed_at_ = task_.find('\n', start);
        return std::nullopt;
    }

    // Follows the order a backtracking matcher would use: \s+ first takes every blank, and only if
    // no group fits after them does it give some back.
    std::optional<Group> after_keyword(std::size_t from) {
        std::vector<std::size_t> blanks;  // where each blank after the keyword starts
        std::size_t end = from;
        for (std::size_t length; (length = common::pattern_space_length(task_, end)) != 0; end += length) {
            blanks.push_back(end);
        }
        // \s+ needs at least one blank, so "typed" stops here.
        if (blanks.empty()) return std::nullopt;
        if (end < task_.size()) {
            if (auto group = shortest_from(end)) return group;
        }
        // The blanks give back characters from their end, and the group starts
        // with one of them (one must stay with \s+). Past the blanks each try
        // closes where the try after them did not, so only their own places
        // count: before "in", or at the end of the task.
        const std::size_t n = task_.size();
        if (end < n) {
            if (!starts_with_letters(task_, end, "in")) return std::nullopt;
            // Runs from the last blank but one down to the second. The last cannot be the group,
            // as no blank would be left before "in", and the first stays with \s+. For "type",
            // three spaces, "in", a line feed and "now", the blanks are at 4, 5 and 6, and the
            // group is the single space at 5.
            for (std::size_t j = blanks.size() - 1; j-- > 1;) {
                if (task_[blanks[j]] != '\n') return Group{blanks[j], blanks[j + 1] - blanks[j]};
            }
            return std::nullopt;
        }
        const std::size_t last = blanks.size() - 1;
        // Here the blanks reach the end of the task. "type" and two spaces has blanks at 4 and 5,
        // so the group is the one at 5.
        if (last >= 1 && task_[blanks[last]] != '\n') return Group{blanks[last], n - blanks[last]};
        // The last blank is a line feed here, and $ may match before it, so the blank in front of
        // it can be the group. There must be three blanks, as the first still belongs to \s+.
        if (last >= 2 && task_[blanks[last - 1]] != '\n')
            return Group{blanks[last - 1], blanks[last] - blanks[last - 1]};
        return std::nullopt;
    }

    std::string_view task_;
    std::size_t blanks_start_ = 0;  // the blanks `closes` last read, to their end
    std::size_t blanks_end_ = 0;
    // Starts at npos, so the test in shortest_from cannot hold before a first failure is recorded.
    std::size_t failed_from_ = std::string_view::npos;
    std::size_t failed_at_ = 0;
};

// The record keeps its fields; a failure adds `error` at the end.
Json with_outcome(Json record, bool success, const std::string& error) {
    // Overwrites what the caller put there, so the true in many callers' records is only a
    // placeholder until the real outcome arrives.
    record["success"] = success;
    if (!success) record["error"] = error;
    return record;
}

}  // namespace

// Asks at the moment of the call whether a capture function is set. The agent stores this answer
// when it is built, so a hook set later does not change its available_.
bool desktop_available() { return static_cast<bool>(tools::desktop_screenshot_hook()); }

AvailableBackends available_backends() {
    AvailableBackends available;
    available.desktop = desktop_available();
    return available;
}

// Clicks the first candidate in document order whose text contains the literal or whose value
// equals it, both with exact letter case. WebAgent::click tests for the "clicked: " prefix, so the
// two must change together.
std::string click_by_text_script(const std::string& text) {
    const std::string literal = js_string(text);
    return "(function() { const els = document.querySelectorAll('a, button, [role=\"button\"], "
           "input[type=\"submit\"]');"
           " for (const el of els) { if ((el.textContent || '').includes(" +
           literal + ") || el.value === " + literal +
           ") { el.click(); return 'clicked: ' + (el.textContent || el.value); } } return 'not found'; })()";
}

// The last expression is the dispatchEvent call, which returns true for an event that cannot be
// cancelled. That is the answer WebAgent::type tests with answer_is_true; if nothing accepts the
// assignment and the script throws, no true comes back.
std::string typing_script(const std::string& text) {
    return "document.activeElement.value = " + js_string(text) +
           "; document.activeElement.dispatchEvent(new Event('input', { bubbles: true }));";
}

// Text nodes of 20 characters or fewer after trimming are left out, which drops most labels and
// menu entries, and at most 50 of the others are joined in document order.
std::string page_text_script() {
    return R"JS((function() {
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const texts = [];
  while (walker.nextNode()) {
    const text = walker.currentNode.textContent.trim();
    if (text.length > 20) texts.push(text);
  }
  return {title: document.title, url: window.location.href, text: texts.slice(0, 50).join('\n')};
})())JS";
}

WebAgent::WebAgent() : WebAgent(available_backends()) {}

// Both members are initialised from the parameter, not from each other, so the order in which the
// class declares them does not matter.
WebAgent::WebAgent(const AvailableBackends& available) : backend(detect_backend(available)), available_(available) {}

std::string WebAgent::detect_backend(const AvailableBackends& available) {
    // Chrome must be running as well as available; otherwise the choice falls to playwright, then
    // desktop. The constructor asks once, so a Chrome started later is not noticed by this agent.
    if (available.chrome) {
        try {
            if (get_chrome_controller().is_chrome_running()) return "chrome";
        } catch (const std::exception&) {
            // A probe that fails counts as no Chrome.
        }
    }
    if (available.playwright) return "playwright";
    if (available.desktop) return "desktop";
    return "none";
}

Json WebAgent::execute_task(const std::string& task) { return execute_task(task, Json::object()); }

Json WebAgent::execute_task(const std::string& task, const Json& given_context) {
    const Json context = given_context.is_object() && !given_context.empty() ? given_context : Json::object();
    const std::string lowered = common::to_lower(task);
    try {
        // The groups are tried in order and the first that fits wins. This one acts only when a
        // URL turns up: "open the menu and click Save" contains "open" but has no address, so it
        // falls through to the next group and clicks "Save".
        if (contains_any(lowered, {"navigate to", "go to", "open", "visit"})) {
            std::string url = context_text(context, "url");
            if (url.empty()) url = extract_url(task).value_or("");
            if (!url.empty()) return navigate(url);
        }
        if (contains_any(lowered, {"click", "press", "tap"})) {
            // The text is worked out even when the context has a selector; click() then prefers
            // the selector.
            std::string text = context_text(context, "text");
            if (text.empty()) text = extract_target(task).value_or("");
            return click(context_text(context, "selector"), text);
        }
        if (contains_any(lowered, {"type", "enter", "fill", "input"})) {
            std::string text = context_text(context, "text");
            // An empty text is passed on, and type() answers it with a failure record.
            if (text.empty()) text = extract_text(task).value_or("");
            return type(text, context_text(context, "selector"));
        }
        if (contains_any(lowered, {"get", "read", "extract", "scrape"})) return get_content();
        if (lowered.find("screenshot") != std::string::npos) return screenshot();
        return execute_generic(task, context);
    } catch (const std::exception& error) {
        return Json{{"success", false}, {"error", error.what()}, {"backend", backend}};
    }
}

Json WebAgent::navigate(const std::string& given_url) {
    std::string url = given_url;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "https://" + url;
    if (backend == "chrome") {
        const bool result = get_chrome_controller().navigate_to(url);
        const Json record = {
            {"success", true}, {"action", "navigate"}, {"url", url}, {"backend", "chrome"}, {"result", result}};
        return with_outcome(record, result, "Navigation failed");
    }
    if (backend == "playwright") {
        const Json went = get_browser_manager().goto_url(url);
        const bool ok = went.value("success", false);
        const Json record = {{"success", true}, {"action", "navigate"}, {"url", url}, {"backend", "playwright"}};
        // The manager's own error is preferred, and the general message fills in when its record
        // has none.
        return with_outcome(record, ok, went.value("error", std::string("Navigation failed")));
    }
    return Json{{"success", false},
                {"error", kNoBackend},
                {"suggestion", "Enable Chrome with: View → Developer → Allow JavaScript from Apple Events"}};
}

Json WebAgent::click(const std::string& selector, const std::string& text) {
    if (backend == "chrome") {
        ChromeController& chrome = get_chrome_controller();
        if (!selector.empty()) {
            const bool result = chrome.click_element(selector);
            return with_outcome({{"success", result}, {"action", "click"}, {"backend", "chrome"}, {"result", result}},
                                result, "Click failed");
        }
        if (!text.empty()) {
            // The script's answer is kept as the result, so on a failure the record still shows
            // what came back, such as "not found".
            const std::string result = chrome.execute_javascript(click_by_text_script(text));
            // Only "clicked: …" is a click; an element whose text says "not found" is no proof.
            const bool clicked = result.rfind("clicked: ", 0) == 0;
            return with_outcome({{"success", clicked}, {"action", "click"}, {"backend", "chrome"}, {"result", result}},
                                clicked, "Click failed");
        }
        return failure("No selector or text provided");
    }
    if (backend == "playwright") {
        if (selector.empty() && text.empty()) return failure("No selector or text provided");
        // "text=" is the prefix that the __find helper in page_scripts.cpp resolves by visible
        // text; a selector wins over a text here too.
        const Json clicked = get_browser_manager().click(!selector.empty() ? selector : "text=" + text);
        return with_outcome({{"success", true}, {"action", "click"}, {"backend", "playwright"}},
                            clicked.value("success", false), clicked.value("error", std::string("Click failed")));
    }
    return failure(kNoBackend);
}

Json WebAgent::type(const std::string& text, const std::string& selector) {
    // The backend is checked before the text, so without a usable one the caller hears about that
    // first, even with nothing to type.
    if (backend != "chrome" && backend != "playwright") return failure(kNoBackend);
    if (text.empty()) return failure("No text provided");
    if (backend == "chrome") {
        ChromeController& chrome = get_chrome_controller();
        Json result;
        bool typed;
        // The result differs in type between the branches: a boolean when a selector is given, the
        // script's raw answer when the focused element is used.
        if (!selector.empty()) {
            typed = chrome.type_text(selector, text);
            result = typed;
        } else {
            const std::string answer = chrome.execute_javascript(typing_script(text));
            typed = answer_is_true(answer);
            result = answer;
        }
        return with_outcome(
            {{"success", true}, {"action", "type"}, {"text", text}, {"backend", "chrome"}, {"result", result}}, typed,
            "Typing failed");
    }
    if (!selector.empty()) {
        const Json typed = get_browser_manager().type_text(selector, text);
        return with_outcome({{"success", true}, {"action", "type"}, {"backend", "playwright"}},
                            typed.value("success", false), typed.value("error", std::string("Typing failed")));
    }
    // With no selector the keys go to whatever has the focus. Returning normally counts as
    // success; an exception goes up to execute_task.
    get_browser_manager().keyboard_type(text);
    return Json{{"success", true}, {"action", "type"}, {"backend", "playwright"}};
}

Json WebAgent::get_content() {
    if (backend == "chrome") {
        const std::string content = get_chrome_controller().execute_javascript(page_text_script());
        return Json{{"success", true}, {"action", "get_content"}, {"backend", "chrome"}, {"content", content}};
    }
    if (backend == "playwright") {
        const Json dom = get_browser_manager().get_dom();
        // Must come before the record below, which reads html without testing that it is there.
        if (!dom.value("success", false)) return failure(dom.value("error", std::string("Could not read the page")));
        return Json{{"success", true},
                    {"action", "get_content"},
                    {"backend", "playwright"},
                    {"content", common::cp_prefix(dom["html"].get<std::string>(), 5000)}};
    }
    return failure(kNoBackend);
}

Json WebAgent::screenshot() {
    if (backend == "chrome") {
        // One copy serves both the test and the call. The chrome backend captures through this
        // desktop hook, which is why its record names "desktop" as the backend.
        const auto capture = tools::desktop_screenshot_hook();
        if (!available_.desktop || !capture) return failure("Screenshot not available");
        return Json{{"success", true}, {"action", "screenshot"}, {"backend", "desktop"}, {"path", capture()}};
    }
    if (backend == "playwright") {
        // Our own folder, not the shared temporary one others could plant a link in.
        const std::filesystem::path path = common::vantu_home() / "screenshots" / "web_agent_screenshot.png";
        // The folder must exist before the capture is written. The file name is fixed, so each
        // screenshot replaces the one before.
        common::ensure_dir(path.parent_path());
        get_browser_manager().screenshot_to(path, false);
        return Json{{"success", true}, {"action", "screenshot"}, {"backend", "playwright"}, {"path", path.string()}};
    }
    return failure("Screenshot not available");
}

Json WebAgent::execute_generic(const std::string& task, const Json& /*context*/) {
    return Json{{"success", false},
                {"error", "Could not interpret task: " + task},
                {"suggestion", "Try being more specific: 'navigate to URL', 'click BUTTON', 'type TEXT'"}};
}

std::optional<std::string> WebAgent::extract_url(const std::string& task) {
    // A full URL wins wherever it stands and runs to the next white space, so punctuation directly
    // after it is taken along.
    if (auto url = first_match(R"(https?://[^\s]+)", false, task, 0)) return url;
    // Without a scheme, the word after "to", "visit" or "open" must have a dot followed by at
    // least two letters, so "open the door" yields nothing. Group 1 leaves the verb out.
    return first_match(R"((?:to|visit|open)\s+([a-zA-Z0-9][a-zA-Z0-9-]*\.[a-zA-Z]{2,}(?:/[^\s]*)?))", true, task, 1);
}

std::optional<std::string> WebAgent::extract_target(const std::string& task) {
    // The group stops at a quote: click on "Save" now gives Save, while the same words without
    // quotes give "Save now".
    const auto target = first_match(R"((?:click|press|tap)\s+(?:on\s+)?["']?([^"']+)["']?)", true, task, 1);
    if (!target) return std::nullopt;
    return common::strip(*target);
}

std::optional<std::string> WebAgent::extract_text(const std::string& task) {
    // Quoted text is tried first because the scan stops at the first blank followed by "in": type
    // "log in here" keeps all three words, but without the quotes only "log" would remain.
    if (auto quoted = first_match(R"(["']([^"']+)["'])", false, task, 1)) return quoted;
    const auto text = TypedTextScan(task).first();
    if (!text) return std::nullopt;
    return common::strip(*text);
}

WebAgent& get_web_agent() {
    // Built on the first call, which is also when the backend is chosen, so the desktop hook has
    // to be set before then to count. The object is never deleted, so no destructor runs at exit.
    static WebAgent* agent = new WebAgent();
    return *agent;
}

}  // namespace vantu::browser
