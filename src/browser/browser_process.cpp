#include "browser/browser_process.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/browser_engine.hpp"
#include "common/clock.hpp"
#include "common/devtools_client.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/program_end.hpp"
#include "common/text_forms.hpp"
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

}  // namespace

// What the browser writes on its output, read as it comes so that a full pipe
// never stalls it; only the end is kept, for a start that fails.
class BrowserProcess::OutputTail {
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

// ---- The running browser ----

std::unique_ptr<BrowserProcess> BrowserProcess::launch(bool headless, int viewport_width, int viewport_height,
                                                       long long launch_ms) {
    remove_abandoned_profiles();
    const std::string executable = browser_executable();

    std::unique_ptr<BrowserProcess> browser(new BrowserProcess());
    try {
        browser->open(executable, headless, viewport_width, viewport_height, launch_ms);
    } catch (...) {
        browser->end(false);
        throw;
    }
    return browser;
}

void BrowserProcess::open(const std::string& executable, bool headless, int viewport_width, int viewport_height,
                          long long launch_ms) {
    viewport_width_ = viewport_width;
    profile_ = profile_folders().create();
    int to_browser[2], from_browser[2];
    if (::pipe2(to_browser, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(from_browser, O_CLOEXEC) != 0) {
        ::close(to_browser[0]);
        ::close(to_browser[1]);
        throw std::runtime_error("pipe failed");
    }
    common::ProcessOptions options;
    options.argv = {executable, "--remote-debugging-pipe", "--user-data-dir=" + profile_.string(),
                    "--no-startup-window"};
    for (const std::string& flag : common::browser_engine_flags()) options.argv.push_back(flag);
    options.argv.push_back(headless ? "--headless" : "--start-maximized");
    options.child_fds = {{3, to_browser[0]}, {4, from_browser[1]}};
    options.merge_stderr = true;
    try {
        profile_folders().launch(profile_, [&] {
            child_ = std::make_unique<common::ChildProcess>(options);
            return child_->pid();  // its own process group
        });
    } catch (...) {
        for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]}) ::close(fd);
        throw;
    }

    ::close(to_browser[0]);
    ::close(from_browser[1]);
    auto transport = std::make_unique<common::PipeTransport>(to_browser[1], from_browser[0]);
    common::PipeTransport* wire = transport.get();
    client_ = std::make_unique<DevToolsClient>(std::move(transport));
    exit_watch_ = std::make_unique<common::ExitWatch>(child_->pid(), [wire] { wire->close(); });
    output_ = std::make_unique<OutputTail>(child_->stdout_fd());
    try {
        client_->call("Browser.getVersion", Json::object(), "", seconds_of(launch_ms));
    } catch (const common::DevToolsError& error) {
        // Its own last words say why: a display it cannot open, a profile it cannot write.
        child_->terminate(kEndGraceSeconds);
        const std::string said = output_->last_lines(kLastWords, 2.0);
        throw std::runtime_error(std::string("Failed to launch Chromium: ") + error.what() +
                                 (said.empty() ? "" : "\n" + said));
    }

    listener_ = client_->add_listener([this](const DevToolsEvent& e) { on_event(e); });
    const double t = seconds_of(launch_ms);
    client_->call("Target.setDiscoverTargets", {{"discover", true}}, "", t);
    context_id_ = client_->call("Target.createBrowserContext", Json::object(), "", t)["browserContextId"];
    const Json target =
        client_->call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context_id_}}, "", t);
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        page_.target_id = target["targetId"].get<std::string>();
    }
    const Json attached =
        client_->call("Target.attachToTarget", {{"targetId", page_.target_id}, {"flatten", true}}, "", t);
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        page_.session_id = attached["sessionId"].get<std::string>();
    }
    call("Page.enable", Json::object(), launch_ms);
    call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, launch_ms);
    call("Network.enable", Json::object(), launch_ms);
    call("Emulation.setDeviceMetricsOverride",
         {{"width", viewport_width}, {"height", viewport_height}, {"deviceScaleFactor", 1}, {"mobile", false}},
         launch_ms);
    call("Emulation.setUserAgentOverride", {{"userAgent", kUserAgent}}, launch_ms);
    const Json tree = call("Page.getFrameTree", Json::object(), launch_ms);
    std::lock_guard<std::mutex> state(state_mutex_);
    main_frame_ = tree["frameTree"]["frame"]["id"].get<std::string>();
}

BrowserProcess::~BrowserProcess() {
    // Only when an end was cut short (or never asked for): its owner ends it first.
    try {
        end(false);
    } catch (...) {
        // The program's end ends what is left of it.
    }
}

// Each step can be taken again, so an end cut short by the user's interrupt is
// finished by the next; once whole, it is not repeated (the process id may be
// another's by then).
void BrowserProcess::end(bool politely) {
    if (ended_) return;
    exit_watch_.reset();  // it must not close a connection that is going
    if (client_) {
        if (politely && !client_->closed()) {
            try {
                client_->call("Browser.close", Json::object(), "", 5);
            } catch (const common::DevToolsError&) {
                // It may end before it answers; the process group goes below anyway.
            }
        }
        if (listener_) client_->remove_listener(listener_);
        client_.reset();  // closing the pipe ends the browser by itself, too
    }
    if (child_) child_->terminate(kEndGraceSeconds);
    output_.reset();
    if (!profile_.empty()) profile_folders().release(profile_);
    ended_ = true;
}

int BrowserProcess::pid() const { return child_->pid(); }

// No connection: an end was cut short, and the next one finishes it.
bool BrowserProcess::lost() { return page_lost() || !client_ || client_->closed() || child_->poll().has_value(); }

void BrowserProcess::on_event(const DevToolsEvent& e) {
    if (e.method == "Page.javascriptDialogOpening") {
        answer_dialog(e);
        return;
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    const Json& p = e.params();
    if (e.method == "Target.targetDestroyed" || e.method == "Target.targetCrashed") {
        if (p.value("targetId", "") == page_.target_id) lost_ = true;
    } else if (e.method == "Target.detachedFromTarget") {
        if (p.value("sessionId", "") == page_.session_id) lost_ = true;
    } else if (e.session_id != page_.session_id) {
        return;
    } else if (e.method == "Inspector.targetCrashed" || e.method == "Inspector.detached") {
        lost_ = true;
    } else if (e.method == "Page.frameNavigated") {
        const Json& frame = p["frame"];
        if (!frame.contains("parentId")) main_frame_ = frame.value("id", main_frame_);
    } else if (e.method == "Page.lifecycleEvent") {
        if (p.value("frameId", "") == main_frame_)
            lifecycle_.insert(p.value("loaderId", "") + " " + p.value("name", ""));
    } else if (e.method == "Network.responseReceived") {
        if (p.value("type", "") == "Document" && p.value("frameId", "") == main_frame_) {
            statuses_[p.value("loaderId", "")] = p["response"].value("status", 0);
        }
    }
}

// A dialog blocks the page's scripts and input until it is answered, so the
// action that raised it would wait for ever: an alert is accepted, a question
// (confirm, prompt) is declined, and the action goes on. Leaving a page that
// asks first (beforeunload) is accepted: declined, it keeps every later
// navigation on that page, and the action said where to go.
void BrowserProcess::answer_dialog(const DevToolsEvent& e) {
    std::string session;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        session = page_.session_id;
    }
    if (e.session_id.empty() || e.session_id != session) return;
    try {
        const std::string type = e.params().value("type", "");
        client_->send_only("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}},
                           session);
    } catch (const common::DevToolsError&) {
        // The browser is gone; the action waiting on it finds that out itself.
    }
}

bool BrowserProcess::page_lost() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return lost_;
}

Json BrowserProcess::call(const std::string& method, const Json& params, long long timeout_ms) {
    if (page_lost()) throw std::runtime_error(kPageClosed);
    return client_->call(method, params, page_.session_id, seconds_of(timeout_ms));
}

Json BrowserProcess::target_info() {
    return client_->call("Target.getTargetInfo", {{"targetId", page_.target_id}}, "", 30)["targetInfo"];
}

void BrowserProcess::wait_for_lifecycle(const std::string& loader, const std::string& event, double timeout_seconds,
                                        const std::string& what) {
    const std::string wanted = loader + " " + event;
    client_->wait_for(
        [&] {
            std::lock_guard<std::mutex> state(state_mutex_);
            return lost_ || lifecycle_.count(wanted) > 0;
        },
        timeout_seconds, what);
    if (page_lost()) throw std::runtime_error(kPageClosed);
}

std::optional<int> BrowserProcess::document_status(const std::string& loader) {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (auto found = statuses_.find(loader); found != statuses_.end()) return found->second;
    return std::nullopt;
}

}  // namespace vantu::browser
