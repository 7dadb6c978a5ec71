#pragma once
// The life of one private browser: a Chromium of our own, launched on a private
// profile folder and driven over the DevTools protocol through its debugging
// pipe, with one browsing context and one page. It answers the page's dialogs,
// notices when the page, the connection or the process is gone, and ends the
// browser and removes its profile folder (once, whoever ends it first: its owner
// or the program's end). The page actions built on it are BrowserManager's.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.hpp"

namespace vantu::common {
class ChildProcess;
class DevToolsClient;
class ExitWatch;
struct DevToolsEvent;
}  // namespace vantu::common

namespace vantu::browser {

// The user agent of the browsing context.
inline constexpr const char* kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

// The handle of the one page: its target and the flattened session attached to it.
struct Page {
    std::string target_id;
    std::string session_id;
};

class BrowserProcess {
public:
    // Launches a browser (headless, or maximised) with one page of that viewport,
    // installing Chromium first when it is missing. `launch_ms` bounds each step
    // until the browser answers. A failure reaches the caller after everything
    // this launch began has been ended.
    static std::unique_ptr<BrowserProcess> launch(bool headless, int viewport_width, int viewport_height,
                                                  long long launch_ms);
    ~BrowserProcess();  // ends the browser without asking it first, unless it was ended
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Ends the connection, the process group and the profile folder; `politely`
    // asks the browser to close first. Nothing to do once it has ended.
    void end(bool politely);

    // Whether the page closed or crashed, the connection ended or the browser
    // process ended: the browser is of no more use then.
    bool lost();

    Page page() const { return page_; }
    int pid() const;
    const std::filesystem::path& profile() const { return profile_; }
    int viewport_width() const { return viewport_width_; }

    // A command to the page's session; fails with "Target page, context or browser
    // has been closed" once the page is lost.
    Json call(const std::string& method, const Json& params, long long timeout_ms);
    // The page's target as the browser describes it.
    Json target_info();

    // Waits until the main frame's document of navigation `loader` has reached
    // the lifecycle event `event` ("load", "DOMContentLoaded", "networkIdle"),
    // or the page is lost (which fails as call() does). Fails on time-out as the
    // connection's waits do, the text naming `what`.
    void wait_for_lifecycle(const std::string& loader, const std::string& event, double timeout_seconds,
                            const std::string& what);
    // The HTTP status of the main document navigation `loader` received, if any.
    std::optional<int> document_status(const std::string& loader);

    // Where the last click left the mouse (the wheel turns there).
    double mouse_x() const { return mouse_x_; }
    double mouse_y() const { return mouse_y_; }
    void set_mouse(double x, double y) {
        mouse_x_ = x;
        mouse_y_ = y;
    }

private:
    BrowserProcess() = default;
    void open(const std::string& executable, bool headless, int viewport_width, int viewport_height,
              long long launch_ms);
    void on_event(const common::DevToolsEvent& e);
    void answer_dialog(const common::DevToolsEvent& e);
    bool page_lost();

    class OutputTail;

    std::unique_ptr<common::ChildProcess> child_;
    std::unique_ptr<OutputTail> output_;  // ends before the child closes its descriptor
    std::unique_ptr<common::DevToolsClient> client_;
    // Ends the connection when the browser process ends: a helper it leaves behind
    // may keep the pipe open, and a wait on the browser would last its whole time.
    std::unique_ptr<common::ExitWatch> exit_watch_;
    std::filesystem::path profile_;
    std::string context_id_;
    Page page_;
    int listener_ = 0;
    int viewport_width_ = 1280;
    double mouse_x_ = 0;
    double mouse_y_ = 0;
    bool ended_ = false;

    // Kept by the listener on the reader thread.
    std::mutex state_mutex_;
    std::string main_frame_;
    std::set<std::string> lifecycle_;      // "<loaderId> <event name>" of the main frame
    std::map<std::string, int> statuses_;  // loaderId -> status of the main document
    bool lost_ = false;
};

}  // namespace vantu::browser
