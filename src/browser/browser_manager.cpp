#include "browser/browser_manager.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "browser/keyboard.hpp"
#include "browser/page_scripts.hpp"
#include "common/browser_engine.hpp"
#include "common/clock.hpp"
#include "common/devtools_client.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/program_end.hpp"
#include "common/utf8.hpp"
#include "ui/terminal.hpp"

namespace vantu::browser {

namespace fs = std::filesystem;
using common::DevToolsClient;
using common::DevToolsEvent;

namespace {

const char* kPageClosed = "Target page, context or browser has been closed";

// How long the browser gets to end on SIGTERM before it is killed.
constexpr double kEndGraceSeconds = 2.0;

// How many of the browser's last output lines a failed start reports.
constexpr std::size_t kLastWords = 10;

double seconds_of(long long ms) { return static_cast<double>(ms) / 1000.0; }

fs::path profiles_root() { return common::vantu_home() / "browser-profiles"; }

// Removes profile folders whose vantu process is gone (named "<pid>-<n>").
void remove_abandoned_profiles() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(profiles_root(), ec)) {
        const std::string name = entry.path().filename().string();
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
}

// The private browsers' profile folders (cookies, history, cache of a session)
// and the process groups that write in them: the one owner of those folders. It
// makes them, and removes each whole once its browser has ended, whoever asks
// first: the session ending its browser (a stop, a lost or crashed browser, a
// failed start) or the program's end (its normal end and each exit signal).
class ProfileFolders;
ProfileFolders& profile_folders();

class ProfileFolders {
public:
    // A new private folder for a browser about to start.
    fs::path create() {
        static std::once_flag once;
        std::call_once(once, [] { common::at_program_end([] { profile_folders().end_all(); }); });
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending()) throw std::runtime_error(kEnding);
        static std::atomic<int> counter{0};
        const fs::path dir = profiles_root() / (std::to_string(::getpid()) + "-" + std::to_string(counter++));
        common::ensure_dir(dir, 0700);  // folders under ~/.vantu are made private anyway
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        folders_[dir] = 0;
        return dir;
    }

    // Starts the browser of `profile` with `spawn` (which answers its process
    // group). Under the lock the program's end takes, so a browser either starts
    // before the end and is ended by it, or does not start at all.
    void launch(const fs::path& profile, const std::function<int()>& spawn) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending()) throw std::runtime_error(kEnding);
        folders_[profile] = spawn();
    }

    // The browser of `profile` has ended: what is left of its group is killed and
    // the folder removed. Nothing to do when that was done already.
    void release(const fs::path& profile) {
        int group = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto found = folders_.find(profile); found != folders_.end()) group = found->second;
        }
        // No grace: the caller ended the browser; its helpers must not write on meanwhile.
        if (group > 0) common::end_process_group(group, 0.0, common::system_clock());
        remove(profile);
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.erase(profile);
    }

    // The program's end: no browser starts any more; those running are ended
    // (with a grace, so they leave their files closed) and every folder removed.
    void end_all() {
        std::map<fs::path, int> folders;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
            folders = folders_;
        }
        std::vector<int> groups;
        for (const auto& [profile, group] : folders)
            if (group > 0) groups.push_back(group);
        common::end_process_groups(groups, kEndGraceSeconds, common::system_clock());
        for (const auto& [profile, group] : folders) {
            remove(profile);
            std::lock_guard<std::mutex> lock(mutex_);
            folders_.erase(profile);
        }
    }

private:
    static constexpr const char* kEnding = "The program is ending: the private browser is not started";

    // Also once an exit signal came, before its thread reaches the end work.
    bool ending() const { return ending_ || common::exit_signal() != 0; }

    // One removal at a time: two at once each stop at an entry the other took
    // away. A process still closing its files may add one meanwhile, so this goes
    // on until the folder is gone, for a few seconds at most.
    void remove(const fs::path& profile) {
        std::lock_guard<std::mutex> lock(removal_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::error_code ec;
            fs::remove_all(profile, ec);
            std::error_code unused;
            if (!fs::exists(fs::symlink_status(profile, unused))) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::mutex mutex_;
    std::map<fs::path, int> folders_;  // folder -> process group of its browser, 0 until it runs
    bool ending_ = false;
    std::mutex removal_;
};

// Never destroyed: the program's end may run while a session still ends its browser.
ProfileFolders& profile_folders() {
    static auto* folders = new ProfileFolders();
    return *folders;
}

void print_notice(const std::string& text) { ui::print_out(text); }

// Finds the engine, installing it once when it is missing.
std::string browser_executable() {
    if (auto found = common::find_browser_engine()) return *found;
    print_notice("\n🌐 Installing Chromium browser (first-time setup)...\n");
    common::ProcessResult result;
    try {
        result = common::install_browser_engine();
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("Failed to install Chromium: ") + error.what());
    }
    if (result.spawn_failed) throw std::runtime_error(result.err);
    if (result.exit_code != 0) throw std::runtime_error("Failed to install Chromium: " + result.err);
    print_notice("✅ Chromium installed successfully\n\n");
    if (auto found = common::find_browser_engine()) return *found;
    throw std::runtime_error("Executable doesn't exist at chromium (nor chromium-browser) on the search path");
}

// What the browser writes on its output, read as it comes so that a full pipe
// never stalls it; only the end is kept, for a start that fails.
class OutputTail {
public:
    // Reads `fd`, which stays the caller's: it is closed after this ends.
    explicit OutputTail(int fd) : fd_(fd) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        reader_ = std::thread([this] { read_loop(); });
    }
    ~OutputTail() {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
        reader_.join();
        for (int fd : wake_) ::close(fd);
    }
    OutputTail(const OutputTail&) = delete;
    OutputTail& operator=(const OutputTail&) = delete;

    // The last `count` lines, once every writer has closed the pipe or `seconds`
    // have passed (a helper the browser left behind may keep it open).
    std::string last_lines(std::size_t count, double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return ended_; });
        std::string text = tail_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::vector<std::string> lines;
        for (std::string& line : common::split(text, "\n")) {
            // It complains of a missing D-Bus on every start without one; those
            // lines would push out the ones that say why it failed.
            if (line.find(":ERROR:dbus/") == std::string::npos) lines.push_back(std::move(line));
        }
        if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
        return common::join(lines, "\n");
    }

private:
    static constexpr std::size_t kKept = 16384;

    void read_loop() {
        char chunk[4096];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            tail_.append(chunk, static_cast<std::size_t>(n));
            if (tail_.size() > 2 * kKept) tail_.erase(0, tail_.size() - kKept);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    int fd_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    std::string tail_;
    std::thread reader_;
};

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- The running browser ----

struct BrowserManager::Session {
    std::unique_ptr<common::ChildProcess> child;
    std::unique_ptr<OutputTail> output;  // ends before the child closes its descriptor
    std::unique_ptr<DevToolsClient> client;
    // Ends the connection when the browser process ends: a helper it leaves behind
    // may keep the pipe open, and a wait on the browser would last its whole time.
    std::unique_ptr<common::ExitWatch> exit_watch;
    fs::path profile;
    std::string context_id;
    Page page;
    int listener = 0;
    int viewport_width = 1280;
    double mouse_x = 0;
    double mouse_y = 0;

    // Kept by the listener on the reader thread.
    std::mutex state_mutex;
    std::string main_frame;
    std::set<std::string> lifecycle;      // "<loaderId> <event name>" of the main frame
    std::map<std::string, int> statuses;  // loaderId -> status of the main document
    bool lost = false;

    void on_event(const DevToolsEvent& e) {
        if (e.method == "Page.javascriptDialogOpening") {
            answer_dialog(e);
            return;
        }
        std::lock_guard<std::mutex> lock(state_mutex);
        const Json& p = e.params();
        if (e.method == "Target.targetDestroyed" || e.method == "Target.targetCrashed") {
            if (p.value("targetId", "") == page.target_id) lost = true;
        } else if (e.method == "Target.detachedFromTarget") {
            if (p.value("sessionId", "") == page.session_id) lost = true;
        } else if (e.session_id != page.session_id) {
            return;
        } else if (e.method == "Inspector.targetCrashed" || e.method == "Inspector.detached") {
            lost = true;
        } else if (e.method == "Page.frameNavigated") {
            const Json& frame = p["frame"];
            if (!frame.contains("parentId")) main_frame = frame.value("id", main_frame);
        } else if (e.method == "Page.lifecycleEvent") {
            if (p.value("frameId", "") == main_frame)
                lifecycle.insert(p.value("loaderId", "") + " " + p.value("name", ""));
        } else if (e.method == "Network.responseReceived") {
            if (p.value("type", "") == "Document" && p.value("frameId", "") == main_frame) {
                statuses[p.value("loaderId", "")] = p["response"].value("status", 0);
            }
        }
    }

    // A dialog blocks the page's scripts and input until it is answered, so the
    // action that raised it would wait for ever: an alert is accepted, a question
    // (confirm, prompt) is declined, and the action goes on. Leaving a page that
    // asks first (beforeunload) is accepted: declined, it keeps every later
    // navigation on that page, and the action said where to go.
    void answer_dialog(const DevToolsEvent& e) {
        std::string session;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            session = page.session_id;
        }
        if (e.session_id.empty() || e.session_id != session) return;
        try {
            const std::string type = e.params().value("type", "");
            client->send_only("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}},
                              session);
        } catch (const common::DevToolsError&) {
            // The browser is gone; the action waiting on it finds that out itself.
        }
    }

    bool is_lost() {
        std::lock_guard<std::mutex> lock(state_mutex);
        return lost;
    }

    Json call(const std::string& method, const Json& params, long long timeout_ms) {
        if (is_lost()) throw std::runtime_error(kPageClosed);
        return client->call(method, params, page.session_id, seconds_of(timeout_ms));
    }

    // Runs an expression in the page, promises awaited; its value by value.
    Json run(const std::string& expression, long long timeout_ms, bool whole_exception_text = false) {
        const Json reply =
            call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}},
                 timeout_ms);
        if (reply.contains("exceptionDetails")) {
            const std::string text = exception_text(reply["exceptionDetails"]);
            throw std::runtime_error(whole_exception_text ? text : own_script_error(text));
        }
        return reply["result"];
    }

    void mouse_click(double x, double y, const std::string& button, long long timeout_ms) {
        static const std::set<std::string> buttons = {"left", "right", "middle"};
        if (!buttons.count(button)) throw std::runtime_error("button: expected one of (left|right|middle)");
        Json at = {{"x", x}, {"y", y}};
        call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}, timeout_ms);
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            call("Input.dispatchMouseEvent",
                 {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", 1}}, timeout_ms);
        }
        mouse_x = x;
        mouse_y = y;
    }

    // Clicks the element `selector` picks once it is visible and hit at its centre.
    void click_selector(const std::string& selector, const std::string& button, long long timeout_ms) {
        const Json point = value_of(run(click_point_script(selector, timeout_ms), timeout_ms + 5000));
        mouse_click(point["x"].get<double>(), point["y"].get<double>(), button, timeout_ms);
    }

    void type_keys(const std::string& text, long long timeout_ms) {
        for (const char32_t cp : common::to_u32(text)) {
            const std::string character = common::to_utf8(std::u32string(1, cp));
            const std::vector<Json> events = typing_events(character);
            if (events.empty()) {
                call("Input.insertText", {{"text", character}}, timeout_ms);
            } else {
                for (const Json& event : events) call("Input.dispatchKeyEvent", event, timeout_ms);
            }
        }
    }

    std::string url() {
        const std::string href = value_of(run(kLocationHref, 30000)).get<std::string>();
        if (href.rfind("chrome-error://", 0) != 0) return href;
        // An error page stands at the address whose loading failed.
        const Json info = client->call("Target.getTargetInfo", {{"targetId", page.target_id}}, "", 30);
        return info["targetInfo"].value("url", href);
    }

    std::string title() { return value_of(run(kDocumentTitle, 30000)).get<std::string>(); }

    std::string capture_png(bool full_page, long long timeout_ms) {
        Json params = {{"format", "png"}};
        if (full_page) {
            const Json metrics = call("Page.getLayoutMetrics", Json::object(), timeout_ms);
            const Json& size = metrics["cssContentSize"];
            params["captureBeyondViewport"] = true;
            // At least the viewport's width: the content's leaves out the scroll bar.
            const double width = std::max<double>(viewport_width, std::ceil(size["width"].get<double>()));
            params["clip"] = {{"x", 0},
                              {"y", 0},
                              {"width", width},
                              {"height", std::ceil(size["height"].get<double>())},
                              {"scale", 1}};
        }
        const Json shot = call("Page.captureScreenshot", params, timeout_ms);
        return common::base64_decode(shot["data"].get<std::string>());
    }
};

// ---- Manager ----

BrowserManager::BrowserManager(const BrowserTimeouts* timeouts)
    : timeouts_(timeouts), screenshots_dir_(common::vantu_home() / "screenshots") {
    static const BrowserTimeouts real_timeouts;
    if (!timeouts_) timeouts_ = &real_timeouts;
    try {
        common::ensure_dir(screenshots_dir_);
    } catch (const std::exception&) {
        // Only the screenshot action needs it; it fails there when it is missing.
    }
}

BrowserManager::~BrowserManager() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_) end_session(*session_, false);
}

std::optional<int> BrowserManager::browser_pid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->child->pid();
}

std::optional<fs::path> BrowserManager::profile_dir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->profile;
}

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

void BrowserManager::start(bool headless, int viewport_width, int viewport_height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ && !session_lost()) return;
    start_locked(headless, viewport_width, viewport_height);
}

void BrowserManager::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
}

void BrowserManager::stop_locked() {
    if (!session_) return;
    end_session(*session_, true);
    session_.reset();
}

bool BrowserManager::session_lost() const {
    return !session_ || session_->is_lost() || session_->client->closed() || session_->child->poll().has_value();
}

Page BrowserManager::get_page() {
    std::lock_guard<std::mutex> lock(mutex_);
    return page_locked();
}

Page BrowserManager::page_locked() {
    // A page closed from outside, a crashed renderer or an ended browser: start over.
    if (session_ && session_lost()) {
        end_session(*session_, false);
        session_.reset();
    }
    if (!session_) start_locked(!display_available(), 1280, 720);
    return session_->page;
}

void BrowserManager::start_locked(bool headless, int viewport_width, int viewport_height) {
    if (session_) {
        end_session(*session_, false);
        session_.reset();
    }
    remove_abandoned_profiles();
    const std::string executable = browser_executable();

    auto s = std::make_unique<Session>();
    try {
        s->viewport_width = viewport_width;
        s->profile = profile_folders().create();
        int to_browser[2], from_browser[2];
        if (::pipe2(to_browser, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(from_browser, O_CLOEXEC) != 0) {
            ::close(to_browser[0]);
            ::close(to_browser[1]);
            throw std::runtime_error("pipe failed");
        }
        common::ProcessOptions options;
        options.argv = {executable, "--remote-debugging-pipe", "--user-data-dir=" + s->profile.string(),
                        "--no-startup-window"};
        for (const std::string& flag : common::browser_engine_flags()) options.argv.push_back(flag);
        options.argv.push_back(headless ? "--headless" : "--start-maximized");
        options.child_fds = {{3, to_browser[0]}, {4, from_browser[1]}};
        options.merge_stderr = true;
        try {
            profile_folders().launch(s->profile, [&] {
                s->child = std::make_unique<common::ChildProcess>(options);
                return s->child->pid();  // its own process group
            });
        } catch (...) {
            for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]}) ::close(fd);
            throw;
        }

        ::close(to_browser[0]);
        ::close(from_browser[1]);
        auto transport = std::make_unique<common::PipeTransport>(to_browser[1], from_browser[0]);
        common::PipeTransport* wire = transport.get();
        s->client = std::make_unique<DevToolsClient>(std::move(transport));
        s->exit_watch = std::make_unique<common::ExitWatch>(s->child->pid(), [wire] { wire->close(); });
        s->output = std::make_unique<OutputTail>(s->child->stdout_fd());
        try {
            s->client->call("Browser.getVersion", Json::object(), "", seconds_of(timeouts_->launch_ms));
        } catch (const common::DevToolsError& error) {
            // Its own last words say why: a display it cannot open, a profile it cannot write.
            s->child->terminate(kEndGraceSeconds);
            const std::string said = s->output->last_lines(kLastWords, 2.0);
            throw std::runtime_error(std::string("Failed to launch Chromium: ") + error.what() +
                                     (said.empty() ? "" : "\n" + said));
        }

        Session* raw = s.get();
        s->listener = s->client->add_listener([raw](const DevToolsEvent& e) { raw->on_event(e); });
        const double t = seconds_of(timeouts_->launch_ms);
        s->client->call("Target.setDiscoverTargets", {{"discover", true}}, "", t);
        s->context_id = s->client->call("Target.createBrowserContext", Json::object(), "", t)["browserContextId"];
        const Json target = s->client->call("Target.createTarget",
                                            {{"url", "about:blank"}, {"browserContextId", s->context_id}}, "", t);
        {
            std::lock_guard<std::mutex> state(s->state_mutex);
            s->page.target_id = target["targetId"].get<std::string>();
        }
        const Json attached =
            s->client->call("Target.attachToTarget", {{"targetId", s->page.target_id}, {"flatten", true}}, "", t);
        {
            std::lock_guard<std::mutex> state(s->state_mutex);
            s->page.session_id = attached["sessionId"].get<std::string>();
        }
        const long long ms = timeouts_->launch_ms;
        s->call("Page.enable", Json::object(), ms);
        s->call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, ms);
        s->call("Network.enable", Json::object(), ms);
        s->call("Emulation.setDeviceMetricsOverride",
                {{"width", viewport_width}, {"height", viewport_height}, {"deviceScaleFactor", 1}, {"mobile", false}},
                ms);
        s->call("Emulation.setUserAgentOverride", {{"userAgent", kUserAgent}}, ms);
        const Json tree = s->call("Page.getFrameTree", Json::object(), ms);
        std::lock_guard<std::mutex> state(s->state_mutex);
        s->main_frame = tree["frameTree"]["frame"]["id"].get<std::string>();
    } catch (...) {
        end_session(*s, false);
        throw;
    }
    session_ = std::move(s);
}

void BrowserManager::end_session(Session& s, bool politely) {
    s.exit_watch.reset();  // it must not close a connection that is going
    if (s.client) {
        if (politely && !s.client->closed()) {
            try {
                s.client->call("Browser.close", Json::object(), "", 5);
            } catch (const common::DevToolsError&) {
                // It may end before it answers; the process group goes below anyway.
            }
        }
        if (s.listener) s.client->remove_listener(s.listener);
        s.client.reset();  // closing the pipe ends the browser by itself, too
    }
    if (s.child) s.child->terminate(kEndGraceSeconds);
    s.output.reset();
    if (!s.profile.empty()) profile_folders().release(s.profile);
}

// ---- Page actions ----

namespace {

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

const std::map<std::string, std::string>& lifecycle_names() {
    static const std::map<std::string, std::string> names = {
        {"load", "load"}, {"domcontentloaded", "DOMContentLoaded"}, {"networkidle", "networkIdle"}, {"commit", ""}};
    return names;
}

}  // namespace

Json BrowserManager::goto_url(const std::string& url, const std::string& wait_until) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    Session& s = *session_;
    std::string address = url;
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) address = "http://" + address;
    try {
        const auto names = lifecycle_names();
        const auto event = names.find(wait_until);
        if (event == names.end()) {
            throw std::runtime_error("wait_until: expected one of (load|domcontentloaded|networkidle|commit)");
        }
        const long long limit = timeouts_->navigation_ms;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        const std::string timeout_text = "Timeout " + std::to_string(limit) + "ms exceeded navigating to " + address;
        std::string loader;
        try {
            const Json reply = s.call("Page.navigate", {{"url", address}}, limit);
            if (reply.contains("errorText") && !reply["errorText"].get<std::string>().empty()) {
                throw std::runtime_error(reply["errorText"].get<std::string>() + " at " + address);
            }
            loader = reply.value("loaderId", "");
            if (!event->second.empty() && !loader.empty()) {
                const std::string wanted = loader + " " + event->second;
                const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                s.client->wait_for(
                    [&] {
                        std::lock_guard<std::mutex> state(s.state_mutex);
                        return s.lost || s.lifecycle.count(wanted) > 0;
                    },
                    std::max(0.0, left), wait_until);
                if (s.is_lost()) throw std::runtime_error(kPageClosed);
            }
        } catch (const common::DevToolsTimeout&) {
            try {
                s.call("Page.stopLoading", Json::object(), 5000);
            } catch (const std::exception&) {}
            throw std::runtime_error(timeout_text);
        }
        Json status = nullptr;
        {
            std::lock_guard<std::mutex> state(s.state_mutex);
            if (auto found = s.statuses.find(loader); found != s.statuses.end()) status = found->second;
        }
        Json record = {{"success", true}};
        record["url"] = s.url();
        record["title"] = s.title();
        record["status"] = status;
        return record;
    } catch (const std::exception& error) {
        Json record = failure(error.what());
        try {
            record["current_url"] = s.url();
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
    Session& s = *session_;
    try {
        if (selector && !selector->empty()) {
            try {
                s.click_selector(*selector, button, timeouts_->click_ms);
                return {{"success", true}, {"clicked", *selector}};
            } catch (const std::exception&) {
                // Not a selector that picks anything clickable: the element showing that text.
            }
            s.click_selector("text=" + *selector, button, timeouts_->click_ms);
            return {{"success", true}, {"clicked", "text:" + *selector}};
        }
        if (x && y) {
            s.mouse_click(static_cast<double>(*x), static_cast<double>(*y), button, timeouts_->action_ms);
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
    Session& s = *session_;
    const long long t = timeouts_->action_ms;
    try {
        if (clear) {
            // Select everything, then insert: the page sees the input events typing makes.
            s.run(select_content_script(selector, text, t), t + 5000);
            if (!text.empty()) s.call("Input.insertText", {{"text", text}}, t);
        } else {
            s.run(caret_at_end_script(selector, t), t + 5000);
            s.type_keys(text, t);
        }
        return {{"success", true}, {"typed", text}, {"selector", selector}};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::press_key(const std::string& key, const std::optional<std::string>& selector) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    Session& s = *session_;
    const long long t = timeouts_->action_ms;
    try {
        const std::vector<Json> events = key_press_events(key);
        if (selector && !selector->empty()) {
            s.run(focus_script(*selector, t), t + 5000);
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
    Session& s = *session_;
    try {
        s.call("Input.dispatchMouseEvent",
               {{"type", "mouseWheel"}, {"x", s.mouse_x}, {"y", s.mouse_y}, {"deltaX", x}, {"deltaY", y}},
               timeouts_->action_ms);
        return {{"success", true}, {"scrolled", {{"x", x}, {"y", y}}}};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::get_dom() {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    Session& s = *session_;
    try {
        const std::string html = value_of(s.run(kDocumentHtml, timeouts_->action_ms)).get<std::string>();
        Json record = {{"success", true}};
        record["url"] = s.url();
        record["title"] = s.title();
        record["html"] = html;
        record["html_length"] = common::cp_length(html);
        return record;
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json BrowserManager::evaluate(const std::string& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    Session& s = *session_;
    const long long t = timeouts_->action_ms;
    try {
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
    Session& s = *session_;
    try {
        s.run(wait_visible_script(selector, timeout), timeout + 5000);
        return {{"success", true}, {"selector", selector}, {"found", true}};
    } catch (const std::exception& error) {
        Json record = failure(error.what());
        record["selector"] = selector;
        return record;
    }
}

std::string BrowserManager::screenshot(bool full_page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    const fs::path path = screenshots_dir_ / ("screenshot_" + std::to_string(now_ms()) + ".png");
    const std::string png = session_->capture_png(full_page, timeouts_->action_ms);
    common::write_file_atomic(path, png);
    return path.string();
}

void BrowserManager::screenshot_to(const fs::path& path, bool full_page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    // Owner only: the page may show what the user is signed in to.
    common::write_file_atomic(path, session_->capture_png(full_page, timeouts_->action_ms), 0600);
}

void BrowserManager::keyboard_type(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_locked();
    session_->type_keys(text, timeouts_->action_ms);
}

BrowserManager& get_browser_manager() {
    static BrowserManager* manager = new BrowserManager();
    return *manager;
}

}  // namespace vantu::browser
