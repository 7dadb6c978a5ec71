// Unified diff of two 20,000-line files with 1% of the lines changed.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ui/diff_display.hpp"

namespace {

struct FilePair {
    std::string old_text, new_text;
};

FilePair make_pair(int lines, int changed_per_hundred) {
    std::mt19937 rng(20000);
    FilePair pair;
    for (int k = 0; k < lines; ++k) {
        std::string line = "    value_" + std::to_string(k) + " = compute(" + std::to_string(rng() % 1000) + ");\n";
        pair.old_text += line;
        pair.new_text +=
            static_cast<int>(rng() % 100) < changed_per_hundred ? "    changed(" + std::to_string(k) + ");\n" : line;
    }
    return pair;
}

void BM_UnifiedDiff20kLines1Percent(benchmark::State& state) {
    const FilePair pair = make_pair(20000, 1);
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::create_unified_diff(pair.old_text, pair.new_text, "f.py"));
}
BENCHMARK(BM_UnifiedDiff20kLines1Percent)->Unit(benchmark::kMillisecond);

void BM_RenderFileDiff20kLines1Percent(benchmark::State& state) {
    const FilePair pair = make_pair(20000, 1);
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::render_file_diff(pair.old_text, pair.new_text, "f.py"));
}
BENCHMARK(BM_RenderFileDiff20kLines1Percent)->Unit(benchmark::kMillisecond);

}  // namespace
