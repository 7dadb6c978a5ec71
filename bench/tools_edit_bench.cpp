// Editing a 50 MB file: time per edit and the process's peak memory. And the edit
// preview of a file of a million lines (13 MB), each case in a forked child with
// its own time and peak: `write` replacing every line, and `edit` of one line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "child_figures.hpp"
#include "common/json.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;

// Writes source-like lines until the count reaches 50 MiB, with one marker line among them. Each
// line is 76 bytes, so the marker lands after 300,000 * 76 = 22.8 MB, a little before the middle.
fs::path make_large_file() {
    fs::path path = fs::temp_directory_path() / ("vantu-edit-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream out(path, std::ios::binary);
    const std::string line = "    value = compute(alpha, beta, gamma) + offset;  // a typical source line\n";
    std::size_t written = 0;
    for (std::size_t n = 0; written < 50u * 1024 * 1024; ++n) {
        if (n == 300000) {
            out << "UNIQUE_MARKER_LINE\n";
            // The marker's 18 characters and its newline.
            written += 19;
        }
        out << line;
        written += line.size();
    }
    vantu::tools::mark_file_read(path.string());
    return path;
}

// The edit preview goes to standard output; keep it out of the benchmark's report.
class QuietStdout {
public:
    QuietStdout() {
        // Text already buffered has to leave while descriptor 1 is still the real output; flushed
        // later, it would be lost in /dev/null.
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    ~QuietStdout() {
        // Flushed before descriptor 1 is restored, so that preview text still in the buffers goes
        // to /dev/null and not into the report.
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

// The peak covers the whole life of the process and never falls, so a case measured here also
// carries the peak of whatever ran earlier in the same process.
double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so this yields MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_EditLargeFile(benchmark::State& state) {
    fs::path path = make_large_file();
    bool forward = true;
    for (auto _ : state) {
        QuietStdout quiet;
        // Each edit undoes the one before, so the text searched for is there on every pass. Both
        // markers have 18 characters, which keeps the file's size constant.
        Json result = forward ? vantu::tools::edit(path.string(), "UNIQUE_MARKER_LINE", "UNIQUE_MARKER_EDIT")
                              : vantu::tools::edit(path.string(), "UNIQUE_MARKER_EDIT", "UNIQUE_MARKER_LINE");
        if (result["success"] != true) state.SkipWithError("edit failed");
        forward = !forward;
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    fs::remove(path);
}
BENCHMARK(BM_EditLargeFile)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_MultiEditLargeFile(benchmark::State& state) {
    fs::path path = make_large_file();
    bool forward = true;
    for (auto _ : state) {
        // One edit, as an array holding a single object with old_text and new_text.
        Json edits = Json::array({{{"old_text", forward ? "UNIQUE_MARKER_LINE" : "UNIQUE_MARKER_EDIT"},
                                   {"new_text", forward ? "UNIQUE_MARKER_EDIT" : "UNIQUE_MARKER_LINE"}}});
        if (vantu::tools::multi_edit(path.string(), edits)["success"] != true) state.SkipWithError("multi_edit failed");
        forward = !forward;
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    fs::remove(path);
}
BENCHMARK(BM_MultiEditLargeFile)->Unit(benchmark::kMillisecond)->Iterations(4);

// "line 0000001" to "line 1000000", or with `word` in place of "line".
std::string million_lines(const std::string& word) {
    std::string text;
    // Exact for a four-letter word: 4 + 1 space + 7 digits + 1 newline = 13 bytes, a million
    // times.
    text.reserve(13'000'000);
    char number[16];
    for (int n = 1; n <= 1'000'000; ++n) {
        std::snprintf(number, sizeof number, " %07d\n", n);
        text += word;
        text += number;
    }
    return text;
}

fs::path make_million_line_file() {
    fs::path path = fs::temp_directory_path() / ("vantu-preview-bench-" + std::to_string(::getpid()) + ".txt");
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // marked as read.
    std::ofstream(path, std::ios::binary) << million_lines("line");
    vantu::tools::mark_file_read(path.string());
    return path;
}

void BM_WriteReplacingMillionLines(benchmark::State& state) {
    const fs::path path = make_million_line_file();
    vantu::bench::report(state, [&] {
        // Built inside the measured function, so its 13 MB and the time to make it count in the
        // figures.
        const Json content = million_lines("LINE");
        QuietStdout quiet;
        return vantu::tools::write(path.string(), content, Json())["success"] == true;
    });
    fs::remove(path);
}
BENCHMARK(BM_WriteReplacingMillionLines)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EditOneLineOfMillionLines(benchmark::State& state) {
    const fs::path path = make_million_line_file();
    vantu::bench::report(state, [&] {
        QuietStdout quiet;
        // Zero padding and the newline make this match a single whole line, and the replacement
        // keeps the line count.
        return vantu::tools::edit(path.string(), "line 0500000\n", "edited\n")["success"] == true;
    });
    fs::remove(path);
}
BENCHMARK(BM_EditOneLineOfMillionLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
