#pragma once
// The site the browser tests visit, served on 127.0.0.1: a form that posts back
// (recorded), a 3,000-pixel page, a 404, an element added after 300 ms, a draft
// that asks before it is left and a page that never loads.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vantu::browser::testing {

class TestSite {
public:
    TestSite();
    ~TestSite();  // releases the page that never loads, then stops

    std::string url(const std::string& path = "/") const;
    int port() const { return port_; }
    // The bodies posted to /submit so far.
    std::vector<std::string> posts() const;
    // How many requests for the page that never loads have come.
    int never_requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<std::string> posts_;
    int never_requests_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int refused_port();
// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// The text of what `work` throws; "(no error)" when it throws nothing.
std::string error_of(const std::function<void()>& work);

// Polls `done` until it holds or `seconds` pass; whether it held.
bool eventually(const std::function<bool()>& done, double seconds = 30);

// A whole file's text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace vantu::browser::testing
