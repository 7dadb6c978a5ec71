// The worker swarm: a batch of 200 direct `read` tasks of small files against the
// same reads one after another (the ratio is the counter "speedup"), and one
// drawing of the progress box with 20 busy workers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "swarm/swarm.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;
constexpr int kFiles = 200;

// Writes the 200 input files and returns their directory. The process id in its name keeps
// benchmark processes running at the same time out of each other's files.
fs::path make_files() {
    const fs::path dir = fs::temp_directory_path() / ("vantu-swarm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) {
        // The stream closes at the end of each pass, so every file is flushed before the first
        // read.
        std::ofstream out(dir / ("file" + std::to_string(i) + ".txt"));
        for (int line = 0; line < 40; ++line) out << "line " << line << " of a small source file\n";
    }
    return dir;
}

// Builds one task per file, ids "t0" to "t199". The file names must match those make_files writes.
Json read_tasks(const fs::path& dir) {
    Json tasks = Json::array();
    for (int i = 0; i < kFiles; ++i) {
        const std::string number = std::to_string(i);
        std::string id = "t";
        id += number;
        const fs::path file = dir / ("file" + number + ".txt");
        tasks.push_back({{"task_id", id}, {"tool", "read"}, {"args", {{"file_path", file.string()}}}});
    }
    return tasks;
}

void BM_Swarm200ReadsAgainstSequential(benchmark::State& state) {
    const fs::path dir = make_files();
    vantu::tools::set_session_cwd(dir);
    const Json tasks = read_tasks(dir);
    // Discards what is written through the gate. It is declared before the swarm, which gets its
    // address through services, so it is destroyed after it.
    vantu::ui::OutputGate quiet([](std::string_view) {});
    vantu::swarm::SwarmServices services;
    services.gate = &quiet;
    services.is_terminal = [] { return false; };
    vantu::swarm::Swarm swarm(static_cast<int>(state.range(0)), nullptr, services);
    double batch_seconds = 0;
    double sequential_seconds = 0;
    // The library's own time covers both halves of an iteration, so each half is also timed by
    // hand for the counters.
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto run = swarm.execute_parallel(tasks);
        batch_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(run.results.size());

        start = std::chrono::steady_clock::now();
        // Takes the arguments from the same tasks, so both halves read the same files.
        for (const Json& task : tasks) benchmark::DoNotOptimize(vantu::tools::call_tool_direct("read", task["args"]));
        sequential_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double n = static_cast<double>(state.iterations());
    // Mean per iteration: 0.5 s over 10 iterations gives 50 ms.
    state.counters["batch_ms"] = batch_seconds / n * 1000.0;
    state.counters["sequential_ms"] = sequential_seconds / n * 1000.0;
    // The iteration count cancels out, so totals suffice: 0.8 s sequential against 0.2 s in
    // batches gives 4, and above 1 the batch is faster.
    state.counters["speedup"] = sequential_seconds / batch_seconds;
    fs::remove_all(dir);
}
// The count is fixed at 10, so each argument times 2000 reads per half.
BENCHMARK(BM_Swarm200ReadsAgainstSequential)->Arg(1)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ProgressRedrawTwentyRows(benchmark::State& state) {
    const vantu::ui::Palette theme = vantu::ui::make_palette("dark");
    std::vector<vantu::swarm::SwarmActiveTask> active;
    for (int i = 0; i < 20; ++i)
        active.push_back({i % 2 ? "bash" : "read", "npm run test -- --filter " + std::to_string(i)});
    long long frame = 0;
    for (auto _ : state) {
        // Advances before drawing, so no two redraws get the same frame or time value: frame 30
        // passes 3.0.
        ++frame;
        auto lines = vantu::swarm::render_progress(7, 60, 12, frame, frame * 0.1, active, theme);
        // Cropping is part of the measured cost.
        for (auto& line : lines) line = vantu::ui::crop_line(line, 120);
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_ProgressRedrawTwentyRows)->Unit(benchmark::kMicrosecond);

}  // namespace
