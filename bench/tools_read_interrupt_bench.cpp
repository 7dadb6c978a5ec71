// Ctrl+C during a `read` of a file whose reads wait for data (/proc/kmsg, read as
// root once the kernel's unread messages are taken), inside the guard a tool call
// runs in: the time from the signal to the end of the read. The goal is half a
// second at most.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/interrupts.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "tools/file_ops.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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
        Clock::time_point signalled;
        // Long enough for the read to take the unread messages and wait.
        std::thread presser([&signalled] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            signalled = Clock::now();
            ::kill(::getpid(), SIGINT);
        });
        bool interrupted = false;
        try {
            guard.run([] { return vantu::tools::read(vantu::Json("/proc/kmsg"), nullptr, nullptr); });
        } catch (const vantu::common::UserInterrupt&) {
            interrupted = true;
        }
        const Clock::time_point ended = Clock::now();
        presser.join();
        if (!interrupted) {
            state.SkipWithError("the read ended without the interrupt");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - signalled).count());
    }
}
BENCHMARK(BM_CtrlCEndsAReadThatWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
