/*
 * Runs the work in a forked child and has that child read its own memory figures, which keeps the
 * test process's earlier peak out of them. A pipe carries one report: "peak start", a line feed
 * and the work's text, or the error's text with exit code 1. The parent reads it to the end, reaps
 * the child and parses the report only after a clean exit.
 */
#include "fakes/peak_memory.hpp"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/fd_write.hpp"

namespace vantu::fakes {
namespace {

// A "Vm...:   1234 kB" line of /proc/self/status.
std::size_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

}  // namespace

ChildRun run_measuring_memory(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        int code = 0;
        std::string report;
        try {
            // What earlier work of the test process freed but its heap kept is
            // given back, and the high-water mark starts again from here, so the
            // peak is this work's alone.
            ::malloc_trim(0);
            std::ofstream("/proc/self/clear_refs") << "5";
            const std::size_t start = status_kib("VmRSS");
            const std::string text = work();
            // The peak is read while the work's result is still held, so the result's own memory
            // counts.
            report = std::to_string(status_kib("VmHWM")) + " " + std::to_string(start) + "\n" + text;
        } catch (const std::exception& error) {
            report = error.what();
            code = 1;
        }
        common::write_fully(fds[1], report);
        ::_exit(code);
    }
    ::close(fds[1]);
    // Read to the end before waitpid: a report larger than the pipe's buffer blocks the child
    // until someone reads, and waiting first would hang both.
    std::string report;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status))
        throw std::runtime_error("the measured child died of signal " + std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0) throw std::runtime_error("the measured work failed: " + report);
    // Only the first line feed separates, so the text may contain others: "2048 1024\na\nb" gives
    // peak 2048, start 1024 and text "a\nb".
    const std::size_t newline = report.find('\n');
    ChildRun run;
    run.text = report.substr(newline + 1);
    const std::string figures = report.substr(0, newline);
    run.peak_kib = std::stoull(figures);
    run.start_kib = std::stoull(figures.substr(figures.find(' ') + 1));
    return run;
}

}  // namespace vantu::fakes
