#pragma once
// The nine operations both controllers of the user's Chrome offer (DevTools on
// most systems, AppleScript on macOS), and the accessor that picks one per process.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::browser {

class ChromeController {
public:
    virtual ~ChromeController() = default;
    virtual bool is_chrome_running() = 0;
    virtual std::string get_active_tab_url() = 0;
    virtual std::string get_active_tab_title() = 0;
    virtual std::string execute_javascript(const std::string& js_code) = 0;
    // InteractiveElement records, at most 100, in document order.
    virtual std::vector<Json> get_accessibility_tree() = 0;
    virtual bool click_element(const std::string& selector) = 0;
    virtual bool type_text(const std::string& selector, const std::string& text) = 0;
    virtual bool wait_for_element(const std::string& selector, long long timeout = 10) = 0;
    virtual bool navigate_to(const std::string& url) = 0;
};

// The process-wide controller: the AppleScript one where the system is "Darwin",
// else the DevTools one on port 9222. Made on the first call, never destroyed;
// contacts nothing. A failure to make it reaches the caller and the next call
// tries again.
ChromeController& get_chrome_controller();
// Tests put their own controller in its place (nullptr: the real one again).
void set_chrome_controller_for_tests(ChromeController* controller);

}  // namespace vantu::browser
