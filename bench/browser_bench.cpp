// The private browser: a cold start up to a ready page (headless), and the round
// trip of the smallest page script, evaluate("1").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.hpp"

namespace {

namespace fs = std::filesystem;

// A home of the benchmark's own, so ~/.vantu stays untouched.
struct BenchHome {
    BenchHome() {
        dir = fs::temp_directory_path() / ("vantu-browser-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

BenchHome& bench_home() {
    static BenchHome home;
    return home;
}

void BM_ColdStartToReadyPage(benchmark::State& state) {
    bench_home();
    vantu::browser::BrowserManager manager;
    for (auto _ : state) {
        manager.get_page();
        state.PauseTiming();
        manager.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdStartToReadyPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EvaluateRoundTrip(benchmark::State& state) {
    bench_home();
    vantu::browser::BrowserManager manager;
    manager.get_page();
    for (auto _ : state) benchmark::DoNotOptimize(manager.evaluate("1"));
}
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
