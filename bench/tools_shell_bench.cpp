// The shell tool's cost per call over running `sh -c true` directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "tools/bash.hpp"

namespace {

// Times one call of `work` on the steady clock, which changes to the system time do not move.
double seconds_of(const auto& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShellToolOverheadRatio(benchmark::State& state) {
    vantu::common::ProcessOptions direct;
    direct.argv = vantu::common::shell_argv("true");
    direct.timeout_seconds = 30;
    double tool_total = 0, direct_total = 0;
    // Each pass times one tool call and then one direct run, so a drift in the machine's load
    // falls on both totals.
    for (auto _ : state) {
        tool_total += seconds_of([] { benchmark::DoNotOptimize(vantu::tools::bash("true")); });
        direct_total += seconds_of([&] { benchmark::DoNotOptimize(vantu::common::run_process(direct)); });
    }
    state.counters["tool_us"] = benchmark::Counter(tool_total * 1e6 / static_cast<double>(state.iterations()));
    state.counters["direct_us"] = benchmark::Counter(direct_total * 1e6 / static_cast<double>(state.iterations()));
    // Both totals cover the same passes, so their count cancels: 0.6 s against 0.5 s gives 1.2, a
    // fifth more per call.
    state.counters["ratio"] = benchmark::Counter(tool_total / direct_total);
}
BENCHMARK(BM_ShellToolOverheadRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
