#pragma once
// Time and peak resident memory (VmHWM) of one piece of work, run in a forked
// child so the figures are its own and not the benchmark process's.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

namespace vantu::bench {

struct Figures {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
    // Set by a case's own work in the child, where it has them.
    double interrupt_ms = -1;  // from the user's interrupt to the tool's stop
    double latest_ms = 0;      // the longest of several waits from Ctrl+C to the return
    double mean_ms = 0;        // and their mean
    double answer_ms = 0;      // for a case that must first prepare: the tool's call alone
};

// What a case's work in the child sets of its figures, handed back with them.
inline Figures g_case_figures;

inline double vm_hwm_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Runs `work` in a child; `work` returns whether the tool gave the expected answer.
inline Figures measure(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto start = std::chrono::steady_clock::now();
        Figures figures;
        const bool ok = work();
        figures = g_case_figures;
        figures.ok = ok;
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.peak_mib = vm_hwm_mib();
        [[maybe_unused]] ssize_t written = ::write(fds[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(fds[1]);
    Figures figures;
    if (::read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = {};
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return figures;
}

// The figures of `work` as the benchmark's counters "seconds" and "peak_MiB", and
// those of interrupts and of the call alone where the case times them.
inline void report(benchmark::State& state, const std::function<bool()>& work) {
    Figures figures;
    for (auto _ : state) figures = measure(work);
    state.counters["seconds"] = figures.seconds;
    state.counters["peak_MiB"] = figures.peak_mib;
    if (figures.interrupt_ms >= 0) state.counters["interrupt_ms"] = figures.interrupt_ms;
    if (figures.latest_ms > 0) {
        state.counters["latest_ms_after_ctrl_c"] = figures.latest_ms;
        state.counters["mean_ms_after_ctrl_c"] = figures.mean_ms;
    }
    if (figures.answer_ms > 0) state.counters["answer_ms"] = figures.answer_ms;
    // The figures stand either way: an older build that answers otherwise is compared by them.
    if (!figures.ok) state.SetLabel("the tool did not give the expected answer");
}

}  // namespace vantu::bench
