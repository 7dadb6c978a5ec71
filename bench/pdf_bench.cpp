// A 20-page Markdown report through each PDF renderer: seconds per document,
// Chromium's launch on its own, and the process's peak memory (ru_maxrss).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/browser_engine.hpp"
#include "common/devtools_client.hpp"
#include "common/process.hpp"
#include "search/pdf_basic_renderer.hpp"
#include "search/pdf_browser_renderer.hpp"
#include "search/pdf_command_renderer.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::search::PdfRequest;

// Builds a Markdown report in memory and times three PDF renderers on it, plus a bare Chromium
// launch. Each document case prepares its request before the timed loop, silences stdout, renders
// to the same path in every iteration and records peak memory at the end. The launch case instead
// starts the browser itself and talks to it over two pipes. The report has 24 sections, each with
// 90 words (10 of them bold), an 8-row table and 12 lines of Python.
std::string report() {
    std::string text = "[TOC]\n\n";
    for (int section = 0; section < 24; ++section) {
        text += "## Section " + std::to_string(section) + "\n\n";
        for (int word = 0; word < 90; ++word) text += (word % 9 == 0 ? "**figure** " : "measurement ");
        text += "\n\n| Item | Count | Note |\n|---|---|---|\n";
        for (int row = 0; row < 8; ++row)
            text += "| item" + std::to_string(row) + " | " + std::to_string(row * 7) + " | ok |\n";
        text += "\n```python\n";
        for (int line = 0; line < 6; ++line)
            text += "def step_" + std::to_string(line) + "(x):\n    return x * 2  # double\n";
        text += "```\n\n";
    }
    return text;
}

PdfRequest request_for(const std::string& name) {
    return PdfRequest{report(), fs::temp_directory_path() / ("vantu-bench-" + name + ".pdf"), "Quarterly report",
                      "markdown", std::nullopt};
}

// Linux gives ru_maxrss in KiB, so 2048 becomes 2.0. It is a high-water mark that never falls, so
// a case also shows the peak of those run before it in this process. RUSAGE_SELF leaves out child
// processes such as Chromium.
void report_memory(benchmark::State& state) {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The "[PDF] Created" lines would drown the table.
struct QuietStdout {
    // Descriptor 1 itself is swapped, which also covers children that inherit it. The saved copy
    // lets the destructor restore it when the benchmark function returns.
    QuietStdout() : saved(::dup(STDOUT_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    int saved;
};

void BM_BrowserDocument(benchmark::State& state) {
    const PdfRequest request = request_for("browser");
    QuietStdout quiet;
    for (auto _ : state) benchmark::DoNotOptimize(vantu::search::create_pdf_browser(request));
    report_memory(state);
}

// Launch and first answer of Chromium alone, so the document time can be split
// into launch and content plus printing.
void BM_BrowserLaunchOnly(benchmark::State& state) {
    const std::string chromium = vantu::common::find_browser_engine().value_or("chromium");
    for (auto _ : state) {
        // Each iteration uses the same folder, so it is removed at the end to give the next launch
        // an empty profile.
        const fs::path profile = fs::temp_directory_path() / "vantu-bench-profile";
        int to_browser[2], from_browser[2];
        // O_CLOEXEC keeps our own pipe ends out of the child; if it held the write end of its own
        // input, it would never see that input close.
        if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        vantu::common::ProcessOptions options;
        options.argv = {chromium, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile.string()};
        for (const std::string& flag : vantu::common::browser_engine_flags()) options.argv.push_back(flag);
        options.argv.push_back("about:blank");
        // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes
        // answers to 4.
        options.child_fds = {{3, to_browser[0]}, {4, from_browser[1]}};
        options.discard_output = true;
        // Once the child is started, our copies of its two ends are closed, so that reading
        // from_browser can reach end of file when the browser exits.
        vantu::common::ChildProcess child(options);
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        {
            vantu::common::DevToolsClient client(
                std::make_unique<vantu::common::PipeTransport>(to_browser[1], from_browser[0]));
            benchmark::DoNotOptimize(client.call("Target.createTarget", {{"url", "about:blank"}}, "", 30));
        }
        // The browser is stopped before its profile is deleted, as it could still write there.
        // Both steps fall inside the measured time.
        child.terminate(1.0);
        fs::remove_all(profile);
    }
    report_memory(state);
}

void BM_HtmlToPdfCommandDocument(benchmark::State& state) {
    const PdfRequest request = request_for("command");
    QuietStdout quiet;
    for (auto _ : state) benchmark::DoNotOptimize(vantu::search::create_pdf_html_command(request));
    report_memory(state);
}

void BM_BasicWriterDocument(benchmark::State& state) {
    PdfRequest request = request_for("basic");
    QuietStdout quiet;
    for (auto _ : state) benchmark::DoNotOptimize(vantu::search::create_pdf_basic(request));
    report_memory(state);
}

}  // namespace

// Wall time is used because much of the work can happen in child processes, whose CPU time is not
// in this process's own.
BENCHMARK(BM_BrowserDocument)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BrowserLaunchOnly)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HtmlToPdfCommandDocument)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BasicWriterDocument)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
