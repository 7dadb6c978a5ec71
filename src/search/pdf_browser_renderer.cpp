/*
 * Renders a request's HTML to PDF by driving a headless Chromium over its DevTools pipe. The
 * calling thread finds or installs the browser, builds the HTML and opens the pending output, then
 * waits while a worker thread launches Chromium, loads the document, waits for the network to go
 * quiet, prints and writes the bytes. The two threads share a BrowserRun, whose mutex guards the
 * cancelled flag and the process group to kill. Worker errors come back through a future, and the
 * output is committed only after the worker was joined without one.
 */
#include "search/pdf_browser_renderer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "common/browser_engine.hpp"
#include "common/devtools_client.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "ui/terminal.hpp"

namespace vantu::search {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A4 in inches, and 2 cm margins.
constexpr double kPaperWidthInches = 8.27;
constexpr double kPaperHeightInches = 11.69;
// 2 / 2.54 = 0.787, which leaves 8.27 - 2 * 0.787 = 6.696 inches of width for the content.
constexpr double kMarginInches = 0.787;

// The cast is needed because fractional seconds do not convert implicitly to the clock's integer
// ticks.
Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Never below one millisecond, so a call made after the deadline still gets a positive time-out
// instead of zero or a negative one.
double seconds_until(Clock::time_point deadline) {
    return std::max(0.001, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// Cuts the fraction off for messages: 12.9 becomes "12".
std::string whole_seconds(double seconds) { return std::to_string(static_cast<int>(seconds)); }

// Ends the "Installing Chromium" line with why the install failed, before the
// chain goes on to the next renderer, which the failure makes unavailable.
[[noreturn]] void install_failed(const std::string& why) {
    ui::print_out(why + "\n");
    throw RendererUnavailable(why);
}

// The browser found on the search path, installed first when it is missing and
// we may install it. Not being able to is the renderer's unavailability.
std::string locate_or_install_browser() {
    if (std::optional<std::string> found = common::find_browser_engine()) return *found;
    // Checked before anything is printed, so a user without root does not see an install announced
    // that cannot start.
    if (!common::running_as_root()) throw RendererUnavailable(common::kChromiumNeedsRoot);
    ui::print_out("Installing Chromium (one-time download)...\n");
    common::ProcessResult installed;
    try {
        // An exception from the installer is turned into RendererUnavailable below, so it counts
        // as a missing renderer and not as a failed render.
        installed = common::install_browser_engine();
    } catch (const std::exception& error) {
        install_failed(error.what());
    }
    if (installed.spawn_failed) install_failed("Installing Chromium failed: " + installed.err);
    // The installer's own words, its complaints included, are what the user acts on.
    for (const std::string* text : {&installed.out, &installed.err}) {
        // A newline is added only where the text lacks one, so the next message starts on its own
        // line. The empty check also keeps back() from being called on an empty string.
        if (!text->empty()) ui::print_out(text->back() == '\n' ? *text : *text + "\n");
    }
    if (installed.exit_code != 0) {
        install_failed(
            "Installing Chromium failed: apt-get install -y --no-install-recommends chromium "
            "exited with status " +
            std::to_string(installed.exit_code));
    }
    // Exit status 0 does not prove the browser can be found, so the search path is asked again and
    // its answer is the path returned.
    std::optional<std::string> found = common::find_browser_engine();
    if (!found) install_failed("Chromium is not on the search path after its installation");
    ui::print_out("Chromium installed!\n");
    return *found;
}

// What the caller and the worker share: the browser's process group, so the
// caller can end it when the user interrupts, and whether that happened.
struct BrowserRun {
    std::mutex mutex;
    // Stays set once cancelled, so a browser registered after the interrupt is killed as well.
    bool cancelled = false;
    // -1 while no browser is registered.
    int process_group = -1;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        // A negative argument signals the whole group, helper processes included. The check
        // matters: with -1 stored, the negation would address process 1, and with 0 the caller's
        // own group.
        if (process_group > 0) ::kill(-process_group, SIGKILL);
    }
};

// A fresh profile folder, removed with everything in it.
class ProfileFolder {
public:
    ProfileFolder() {
        std::string pattern = (fs::temp_directory_path() / "vantu-chromium-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
        // copy of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("Cannot create a Chromium profile folder");
        path_ = buffer.data();
    }
    ~ProfileFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed stays behind.
        fs::remove_all(path_, ignored);
    }
    ProfileFolder(const ProfileFolder&) = delete;
    ProfileFolder& operator=(const ProfileFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One headless Chromium talking over its pipe; ended with its whole process
// group when the object goes, whatever path led there.
class HeadlessBrowser {
public:
    // Starts the browser first, then the client on the parent's pipe ends, and registers the
    // process group last. Each failing step cleans up by hand what the members do not yet own.
    HeadlessBrowser(const std::string& chromium, BrowserRun& run) : run_(run) {
        int to_browser[2];
        int from_browser[2];
        // Close-on-exec keeps these descriptors out of programs started elsewhere in the process;
        // the browser gets its two ends through child_fds.
        if (::pipe2(to_browser, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create the browser's pipe");
        if (::pipe2(from_browser, O_CLOEXEC) != 0) {
            ::close(to_browser[0]);
            ::close(to_browser[1]);
            throw std::runtime_error("Cannot create the browser's pipe");
        }
        common::ProcessOptions options;
        options.argv = {chromium, "--headless", "--remote-debugging-pipe",
                        "--user-data-dir=" + profile_.path().string()};
        for (const std::string& flag : common::browser_engine_flags()) options.argv.push_back(flag);
        options.argv.push_back("about:blank");
        // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes
        // replies to 4, so it gets the read end of one pipe and the write end of the other.
        options.child_fds = {{3, to_browser[0]}, {4, from_browser[1]}};
        options.discard_output = true;
        options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        try {
            process_ = std::make_unique<common::ChildProcess>(options);
        } catch (...) {
            // No child took over, so all four ends are still open here.
            for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]}) ::close(fd);
            throw;
        }
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        // The parent's copies of the child's ends are closed by now; otherwise the parent's own
        // write end would hide the end of file when the browser exits.
        try {
            client_ = std::make_unique<common::DevToolsClient>(
                std::make_unique<common::PipeTransport>(to_browser[1], from_browser[0]));
        } catch (...) {
            process_->terminate(1.0);  // the destructor does not run for a half-made object
            throw;
        }
        // Under the mutex either cancel() finds the group registered and kills it, or it ran
        // earlier and left the flag set, in which case the kill happens here.
        std::lock_guard lock(run_.mutex);
        run_.process_group = process_->pid();
        if (run_.cancelled) ::kill(-process_->pid(), SIGKILL);
    }

    ~HeadlessBrowser() {
        client_.reset();  // closes the pipe: a healthy browser leaves by itself
        // Held through terminate() so that cancel() cannot signal a group number that has already
        // been released; a concurrent cancel() waits and then finds -1.
        std::lock_guard lock(run_.mutex);
        process_->terminate(1.0);
        run_.process_group = -1;
    }
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    common::DevToolsClient& client() { return *client_; }

private:
    BrowserRun& run_;
    // Declared before the process so that it is destroyed after it: the folder goes only when the
    // browser has ended. It is also removed when the constructor throws.
    ProfileFolder profile_;
    std::unique_ptr<common::ChildProcess> process_;
    std::unique_ptr<common::DevToolsClient> client_;
};

// Requests in flight on the page, from the Network events of its session.
class NetworkActivity {
public:
    // Start events add the request's id and finish or failure events remove it; other events leave
    // the idle clock alone. A redirect announces the same id again, and the set holds it once, so
    // a single finish clears it.
    void on_event(const common::DevToolsEvent& event) {
        const common::Json& params = event.params();
        if (!params.contains("requestId")) return;
        const std::string id = params["requestId"].get<std::string>();
        std::lock_guard lock(mutex_);
        if (event.method == "Network.requestWillBeSent") in_flight_.insert(id);
        else if (event.method == "Network.loadingFinished" || event.method == "Network.loadingFailed")
            in_flight_.erase(id);
        else return;
        last_change_ = Clock::now();
    }
    // Needs both an empty set and a quiet period. A page that makes no requests becomes idle that
    // long after this object was created.
    bool idle_for(double seconds) const {
        std::lock_guard lock(mutex_);
        return in_flight_.empty() && Clock::now() - last_change_ >= std::chrono::duration<double>(seconds);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> in_flight_;
    Clock::time_point last_change_ = Clock::now();
};

// A step's bound: its own, or the time the call has left when that is shorter.
struct StepBound {
    std::string step;
    double seconds;
    bool by_call;  // the call's time-out is what bounds it

    StepBound(std::string name, double own, const PdfRequest& request) : step(std::move(name)) {
        const double left = seconds_left(request);
        // With 12 seconds left and an own bound of 30, the step gets 12 and by_call is true; with
        // 45 left it gets 30 and by_call is false.
        by_call = left < own;
        seconds = by_call ? left : own;
    }
};

// Runs one step; its time-out becomes an error naming the step, or the call's
// time-out when that came first.
template <typename Step>
auto bounded(const StepBound& bound, const PdfRequest& request, Step&& run) {
    try {
        // Only a DevTools time-out is translated; other exceptions pass through unchanged.
        return run();
    } catch (const common::DevToolsTimeout&) {
        if (bound.by_call) throw pdf_timed_out(request, "waiting for Chromium: " + bound.step);
        throw std::runtime_error("Chromium: " + bound.step + " did not finish within " + whole_seconds(bound.seconds) +
                                 " seconds");
    }
}

void render_in_browser(const std::string& chromium, const std::string& html, const PdfRequest& request,
                       const PendingOutput& output, BrowserRun& run) {
    HeadlessBrowser browser(chromium, run);
    common::DevToolsClient& client = browser.client();
    const StepBound launch("launch", kBrowserLaunchSeconds, request);
    // One deadline for both calls: if creating the target takes 20 of 30 seconds, attaching has 10
    // left.
    const Clock::time_point launch_deadline = deadline_in(launch.seconds);
    const std::string session = bounded(launch, request, [&] {
        const common::Json target =
            client.call("Target.createTarget", {{"url", "about:blank"}}, "", seconds_until(launch_deadline));
        const common::Json attached =
            client.call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "",
                        seconds_until(launch_deadline));
        return attached["sessionId"].get<std::string>();
    });

    // Shared with the listener, which keeps it alive even if an exception leaves this function
    // before the listener is removed.
    auto activity = std::make_shared<NetworkActivity>();
    const int listener = client.add_listener([activity, session](const common::DevToolsEvent& event) {
        if (event.session_id == session) activity->on_event(event);
    });
    const StepBound content("setting the page content", kBrowserContentSeconds, request);
    const Clock::time_point content_deadline = deadline_in(content.seconds);
    bounded(content, request, [&] {
        // Enabled before the content is set, so the document's own requests are counted; otherwise
        // the page could look idle while they were still loading.
        client.call("Network.enable", common::Json::object(), session, seconds_until(content_deadline));
        client.call("Page.enable", common::Json::object(), session, seconds_until(content_deadline));
        const common::Json tree =
            client.call("Page.getFrameTree", common::Json::object(), session, seconds_until(content_deadline));
        client.call("Page.setDocumentContent", {{"frameId", tree["frameTree"]["frame"]["id"]}, {"html", html}}, session,
                    seconds_until(content_deadline));
        // The load event may have fired already, so readyState is looked at first; waiting for the
        // event alone could then hang until the time-out. awaitPromise holds the reply back until
        // the promise resolves.
        client.call("Runtime.evaluate",
                    {{"expression",
                      "new Promise(done => document.readyState === 'complete' ? done(true)"
                      " : window.addEventListener('load', () => done(true)))"},
                     {"awaitPromise", true}},
                    session, seconds_until(content_deadline));
        return 0;
    });
    // Runs on what the load left of the content deadline: after 22 of 30 seconds, 8 remain. No
    // DevTools call is waiting here, so the time-out errors are raised by hand.
    while (!activity->idle_for(kNetworkIdleSeconds)) {
        if (Clock::now() >= content_deadline) {
            if (content.by_call) throw pdf_timed_out(request, "waiting for Chromium: waiting for network idle");
            throw std::runtime_error("Chromium: waiting for network idle did not finish within " +
                                     whole_seconds(content.seconds) + " seconds");
        }
        // A closed connection delivers no more finish events, so open requests would otherwise
        // hold the loop until the deadline.
        if (client.closed()) throw common::DevToolsClosed("The browser closed the connection");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    client.remove_listener(listener);

    const StepBound print("printing to PDF", kBrowserPrintSeconds, request);
    const common::Json printed = bounded(print, request, [&] {
        return client.call("Page.printToPDF",
                           {{"paperWidth", kPaperWidthInches},
                            {"paperHeight", kPaperHeightInches},
                            {"marginTop", kMarginInches},
                            {"marginBottom", kMarginInches},
                            {"marginLeft", kMarginInches},
                            {"marginRight", kMarginInches},
                            {"printBackground", true}},
                           session, print.seconds);
    });
    // The PDF arrives as base64 inside the JSON reply. It goes to the pending output, which the
    // caller commits.
    output.write(common::base64_decode(printed["data"].get<std::string>()));
}

// Runs the render on a worker thread and waits for it. The user's interrupt on
// the conversation's thread ends the browser at once, joins the worker and
// passes the interrupt on; the worker's errors cross back with their kind.
void render_on_worker(const std::string& chromium, const std::string& html, const PdfRequest& request,
                      const PendingOutput& output) {
    // The worker uses this object, the promise and the arguments by reference, so it is joined
    // before this function returns or throws.
    BrowserRun run;
    std::promise<void> finished;
    std::future<void> result = finished.get_future();
    std::thread worker([&] {
        try {
            render_in_browser(chromium, html, request, output, run);
            finished.set_value();
        } catch (...) {
            // An exception leaving the thread function would end the program, so it is stored for
            // result.get() to rethrow.
            finished.set_exception(std::current_exception());
        }
    });
    const bool interruptible = common::on_interrupt_thread();
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (interruptible && common::interrupt_pending()) {
            // Killing the browser breaks the worker's connection, so the join need not wait for a
            // step's full time-out. Whatever error the worker stores is dropped in favour of the
            // interrupt.
            run.cancel();
            worker.join();
            common::clear_interrupt();
            throw common::UserInterrupt{};
        }
    }
    worker.join();
    result.get();
}

}  // namespace

// The browser is located before the output is opened, so an unavailable renderer leaves no pending
// file. A render that throws skips the commit and the success line.
common::Json create_pdf_browser(const PdfRequest& request) {
    const std::string chromium = locate_or_install_browser();
    const std::string html = full_html_of(request, kBrowserCss);
    PendingOutput pending(request.output_file);
    render_on_worker(chromium, html, request, pending);
    pending.commit();
    print_created_line(request.output_file, "headless-browser");
    return pdf_success_record(request, "headless-browser");
}

}  // namespace vantu::search
