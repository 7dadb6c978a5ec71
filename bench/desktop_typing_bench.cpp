// Typing at interval 0 under Xvfb, with two processors kept busy, into clients
// that take their time over each key: per receiver and text, the runs, the runs
// and characters that arrived wrong, and the time the typing took. The last
// case needs no spare key: its time is the speed of plain typing.
//
//   desktop_typing_bench [runs (10)] [part of a case's name: only those cases]
//
// Each run has a server, a receiver and a controller of its own; right after
// the typing a space is pressed (the next action, which empties the spare keys
// once the last presses have settled), and the received text must be the text
// and the space.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/portable_desktop.hpp"
#include "fresh_controller.hpp"
#include "x11_fixture.hpp"

namespace {

using namespace vantu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace t = desktop::testing;

struct Case {
    std::string name;
    std::function<t::TypingClient()> client;
    std::u32string text;
};

struct RunResult {
    int wrong = 0;
    double seconds = 0;
    double behind = 0;  // how long after the typing the client took in its last character
};

RunResult run_once(const Case& c) {
    t::Xvfb server;
    const t::TypingClient client = c.client();
    t::FreshController fresh;
    desktop::portable_settings().pause_seconds = 0;
    desktop::DesktopController& controller = desktop::get_desktop_controller();
    const auto started = std::chrono::steady_clock::now();
    const Json typed = controller.type_text(common::to_utf8(c.text), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto typed_at = std::chrono::steady_clock::now();
    const Json pressed = controller.press_key("space");
    const std::u32string sent = c.text + U" ";
    // Until it has all, or has taken nothing in for a minute (characters got lost).
    // A Tk widget writes its text out on a timer, which waits while a backlog of
    // keys is handled: at 3 ms a key, 6,000 keys sent at once take half a minute.
    std::u32string last;
    auto last_change = std::chrono::steady_clock::now();
    t::wait_until(
        [&] {
            const std::u32string now = client.text();
            if (now != last) {
                last = now;
                last_change = std::chrono::steady_clock::now();
            }
            return now.size() >= sent.size() || std::chrono::steady_clock::now() - last_change > 60s;
        },
        600s);
    const double behind = std::chrono::duration<double>(last_change - typed_at).count();
    int wrong = t::wrong_characters(sent, client.text());
    if (!typed.value("success", false) || !pressed.value("success", false)) wrong = -1;
    return {wrong, seconds, behind};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string only = argc > 2 ? argv[2] : "";
    const fs::path home = fs::temp_directory_path() / ("vantu-typing-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);

    const std::vector<Case> cases = {
        {"Tk widget, 3 ms per key | 6,060 characters: 100 ASCII before each of 60 CJK",
         [] { return t::TypingClient::tk_widget(3ms); }, t::long_mixed_text()},
        {"Xlib client caching its keymap, 10 ms per key | 200 distinct CJK",
         [] { return t::TypingClient::xlib_client(10ms); }, t::distinct_rare_characters(200)},
        {"Tk widget, 3 ms per key | 6,000 ASCII, one CJK near the end", [] { return t::TypingClient::tk_widget(3ms); },
         t::ascii_text(5990) + U"\u4e00" + t::ascii_text(10)},
        {"Xlib client caching its keymap | 6,000 ASCII (no spare key)",
         [] { return t::TypingClient::xlib_client(0ms); }, t::ascii_text(6000)},
    };
    std::printf("%d runs per case at interval 0, two processors busy\n", runs);
    for (const Case& c : cases) {
        if (!only.empty() && c.name.find(only) == std::string::npos) continue;
        t::BusyProcessors busy(2);
        std::vector<double> seconds, behind;
        int faulty_runs = 0, wrong = 0, failed = 0;
        for (int run = 0; run < runs; ++run) {
            const RunResult result = run_once(c);
            seconds.push_back(result.seconds);
            behind.push_back(result.behind);
            if (result.wrong < 0) ++failed;
            else wrong += result.wrong;
            faulty_runs += result.wrong != 0 ? 1 : 0;
        }
        std::sort(seconds.begin(), seconds.end());
        std::sort(behind.begin(), behind.end());
        const std::string failures = failed ? ", " + std::to_string(failed) + " calls failed" : "";
        std::printf(
            "%s\n  runs %d, wrong in %d (%d wrong characters%s), typing %.2f s (median; %.2f to %.2f), the client "
            "took in its last key %.2f s after (median; at most %.2f)\n",
            c.name.c_str(), runs, faulty_runs, wrong, failures.c_str(), seconds[seconds.size() / 2], seconds.front(),
            seconds.back(), behind[behind.size() / 2], behind.back());
        std::fflush(stdout);
    }
    fs::remove_all(home);
    return 0;
}
