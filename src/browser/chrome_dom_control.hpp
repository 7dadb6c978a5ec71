#pragma once
// The user's Chrome on macOS through AppleScript: each operation writes a short
// program and runs it with `osascript`; page scripts go to Chrome's own
// "execute javascript" in the active tab of the front window.
#include <functional>
#include <optional>
#include <string>

#include "browser/chrome_controller.hpp"

namespace vantu::browser {

// How long the controller waits. The caller keeps these for the controller's
// life and may change them between steps (tests shorten them).
struct AppleScriptWaits {
    std::function<void(double)> pause;  // between element tests (1 s); empty: a real sleep
    double run_timeout = 30.0;          // for one run of osascript
};

class ChromeDOMController : public ChromeController {
public:
    // `waits`: nullptr for the real ones.
    explicit ChromeDOMController(const AppleScriptWaits* waits = nullptr);

    std::string run_applescript(const std::string& script);
    std::string run_jxa(const std::string& script);

    bool is_chrome_running() override;
    std::string get_active_tab_url() override;
    std::string get_active_tab_title() override;
    std::string execute_javascript(const std::string& js_code) override;
    // A DomTreeNode record (tag, id, class, text, children) from the body down.
    Json get_dom_tree(int max_depth = 3);
    std::vector<Json> get_accessibility_tree() override;
    bool click_element(const std::string& selector) override;
    bool type_text(const std::string& selector, const std::string& text) override;
    bool wait_for_element(const std::string& selector, long long timeout = 10) override;
    std::optional<std::string> get_element_text(const std::string& selector);
    bool scroll_to_element(const std::string& selector);
    bool navigate_to(const std::string& url) override;
    bool new_tab(const std::optional<std::string>& url = std::nullopt);

    const std::string app_name = "Google Chrome";

private:
    std::string run(const std::vector<std::string>& flags, const std::string& script, const std::string& kind);

    const AppleScriptWaits* waits_;
};

// A text as an AppleScript string literal: backslashes doubled, then double
// quotes escaped, all between double quotes.
std::string applescript_string(const std::string& text);

}  // namespace vantu::browser
