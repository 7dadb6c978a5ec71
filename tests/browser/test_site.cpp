/*
 * Serves a small set of fixed pages from a background thread on a loopback port the system picks,
 * so browser tests need nothing outside the machine. The constructor registers the routes, binds,
 * starts the thread and returns only once the server runs, so url() is usable at once. Handlers
 * run on server threads while tests read the results, so the recorded posts, the request count and
 * the stop flag share one mutex. The destructor must free the waiting requests before it stops the
 * server and joins the thread. The free functions supply ports, polling, exception texts and file
 * contents.
 */
#include "test_site.hpp"

#include <httplib.h>

#include <chrono>
#include <fstream>

#include "fakes/loopback_server.hpp"

namespace vantu::browser::testing {

namespace {

// The button's label has three blanks and the hidden div carries the same words. A search for
// "Flag me" must collapse the blanks and pass over the div, which has no click handler. A click
// with the main mouse button sets the title to "clicked 0".
const char* kForm = R"HTML(<!DOCTYPE html>
<html><head><title>Form</title></head>
<body>
<form method="post" action="/submit">
  <input id="name" name="name" value="start">
  <textarea id="notes" name="notes"></textarea>
  <button id="send" type="submit">Send it</button>
</form>
<div id="wrap"><button id="flag" type="button" onclick="document.title = 'clicked ' + event.button">Flag   me</button></div>
<div id="hidden" style="display:none">Flag me</div>
<p>Héllo wörld ✓</p>
<script>
document.addEventListener('mousedown', e => { window.lastDown = [e.clientX, e.clientY, e.button]; });
setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; d.textContent = 'Late'; document.body.appendChild(d); }, 300);
</script>
</body></html>)HTML";

// The zero margin removes the browser's default body margin, which would add to the 3000 pixels.
const char* kTall = R"HTML(<!DOCTYPE html>
<html><head><title>Tall</title></head>
<body style="margin:0"><div style="height:3000px;background:linear-gradient(red,blue)">top</div></body></html>)HTML";

// A draft that, once typed in, asks before the page is left.
const char* kGuarded = R"HTML(<!DOCTYPE html>
<html><head><title>Guarded</title></head>
<body>
<form><input id="draft" name="draft"></form>
<a id="away" href="/tall">Away</a>
<script>
document.querySelector('#draft').addEventListener('input', () => {
  window.onbeforeunload = e => { e.preventDefault(); e.returnValue = 'Unsaved changes'; return 'Unsaved changes'; };
});
</script>
</body></html>)HTML";

// 150 interactive elements; the first ones are the selector and field cases.
std::string elements_page() {
    // The ids "1st" and "a:b" are not valid after a plain # in a CSS selector, so code that builds
    // selectors has to escape them or choose another form.
    std::string html = R"HTML(<!DOCTYPE html>
<html><head><title>Elements</title></head><body>
<button id="1st" class="x y">First</button>
<button class="two words">Two</button>
<a href="#top">Plain link</a>
<svg class="icon" onclick="void 0" width="10" height="10"></svg>
<div style="display:none"><button id="hid">Hidden</button></div>
<button id="long">      0123456789012345678901234567890123456789012345678901234567890123456789</button>
<input id="val" value="hello">
<button id="a:b">Colon</button>
<div role="tab" tabindex="0">Tab</div>
)HTML";
    // The fixed part holds nine elements, the hidden button included, so numbering from 9 to 149
    // adds 141 and brings the total to 150.
    for (int i = 9; i < 150; ++i) html += "<button>B" + std::to_string(i) + "</button>\n";
    return html + "</body></html>";
}

}  // namespace

TestSite::TestSite() : server_(std::make_unique<httplib::Server>()) {
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        // The page holds non-ASCII text and has no charset tag of its own, so the header must name
        // the encoding.
        res.set_content(kForm, "text/html; charset=utf-8");
    });
    server_->Get("/elements", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(elements_page(), "text/html");
    });
    server_->Get("/guarded",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content(kGuarded, "text/html"); });
    server_->Get("/tall", [](const httplib::Request&, httplib::Response& res) { res.set_content(kTall, "text/html"); });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<!DOCTYPE html><title>Missing</title><p>Not here</p>", "text/html");
    });
    server_->Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The raw form body is kept undecoded: sending the form untouched records
            // "name=start&notes=", as the button has no name. The inner block drops the lock
            // before the reply is built.
            posts_.push_back(req.body);
        }
        res.set_content("<!DOCTYPE html><title>Thanks</title><p>Thanks</p>", "text/html");
    });
    server_->Get("/never", [this](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++never_requests_;
        // Waiting releases the mutex, so posts() and never_requests() stay usable while requests
        // hang here. The count goes up before the wait, which lets a test see that the request has
        // arrived.
        released_.wait(lock, [this] { return stopping_; });
        res.set_content("late", "text/plain");
    });
    // Binding comes before the thread starts, so the port is already stored when the constructor
    // returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

TestSite::~TestSite() {
    {
        // The flag changes under the mutex so that a handler between its check and its sleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    // The listening call returns only when its handlers are finished, so a request still waiting
    // in /never would block this join forever.
    thread_.join();
}

int TestSite::never_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return never_requests_;
}

std::string TestSite::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> TestSite::posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
}

int refused_port() {
    // Bound but never listening: connections are refused. Kept for the whole run.
    static const int port = [] {
        // The initializer runs on the first call only, so later calls give the same port.
        int p = 0;
        fakes::bind_loopback_socket(p);
        return p;
    }();
    return port;
}

int free_port() { return fakes::free_loopback_port(); }

std::string error_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

bool eventually(const std::function<bool()>& done, double seconds) {
    // The steady clock keeps the deadline right even when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last try after the deadline counts a condition that came true during the final 50 ms
    // sleep. With zero seconds this is the only try.
    return done();
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vantu::browser::testing
