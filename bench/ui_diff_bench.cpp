// Unified diff of two 20,000-line files with 1% of the lines changed, and the edit
// preview's block of a file of a million lines: every line changed, one line
// changed, the first and the last changed; every tenth line of 60,000 changed; and
// 100,000 lines from a small alphabet whose alignment is costly.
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

std::string million_lines(const std::string& word) {
    std::string text;
    for (int n = 1; n <= 1'000'000; ++n) text += word + " " + std::to_string(n) + "\n";
    return text;
}

void BM_RenderMillionChangedLines(benchmark::State& state) {
    const std::string old_text = million_lines("line"), new_text = million_lines("LINE");
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::render_file_diff(old_text, new_text, "f.txt"));
}
BENCHMARK(BM_RenderMillionChangedLines)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RenderOneLineEditOfMillionLines(benchmark::State& state) {
    const std::string old_text = million_lines("line");
    std::string new_text = old_text;
    new_text.replace(new_text.find("line 500000\n"), 11, "edited");
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::render_file_diff(old_text, new_text, "f.txt"));
}
BENCHMARK(BM_RenderOneLineEditOfMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// Two changes a million lines apart: every line lies between them, more than the
// preview's memory lets it align, so the block is the title, counted in one pass.
void BM_RenderFirstAndLastOfMillionLinesChanged(benchmark::State& state) {
    const std::string old_text = million_lines("line");
    std::string new_text = old_text;
    new_text.replace(0, 6, "first");
    new_text.replace(new_text.rfind("line"), 12, "last");
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::render_file_diff(old_text, new_text, "f.txt"));
}
BENCHMARK(BM_RenderFirstAndLastOfMillionLinesChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RenderEveryTenthOf60kLinesChanged(benchmark::State& state) {
    std::string old_text, new_text;
    for (int k = 1; k <= 60000; ++k) {
        old_text += "line " + std::to_string(k) + "\n";
        new_text += (k % 10 == 0 ? "changed " : "line ") + std::to_string(k) + "\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::render_file_diff(old_text, new_text, "f.txt"));
}
BENCHMARK(BM_RenderEveryTenthOf60kLinesChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RenderCostlyAlignmentOf100kLines(benchmark::State& state) {
    std::mt19937 rng(100000);
    std::string old_text, new_text;
    for (int k = 0; k < 50000; ++k) {
        old_text += std::to_string(rng() % 40) + "\n";
        new_text += std::to_string(rng() % 40) + "\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(vantu::ui::render_file_diff(old_text, new_text, "f.txt"));
}
BENCHMARK(BM_RenderCostlyAlignmentOf100kLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
