// grep and glob against ripgrep (`rg -j1`) and fd on one large tree of real files:
// the system's C and C++ headers and shared documentation, copied to a temp folder.
// Each benchmark reports our time, theirs and the ratio (ours / theirs); the goal
// for grep is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "search/search.hpp"

namespace fs = std::filesystem;
using vantu::common::Json;

namespace {

// The copied tree, made once per run and removed at exit.
class Corpus {
public:
    static const Corpus& get() {
        static auto* corpus = new Corpus;
        return *corpus;
    }
    const std::string& root() const { return root_; }
    ~Corpus() = default;

private:
    Corpus() {
        char pattern[] = "/tmp/vantu-search-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        std::vector<std::string> argv{"cp", "-a"};
        for (const char* source : {"/usr/include", "/usr/share/doc"}) {
            if (fs::is_directory(source)) argv.push_back(source);
        }
        argv.push_back(root_);
        vantu::common::ProcessOptions options;
        options.argv = argv;
        auto copied = vantu::common::run_process(options);
        if (copied.exit_code != 0) std::cerr << "copying the corpus failed: " << copied.err << "\n";
        std::atexit([] { fs::remove_all(Corpus::get().root()); });
    }
    std::string root_;
};

double seconds_of(const auto& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the outside tool with its output captured through a pipe, as ours is built in memory.
double run_tool(std::vector<std::string> argv) {
    vantu::common::ProcessOptions options;
    options.argv = std::move(argv);
    return seconds_of([&] { benchmark::DoNotOptimize(vantu::common::run_process(options)); });
}

vantu::search::PathResolver identity() {
    return [](const std::string& path) { return fs::path(path); };
}

void report(benchmark::State& state, double ours, double theirs, std::size_t found) {
    double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = benchmark::Counter(ours * 1e3 / n);
    state.counters["theirs_ms"] = benchmark::Counter(theirs * 1e3 / n);
    state.counters["ratio"] = benchmark::Counter(ours / theirs);
    state.counters["found"] = benchmark::Counter(static_cast<double>(found));
}

// Single-threaded grep over the whole tree (no record cap) against `rg -j1` with
// hidden files, no ignore files, line numbers, and the same depth (with PCRE2
// when the pattern needs it: lookarounds and backreferences).
void grep_vs_rg(benchmark::State& state, const std::string& pattern, bool case_insensitive, bool pcre2 = false) {
    const auto& corpus = Corpus::get();
    vantu::search::GrepArgs args;
    args.pattern = pattern;
    args.directory = corpus.root();
    args.case_insensitive = case_insensitive;
    args.max_depth = 1000;
    args.max_results = 1LL << 40;
    std::vector<std::string> rg{"rg", "-j1", "--hidden", "--no-ignore", "--no-messages", "-n"};
    if (case_insensitive) rg.push_back("-i");
    if (pcre2) rg.push_back("-P");
    rg.push_back("-e");
    rg.push_back(pattern);
    rg.push_back(corpus.root());

    double ours = 0, theirs = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        ours += seconds_of([&] {
            Json result = vantu::search::grep(args, identity());
            found = result["matches"].size();
        });
        theirs += run_tool(rg);
    }
    report(state, ours, theirs, found);
}

void glob_vs_fd(benchmark::State& state, const std::string& pattern, const std::string& fd_glob) {
    const auto& corpus = Corpus::get();
    vantu::search::GlobArgs args;
    args.pattern = pattern;
    args.directory = corpus.root();
    args.max_depth = 1000;
    args.max_files = 1LL << 40;
    args.timeout = 600;
    std::vector<std::string> fd{"fdfind", "-j1",    "--hidden", "--no-ignore", "--type",
                                "f",      "--glob", fd_glob,    corpus.root()};

    double ours = 0, theirs = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        ours += seconds_of([&] {
            Json result = vantu::search::glob(args, identity());
            found = result["files"].size();
        });
        theirs += run_tool(fd);
    }
    report(state, ours, theirs, found);
}

void BM_GrepRareLiteral(benchmark::State& state) { grep_vs_rg(state, "PTHREAD_MUTEX_INITIALIZER", false); }
void BM_GrepCommonLiteral(benchmark::State& state) { grep_vs_rg(state, "unsigned long", false); }
void BM_GrepRegex(benchmark::State& state) { grep_vs_rg(state, "\\bstd::\\w+_ptr<", false); }
void BM_GrepAnchoredRegex(benchmark::State& state) { grep_vs_rg(state, "^#\\s*define\\s+__GLIBC", false); }
void BM_GrepCaseInsensitive(benchmark::State& state) { grep_vs_rg(state, "copyright \\d{4}", true); }
void BM_GrepLookahead(benchmark::State& state) { grep_vs_rg(state, "\\w+(?=\\()", false, true); }
void BM_GrepLookbehind(benchmark::State& state) { grep_vs_rg(state, "(?<=int )\\w+", false, true); }
void BM_GrepBackreference(benchmark::State& state) { grep_vs_rg(state, "(\\w+)\\s*=\\s*\\1", false, true); }
void BM_GlobExtension(benchmark::State& state) { glob_vs_fd(state, "**/*.hpp", "*.hpp"); }
void BM_GlobBraces(benchmark::State& state) { glob_vs_fd(state, "**/*.{gz,html}", "*.{gz,html}"); }

BENCHMARK(BM_GrepRareLiteral)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepCommonLiteral)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepAnchoredRegex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepCaseInsensitive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepLookahead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepLookbehind)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepBackreference)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GlobExtension)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GlobBraces)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
