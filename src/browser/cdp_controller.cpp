/*
 * Drives Chrome through its DevTools port, with HTTP for the probe and the target list and one
 * WebSocket for commands to a page. Page operations are written as JavaScript text and go through
 * execute_javascript to send, which connects to the first page when there is no connection, so
 * callers need not connect first. The shared state is ws_, empty before the first command and
 * after a loss, and cmd_id_, which outlives a connection so that the next one can continue the
 * numbering. Starting a browser is a separate step that no operation here takes by itself.
 */
#include "browser/cdp_controller.hpp"

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "browser/chrome_page_scripts.hpp"
#include "common/devtools_client.hpp"
#include "common/devtools_websocket.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::browser {

namespace fs = std::filesystem;

namespace {

// Searches PATH from left to right and returns the first match; an empty entry means the current
// directory. Directories are ruled out separately because X_OK also succeeds for a directory that
// may be entered.
std::optional<std::string> executable_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : common::split(path ? path : "", ":")) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate.string();
    }
    return std::nullopt;
}

common::HttpResponse http_get(const std::string& url, double timeout) {
    common::HttpRequest request;
    request.url = url;
    request.connect_timeout = timeout;
    request.timeout = timeout;
    return common::http_request(request);
}

}  // namespace

bool is_loopback_websocket_url(const std::string& url) {
    const auto address = common::parse_websocket_url(url);
    if (!address) return false;
    const std::string& host = address->host;
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as four decimal numbers.
    const std::vector<std::string> parts = common::split(host, ".");
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (const std::string& part : parts) {
        // Length and digits are checked before std::stoi, which would throw on an empty or
        // non-numeric part; the largest number that reaches it is 999.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(part) > 255) return false;
    }
    return true;
}

CDPController::CDPController(int port, const CdpWaits* waits)
    : port_(port),
      base_url_("http://localhost:" + std::to_string(port)),
      user_data_dir_(fs::absolute(common::home_dir() / ".vantu" / "chrome-debug-profile").string()),
      waits_(waits) {
    // Static because waits_ keeps only a pointer, so the defaults must outlive every controller.
    static const CdpWaits real_waits;
    if (!waits_) waits_ = &real_waits;
}

void CDPController::pause(double seconds) const {
    if (waits_->pause) {
        waits_->pause(seconds);
    } else {
        common::interruptible_sleep(seconds);
    }
}

// Defined here because the header only declares DevToolsClient, and destroying the unique_ptr
// needs the complete type.
CDPController::~CDPController() = default;

long long CDPController::next_id() { return ++cmd_id_; }

// Opens no WebSocket and leaves ws_ alone, so send can use it to ask whether the browser outlived
// a lost tab.
bool CDPController::is_chrome_debugging_active() {
    const common::HttpResponse response = http_get(base_url_ + "/json/version", 2.0);
    return response.error.empty() && response.status == 200;
}

std::optional<std::string> CDPController::find_chrome_path() {
    const std::string system = common::system_name();
    if (system == "Darwin") {
        const std::string mac = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
        if (fs::exists(mac)) return mac;
        return std::nullopt;
    }
    if (system == "Windows") {
        for (const char* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
            const char* value = std::getenv(variable);
            const fs::path candidate =
                fs::path(value ? value : "") / "Google" / "Chrome" / "Application" / "chrome.exe";
            if (fs::exists(candidate)) return candidate.string();
        }
        return std::nullopt;
    }
    // The order is the preference: where both are installed, Google Chrome is taken before
    // Chromium.
    for (const char* name : {"google-chrome", "google-chrome-stable", "chromium-browser", "chromium"}) {
        if (auto found = executable_on_path(name)) return found;
    }
    return std::nullopt;
}

// True means that the port answers, not merely that a process was started. A port that already
// answers ends the call at once, so no second browser is started.
bool CDPController::launch_chrome_with_debugging() {
    if (is_chrome_debugging_active()) return true;
    const auto executable = find_chrome_path();
    if (!executable) return false;
    common::ensure_dir(user_data_dir_);
    common::ProcessOptions options;
    // The separate profile matters: with the usual one, a Chrome that is already running would
    // take over the launch and ignore the port option.
    options.argv = {*executable, "--remote-debugging-port=" + std::to_string(port_),
                    "--user-data-dir=" + user_data_dir_};
    options.discard_output = true;
    try {
        // Left running on purpose: the user's debugging browser outlives us.
        common::ChildProcess child(options);
        chrome_process_ = child.pid();
    } catch (const std::runtime_error&) {
        return false;
    }
    // Thirty rounds with 0.5 s between them give about 15 s of pauses, plus the time of the probes
    // themselves. On false the started browser is left running.
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (is_chrome_debugging_active()) return true;
        pause(0.5);
    }
    return false;
}

// A failed request, a body that is not an array and a browser without pages all give an empty
// list. Positions in this list are the indexes connect_to_tab takes.
std::vector<Json> CDPController::get_tabs() {
    const common::HttpResponse response = http_get(base_url_ + "/json", 5.0);
    std::vector<Json> pages;
    if (!response.error.empty()) return pages;
    const Json targets = common::try_parse_json(response.body);
    if (!targets.is_array()) return pages;
    for (const Json& target : targets) {
        if (target.is_object() && target.value("type", "") == "page") pages.push_back(target);
    }
    return pages;
}

// The list is fetched anew, so an index may mean another tab than it did a moment ago. A bad index
// or refused address returns false with the old connection still open; a failure after close()
// returns false with none.
bool CDPController::connect_to_tab(int tab_index) {
    const std::vector<Json> tabs = get_tabs();
    if (tab_index < 0 || static_cast<std::size_t>(tab_index) >= tabs.size()) return false;
    const Json& tab = tabs[static_cast<std::size_t>(tab_index)];
    const std::string url = tab.contains("webSocketDebuggerUrl") && tab["webSocketDebuggerUrl"].is_string()
                                ? tab["webSocketDebuggerUrl"].get<std::string>()
                                : "";
    if (url.empty() || !is_loopback_websocket_url(url)) return false;
    close();
    try {
        auto transport = std::make_unique<common::WebSocketTransport>(url, 10.0);
        // Numbering continues across connections: if the last command took id 7, the new client is
        // given 8.
        ws_ = std::make_unique<common::DevToolsClient>(std::move(transport), cmd_id_ + 1);
    } catch (const common::DevToolsError&) {
        return false;
    }
    return true;
}

// A set ws_ means that a connection was made and has not been found broken; nothing is probed
// here.
void CDPController::ensure_connected() {
    if (ws_) return;
    if (!connect_to_tab(0)) throw CdpError(kCannotConnectToTab);
}

Json CDPController::send(const std::string& method) { return send(method, Json::object()); }

// Sorts failures into two kinds. A command that Chrome answers with an error becomes CdpError and
// the connection stays; a failure of the connection itself drops ws_ and leaves as a DevTools
// exception, which handlers for CdpError do not take.
Json CDPController::send(const std::string& method, const Json& params) {
    ensure_connected();
    // Stored before the call, because a failure may destroy the client and the next connection
    // still needs the last id.
    cmd_id_ = ws_->next_id();  // the id this command takes
    try {
        return ws_->call(method, params, "", waits_->read_timeout);
    } catch (const common::DevToolsReplyError& error) {
        throw CdpError(std::string("CDP error: ") + error.what());
    } catch (const common::DevToolsClosed&) {
        // Dropped before the probe, so the next command reconnects whichever exception leaves
        // here. One thrown inside this handler is not taken by the handler below.
        ws_.reset();
        // The connection is the tab's own: it ends with the tab while the browser
        // runs on, and only the endpoint tells the two apart.
        if (is_chrome_debugging_active()) throw common::DevToolsClosed(kChromeTabClosed);
        throw;
    } catch (const common::DevToolsError&) {
        // A lost connection (the user closed the tab) is dropped: the next command
        // connects to the first live page instead of failing until restart.
        ws_.reset();
        throw;
    }
}

void CDPController::close() { ws_.reset(); }

bool CDPController::is_chrome_running() { return is_chrome_debugging_active(); }

// Returns the script's value as text. Undefined, null and an empty string all come back as "", so
// a script that must tell them apart has to return something else. A script that throws becomes a
// CdpError.
std::string CDPController::execute_javascript(const std::string& js_code) {
    const Json reply = send("Runtime.evaluate", {{"expression", js_code}, {"returnByValue", true}});
    if (reply.contains("exceptionDetails") && !reply["exceptionDetails"].empty()) {
        const Json& details = reply["exceptionDetails"];
        std::string description;
        if (details.contains("exception")) {
            const Json& exception = details["exception"];
            if (exception.contains("description")) {
                // A thrown Error object carries a description; a thrown plain string, as in throw
                // 'no', carries only a value.
                description = common::str_of(exception["description"]);
            } else if (exception.contains("value")) {
                description = common::str_of(exception["value"]);
            }
        }
        const std::string text = details.contains("text") ? common::str_of(details["text"]) : "";
        throw CdpError("JS error: " + text + " " + description);
    }
    if (!reply.contains("result") || !reply["result"].contains("value") || reply["result"]["value"].is_null())
        return "";
    return common::str_of(reply["result"]["value"]);
}

// A script error or having no tab to connect to gives "", but a connection lost during the command
// still reaches the caller as an exception. The title works the same way.
std::string CDPController::get_active_tab_url() {
    try {
        return execute_javascript("window.location.href");
    } catch (const CdpError&) {
        return "";
    }
}

std::string CDPController::get_active_tab_title() {
    try {
        return execute_javascript("document.title");
    } catch (const CdpError&) {
        return "";
    }
}

std::vector<Json> CDPController::get_accessibility_tree() {
    const std::string text = execute_javascript(element_list_script());
    std::vector<Json> elements;
    // Empty text holds no JSON to parse, so it is answered with an empty list first.
    if (text.empty()) return elements;
    for (const Json& element : common::parse_json(text)) elements.push_back(element);
    return elements;
}

bool CDPController::click_element(const std::string& selector) {
    return answer_is_true(execute_javascript(click_script(selector)));
}

bool CDPController::type_text(const std::string& selector, const std::string& text) {
    return answer_is_true(execute_javascript(type_script(selector, text)));
}

bool CDPController::wait_for_element(const std::string& selector, long long timeout) {
    // Each test is a full command, and the waiting goes through pause(), so shortened waits apply
    // here too.
    return test_each_second(
        timeout, [&] { return answer_is_true(execute_javascript(exists_expression(selector))); },
        [this](double seconds) { pause(seconds); });
}

// True says that the command was accepted, not that the page has finished loading. Only CdpError
// turns into false.
bool CDPController::navigate_to(const std::string& url) {
    try {
        send("Page.navigate", {{"url", url}});
        return true;
    } catch (const CdpError&) {
        return false;
    }
}

}  // namespace vantu::browser
