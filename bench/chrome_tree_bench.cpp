// The element list of the user's Chrome (DevTools controller) on a page of 1,000
// interactive elements, against a headless Chromium on a free debugging port.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "browser/cdp_controller.hpp"
#include "common/browser_engine.hpp"
#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;

// The profile folder, named after the process id, keeps this browser apart from the user's own and
// also carries the port back: asked for port 0, Chromium picks a free one and writes it to
// DevToolsActivePort in that folder.
struct HeadlessChromium {
    HeadlessChromium() {
        profile = fs::temp_directory_path() / ("vantu-tree-bench-" + std::to_string(::getpid()));
        fs::create_directories(profile);
        vantu::common::ProcessOptions options;
        options.argv = {*vantu::common::find_browser_engine(), "--headless", "--remote-debugging-port=0",
                        "--user-data-dir=" + profile.string()};
        for (const auto& flag : vantu::common::browser_engine_flags()) options.argv.push_back(flag);
        options.argv.push_back("about:blank");
        options.discard_output = true;
        child = std::make_unique<vantu::common::ChildProcess>(options);
        // Waits up to about a minute (600 tries, 100 ms apart) for the port; it stays 0 if none
        // could be read by then.
        for (int i = 0; i < 600 && port == 0; ++i) {
            std::ifstream in(profile / "DevToolsActivePort");
            // A file that is missing or still empty fails the read, so the next try opens it
            // afresh.
            if (!(in >> port)) port = 0;
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~HeadlessChromium() {
        // The browser is stopped before its profile is removed, since it writes there while
        // running. The error code keeps a failed removal from throwing out of the destructor.
        child->terminate(2.0);
        std::error_code ec;
        fs::remove_all(profile, ec);
    }
    fs::path profile;
    std::unique_ptr<vantu::common::ChildProcess> child;
    int port = 0;
};

void BM_AccessibilityTreeOf1000Elements(benchmark::State& state) {
    HeadlessChromium chromium;
    // Declared after the browser, so it is destroyed first, while the browser is still there.
    vantu::browser::CDPController controller(chromium.port);
    // Added once, outside the timing, so each iteration lists the same buttons, b0 to b999.
    controller.execute_javascript(
        "for (let i = 0; i < 1000; i++) { const b = document.createElement('button'); b.id = 'b' + i;"
        " b.className = 'btn item'; b.textContent = 'Button number ' + i; document.body.appendChild(b); }");
    for (auto _ : state) benchmark::DoNotOptimize(controller.get_accessibility_tree());
}
BENCHMARK(BM_AccessibilityTreeOf1000Elements)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
