// glob with brace alternatives over a folder of a million entries, against one
// pattern without alternatives over the same folder as the reference: the goal is
// an answer well within glob's 30-second time-out, the alternatives costing about
// one listing of the folder. Each benchmark reports the files found and whether
// the answer was cut (1) or complete (0).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "search/search.hpp"

namespace fs = std::filesystem;
using vantu::common::Json;

namespace {

constexpr int kEntries = 1000000;

// A temp folder holding "many/", a million empty files named "0000000.txt" on,
// made once per run (hard links to a few files) and removed at exit.
class MillionEntries {
public:
    static const MillionEntries& get() {
        static auto* folder = new MillionEntries;
        return *folder;
    }
    const std::string& root() const { return root_; }

private:
    MillionEntries() {
        char pattern[] = "/tmp/vantu-glob-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directory(root_ + "/many");
        const int dir = ::open((root_ + "/many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string target;
        for (int i = 0; i < kEntries; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%07d.txt", i);
            // An inode holds some 65,000 names at most.
            if (i % 50000 == 0) {
                const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
                target = name;
            } else if (::linkat(dir, target.c_str(), dir, name, 0) != 0) {
                std::cerr << "making entry " << i << " failed\n";
                break;
            }
        }
        ::close(dir);
        std::atexit([] { fs::remove_all(MillionEntries::get().root()); });
    }
    std::string root_;
};

std::string digits_group(int count) {
    std::string group = "{";
    for (int d = 0; d < count; ++d) group += (d ? "," : "") + std::to_string(d);
    return group + "}";
}

void glob_over_million(benchmark::State& state, const std::string& pattern) {
    vantu::search::GlobArgs args;
    args.pattern = pattern;
    args.directory = MillionEntries::get().root();
    args.timeout = 3600;  // the figure is the time the whole search takes
    Json result;
    for (auto _ : state) {
        result = vantu::search::glob(args, [](const std::string& path) { return fs::path(path); });
    }
    state.counters["found"] = result.value("count", 0.0);
    state.counters["cut"] = result.value("truncated", false) ? 1 : 0;
}

void BM_GlobOnePatternReference(benchmark::State& state) { glob_over_million(state, "many/*.zzz"); }
void BM_GlobDirect100Alternatives(benchmark::State& state) {
    glob_over_million(state, "many/" + digits_group(10) + digits_group(10) + "*.zzz");
}
void BM_GlobWalk1000Alternatives(benchmark::State& state) {
    glob_over_million(state, "**/" + digits_group(10) + digits_group(10) + digits_group(10) + "*.zzz");
}
void BM_GlobWalk1000AlternativesFinding(benchmark::State& state) {
    // "00" to "99" then one digit then "0000": every 10,000th entry, 100 files.
    glob_over_million(state, "**/" + digits_group(10) + digits_group(10) + digits_group(10) + "0000.txt");
}

BENCHMARK(BM_GlobOnePatternReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GlobDirect100Alternatives)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GlobWalk1000Alternatives)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GlobWalk1000AlternativesFinding)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
