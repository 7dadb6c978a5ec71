// Ctrl+C during a `read` of a file whose reads wait for data (/proc/kmsg, read as
// root once the kernel's unread messages are taken), and during the edit preview
// of a `write` whose lines are costly to align (seconds of work), inside the
// guard a tool call runs in: the time from the signal to the end of the tool
// call. The goal is half a second at most.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "agent/interrupts.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "tools/file_ops.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The time from Ctrl+C, 300 ms into the call, to the end of `work` in the guard;
// nothing when the work ended without the interrupt.
template <typename Work>
std::optional<double> seconds_to_end(vantu::agent::InterruptHandler& guard, const Work& work) {
    Clock::time_point signalled;
    std::thread presser([&signalled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        signalled = Clock::now();
        ::kill(::getpid(), SIGINT);
    });
    bool interrupted = false;
    try {
        guard.run(work);
    } catch (const vantu::common::UserInterrupt&) {
        interrupted = true;
    }
    const Clock::time_point ended = Clock::now();
    presser.join();
    if (!interrupted) return std::nullopt;
    return std::chrono::duration<double>(ended - signalled).count();
}

void BM_CtrlCEndsAReadThatWaits(benchmark::State& state) {
    const int probe = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        state.SkipWithError("/proc/kmsg cannot be read here (it takes root)");
        return;
    }
    ::close(probe);
    vantu::common::install_signal_handlers();
    vantu::agent::InterruptHandler guard;
    for (auto _ : state) {
        const std::optional<double> seconds =
            seconds_to_end(guard, [] { return vantu::tools::read(vantu::Json("/proc/kmsg"), nullptr, nullptr); });
        if (!seconds) {
            state.SkipWithError("the read ended without the interrupt");
            return;
        }
        state.SetIterationTime(*seconds);
    }
}
BENCHMARK(BM_CtrlCEndsAReadThatWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 50,000 lines on each side drawn from 40 values: the alignment takes seconds.
void BM_CtrlCEndsACostlyPreview(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vantu-preview-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::mt19937 rng(100000);
    std::string old_text, new_text;
    for (int k = 0; k < 50000; ++k) {
        old_text += std::to_string(rng() % 40) + "\n";
        new_text += std::to_string(rng() % 40) + "\n";
    }
    const std::string path = (folder / "values.txt").string();
    std::ofstream(path, std::ios::binary) << old_text;
    vantu::common::install_signal_handlers();
    vantu::agent::InterruptHandler guard;
    const vantu::Json content(new_text);
    for (auto _ : state) {
        const std::optional<double> seconds =
            seconds_to_end(guard, [&] { return vantu::tools::write(vantu::Json(path), content, nullptr); });
        if (!seconds) {
            state.SkipWithError("the write ended without the interrupt");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CtrlCEndsACostlyPreview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
