#pragma once
// The user's own Chrome (or Chromium) over the DevTools protocol: the probe and
// target list over HTTP, one WebSocket to the first page target, and the nine
// operations every Chrome controller offers.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/chrome_controller.hpp"

namespace vantu::common {
class DevToolsClient;
}

namespace vantu::browser {

// The controller's own failures ("Cannot connect to Chrome tab…", "CDP error: …",
// "JS error: …"). Failures of the connection itself are common::DevToolsError.
class CdpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kCannotConnectToTab =
    "Cannot connect to Chrome tab. Make sure Chrome is running with --remote-debugging-port=9222";

// The connected tab went away while the browser still answers.
inline constexpr const char* kChromeTabClosed = "Chrome tab closed: the DevTools connection to the tab ended";

// How long the controller waits. The caller keeps these for the controller's
// life and may change them between steps (tests shorten them).
struct CdpWaits {
    std::function<void(double)> pause;  // between element tests (1 s) and start probes; empty: a real sleep
    double read_timeout = 10.0;         // for the reply to one command
};

class CDPController : public ChromeController {
public:
    // `waits`: nullptr for the real ones.
    explicit CDPController(int port = 9222, const CdpWaits* waits = nullptr);
    ~CDPController() override;
    CDPController(const CDPController&) = delete;
    CDPController& operator=(const CDPController&) = delete;

    // ---- Connection ----
    long long next_id();
    bool is_chrome_debugging_active();
    std::optional<std::string> find_chrome_path();
    bool launch_chrome_with_debugging();
    std::vector<Json> get_tabs();
    bool connect_to_tab(int tab_index = 0);
    void ensure_connected();
    Json send(const std::string& method, const Json& params);
    Json send(const std::string& method);
    void close();

    // ---- The operations of every Chrome controller ----
    bool is_chrome_running() override;
    std::string get_active_tab_url() override;
    std::string get_active_tab_title() override;
    std::string execute_javascript(const std::string& js_code) override;
    // InteractiveElement records: index, tag, type, id, class, text, selector, role, visible.
    std::vector<Json> get_accessibility_tree() override;
    bool click_element(const std::string& selector) override;
    bool type_text(const std::string& selector, const std::string& text) override;
    bool wait_for_element(const std::string& selector, long long timeout = 10) override;
    bool navigate_to(const std::string& url) override;

    int port() const { return port_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& user_data_dir() const { return user_data_dir_; }
    bool connected() const { return ws_ != nullptr; }

private:
    int port_;
    std::string base_url_;
    std::unique_ptr<common::DevToolsClient> ws_;
    long long cmd_id_ = 0;
    std::optional<int> chrome_process_;  // pid of a browser we started; never ended by us
    std::string user_data_dir_;
    const CdpWaits* waits_;

    void pause(double seconds) const;
};

// A page target's WebSocket address is followed only to this machine.
bool is_loopback_websocket_url(const std::string& url);

}  // namespace vantu::browser
