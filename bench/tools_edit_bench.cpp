// Editing a 50 MB file: time per edit and the process's peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;

fs::path make_large_file() {
    fs::path path = fs::temp_directory_path() / ("vantu-edit-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream out(path, std::ios::binary);
    const std::string line = "    value = compute(alpha, beta, gamma) + offset;  // a typical source line\n";
    std::size_t written = 0;
    for (std::size_t n = 0; written < 50u * 1024 * 1024; ++n) {
        if (n == 300000) {
            out << "UNIQUE_MARKER_LINE\n";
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
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    ~QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_EditLargeFile(benchmark::State& state) {
    fs::path path = make_large_file();
    bool forward = true;
    for (auto _ : state) {
        QuietStdout quiet;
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
        Json edits = Json::array({{{"old_text", forward ? "UNIQUE_MARKER_LINE" : "UNIQUE_MARKER_EDIT"},
                                   {"new_text", forward ? "UNIQUE_MARKER_EDIT" : "UNIQUE_MARKER_LINE"}}});
        if (vantu::tools::multi_edit(path.string(), edits)["success"] != true) state.SkipWithError("multi_edit failed");
        forward = !forward;
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    fs::remove(path);
}
BENCHMARK(BM_MultiEditLargeFile)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
