#pragma once
// The private browser: one Chromium of our own (a BrowserProcess), started on
// first use, and the page actions the browser tools and the web task agent use
// on its one page. One lock per manager serialises first use and every action,
// so the swarm's workers can share it: four threads starting at once make one
// browser.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "browser/browser_process.hpp"
#include "common/json.hpp"

namespace vantu::browser {

// Time limits in milliseconds; tests shorten them.
struct BrowserTimeouts {
    long long navigation_ms = 30000;
    long long click_ms = 5000;
    long long action_ms = 30000;  // filling, typing, keys, reading, scripts, captures
    long long launch_ms = 30000;  // until the started browser answers
};

class BrowserManager {
public:
    // Creates the screenshots folder (~/.vantu/screenshots) when it can. `timeouts`
    // (nullptr: the real ones) stay the caller's, who may change them between actions.
    explicit BrowserManager(const BrowserTimeouts* timeouts = nullptr);
    ~BrowserManager();  // ends the browser it started
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    // Starts the browser unless it runs; the settings are ignored then. Failures
    // reach the caller, after everything this start began has been ended.
    void start(bool headless = false, int viewport_width = 1280, int viewport_height = 720);
    // Closes the page, the context and the browser, and removes its profile.
    void stop();
    // The page, starting the browser first (again, when the page, the browser or
    // its connection was lost): headless unless a display is there.
    Page get_page();

    // The page actions: records as the browser tools hand them to the model.
    std::string screenshot(bool full_page = false);
    // `goto` is a C++ keyword.
    Json goto_url(const std::string& url, const std::string& wait_until = "networkidle");
    Json click(const std::optional<std::string>& selector = std::nullopt, std::optional<long long> x = std::nullopt,
               std::optional<long long> y = std::nullopt, const std::string& button = "left");
    Json type_text(const std::string& selector, const std::string& text, bool clear = true);
    Json press_key(const std::string& key, const std::optional<std::string>& selector = std::nullopt);
    Json scroll(long long x = 0, long long y = 500);
    Json get_dom();
    Json evaluate(const std::string& script);
    Json wait_for_selector(const std::string& selector, long long timeout = 5000);

    // The two page uses of the web task agent, under the same lock.
    void keyboard_type(const std::string& text);
    void screenshot_to(const std::filesystem::path& path, bool full_page);

    const std::filesystem::path& screenshots_dir() const { return screenshots_dir_; }
    // The running browser's process id, or nothing.
    std::optional<int> browser_pid() const;
    std::optional<std::filesystem::path> profile_dir() const;

private:
    Page page_locked();
    void start_locked(bool headless, int viewport_width, int viewport_height);
    void stop_locked();
    bool session_lost() const;

    mutable std::mutex mutex_;
    std::unique_ptr<BrowserProcess> session_;
    const BrowserTimeouts* timeouts_;
    std::filesystem::path screenshots_dir_;
};

// The process-wide manager; made on the first call (which makes the screenshots
// folder), never destroyed, so worker threads never meet a destroyed one at exit.
BrowserManager& get_browser_manager();

// Whether a display is there for a visible window (DISPLAY or WAYLAND_DISPLAY set).
bool display_available();

}  // namespace vantu::browser
