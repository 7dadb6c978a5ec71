// Time and peak memory of the tools on huge inputs: a line-range read and a grep
// of a 2 GB file that is one line, the shell tool on 300 MB of output in one line
// and on 20 million short lines, a background flood of empty lines read three
// times, a PreToolUse hook printing 100 MB, and a line-range read and greps of
// files of nothing but line ends, and grep and glob over a folder of a million
// entries (with Ctrl+C while it is listed). Costly patterns over a long line, many
// short lines and 8 MiB of waiting background output: the time they take to
// answer (their time budget) and how soon Ctrl+C ends them. Each case runs in a
// forked child, so its peak resident size (VmHWM) is its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child_figures.hpp"
#include "common/interrupt.hpp"
#include "extensions/hooks.hpp"
#include "search/glob.hpp"
#include "search/grep.hpp"
#include "tools/bash.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"

namespace {

namespace fs = std::filesystem;

using vantu::bench::g_case_figures;
using vantu::bench::report;

// A 2 GB sparse file: one line of NUL bytes, made once.
const std::string& huge_file() {
    static const std::string path = [] {
        fs::path file = fs::temp_directory_path() / ("vantu-bench-" + std::to_string(::getpid()) + ".bin");
        std::ofstream(file).close();
        fs::resize_file(file, 2ull << 30);
        std::atexit(
            [] { fs::remove(fs::temp_directory_path() / ("vantu-bench-" + std::to_string(::getpid()) + ".bin")); });
        return file.string();
    }();
    return path;
}

void BM_ReadLinesOfHugeLine(benchmark::State& state) {
    report(state, [] {
        const auto result = vantu::tools::read(huge_file(), 1, 2);
        return result["success"] == false;
    });
}
BENCHMARK(BM_ReadLinesOfHugeLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrepHugeLine(benchmark::State& state) {
    report(state, [] {
        vantu::search::GrepArgs args;
        args.pattern = "a";
        args.file_path = huge_file();
        const auto result = vantu::search::grep(args, [](const std::string& path) { return fs::path(path); });
        return result["success"] == true && result["matches"].empty();
    });
}
BENCHMARK(BM_GrepHugeLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShellOneLineOf300MB(benchmark::State& state) {
    report(state, [] {
        const auto result = vantu::tools::bash("head -c 300000000 /dev/zero | tr '\\0' a", 600);
        return result["truncated"] == true;
    });
}
BENCHMARK(BM_ShellOneLineOf300MB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Shell20MillionLines(benchmark::State& state) {
    report(state, [] {
        const auto result = vantu::tools::bash("yes | head -n 20000000", 600);
        return result["truncated"] == true;
    });
}
BENCHMARK(BM_Shell20MillionLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes process `pid` has written so far (its "wchar" in /proc).
std::size_t bytes_written(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// `yes ''` in the background, read three times, each time after it has written
// twice the queue's cap since the last read, so the queue is full at every read.
void BM_BackgroundEmptyLinesReadThreeTimes(benchmark::State& state) {
    report(state, [] {
        using vantu::tools::OutputQueue;
        const std::string id = vantu::tools::bash("exec yes ''", 30, true)["bash_id"];
        int pid = -1;
        {
            std::lock_guard lock(vantu::tools::background_tasks_lock());
            pid = vantu::tools::background_tasks().at(id)->pid;
        }
        bool ok = true;
        std::size_t mark = bytes_written(pid);
        for (int read = 0; read < 3 && ok; ++read) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (bytes_written(pid) < mark + 2 * OutputQueue::kMaxWaitingBytes && ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ok = std::chrono::steady_clock::now() < deadline;
            }
            const auto result = vantu::tools::bash_output(id);
            mark = bytes_written(pid);
            ok = ok && result["lines"] == OutputQueue::kMaxWaitingBytes;
        }
        vantu::tools::kill_shell(id);
        return ok;
    });
}
BENCHMARK(BM_BackgroundEmptyLinesReadThreeTimes)->Iterations(1)->Unit(benchmark::kMillisecond);

// A PreToolUse hook (in the user's hooks file under a home of its own) printing
// 100 MB of short lines: the call is allowed, and the output collected.
void BM_HookPrinting100MB(benchmark::State& state) {
    const fs::path home = fs::temp_directory_path() / ("vantu-bench-home-" + std::to_string(::getpid()));
    fs::create_directories(home / ".vantu");
    std::ofstream(home / ".vantu" / "hooks.json")
        << R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": "yes | head -c 100000000"}]}]}})";
    report(state, [&home] {
        ::setenv("HOME", home.c_str(), 1);  // in the measured child only
        vantu::extensions::HooksManager manager(home.string());
        const auto result = manager.run_hooks("PreToolUse", vantu::extensions::HookContext{{"tool_name", "bash"}});
        return result.success && result.decision == "allow" && result.output && !result.output->empty();
    });
    fs::remove_all(home);
}
BENCHMARK(BM_HookPrinting100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Files of nothing but line ends, made once: memory that grows with the count of
// lines shows here, not with the bytes.
const std::string& empty_lines_file(std::size_t bytes) {
    static std::map<std::size_t, std::string> made;
    auto [at, fresh] = made.try_emplace(bytes);
    if (fresh) {
        const fs::path file =
            fs::temp_directory_path() / ("vantu-bench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes));
        std::ofstream out(file, std::ios::binary);
        const std::string chunk(1u << 20, '\n');
        for (std::size_t left = bytes; left > 0; left -= std::min(left, chunk.size()))
            out.write(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
        at->second = file.string();
        static const bool cleanup = [] {
            std::atexit([] {
                for (const auto& [size, path] : made) fs::remove(path);
            });
            return true;
        }();
        (void)cleanup;
    }
    return at->second;
}

void BM_ReadTwoOfFiftyMillionEmptyLines(benchmark::State& state) {
    const std::string& file = empty_lines_file(50000000);
    report(state, [&] {
        const auto result = vantu::tools::read(file, 1, 2);
        return result["success"] == true && result["content"] == "\n\n" && result["total_lines"] == 50000000;
    });
}
BENCHMARK(BM_ReadTwoOfFiftyMillionEmptyLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// `^$` matches every line; only the capped 500 records are kept.
void grep_empty_lines(benchmark::State& state, std::size_t bytes) {
    const std::string& file = empty_lines_file(bytes);
    report(state, [&] {
        vantu::search::GrepArgs args;
        args.pattern = "^$";
        args.file_path = file;
        const auto result = vantu::search::grep(args, [](const std::string& path) { return fs::path(path); });
        return result["success"] == true && result["matches"].size() == 500 && result["total_results"] == 501;
    });
}
void BM_GrepEmptyLines32MiB(benchmark::State& state) { grep_empty_lines(state, 32u << 20); }
void BM_GrepEmptyLines100MB(benchmark::State& state) { grep_empty_lines(state, 100000000); }
BENCHMARK(BM_GrepEmptyLines32MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepEmptyLines100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ctrl+C while grep holds a megabyte line with a pattern that reads to the line's
// end from every start position (minutes in one engine call): the interrupt
// comes 0.2 s in, so `seconds` less 0.2 is the time grep took to stop.
void BM_GrepInterruptInsideACostlyLongLine(benchmark::State& state) {
    const fs::path file = fs::temp_directory_path() / ("vantu-bench-long-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << std::string(1u << 20, 'w') << "e\n";
    report(state, [&] {
        vantu::common::install_signal_handlers();
        std::thread user([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            vantu::common::request_interrupt();
        });
        bool stopped = false;
        try {
            vantu::search::GrepArgs args;
            args.pattern = "(\\w+ )+needle";
            args.file_path = file.string();
            vantu::search::grep(args, [](const std::string& path) { return fs::path(path); });
        } catch (const vantu::common::UserInterrupt&) {
            stopped = true;
        }
        user.join();
        return stopped;
    });
    fs::remove(file);
}
BENCHMARK(BM_GrepInterruptInsideACostlyLongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

// A folder of a million entries with 122-character names, made once: hard links
// to a few empty files (an inode holds at most some 65,000 names), and every
// 10,000th entry a file of its own holding "needle <index>".
fs::path big_folder_path() { return fs::temp_directory_path() / ("vantu-bench-folder-" + std::to_string(::getpid())); }

const std::string& big_folder() {
    static const std::string path = [] {
        const fs::path folder = big_folder_path();
        fs::create_directories(folder);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string empty_file;
        for (int i = 0; i < 1000000; ++i) {
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%07d-", i);
            const std::string name = prefix + std::string(110, 'n') + ".txt";
            if (i % 10000 != 0 && i % 50000 != 1) {
                ::linkat(dir, empty_file.c_str(), dir, name.c_str(), 0);
                continue;
            }
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (i % 10000 == 0) {
                const std::string line = "needle " + std::to_string(i) + "\n";
                [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
            } else {
                empty_file = name;
            }
            ::close(fd);
        }
        ::close(dir);
        // The static is gone by the time the handler runs: the path is made anew.
        std::atexit([] { fs::remove_all(big_folder_path()); });
        return folder.string();
    }();
    return path;
}

vantu::common::Json glob_big_folder(const std::string& pattern) {
    vantu::search::GlobArgs args;
    args.pattern = pattern;
    args.directory = big_folder();
    args.timeout = 3600;
    return vantu::search::glob(args, [](const std::string& path) { return fs::path(path); });
}

vantu::common::Json grep_big_folder() {
    vantu::search::GrepArgs args;
    args.pattern = "needle";
    args.directory = big_folder();
    return vantu::search::grep(args, [](const std::string& path) { return fs::path(path); });
}

// Direct globbing lists the whole folder for its 100 matches.
void BM_GlobMillionEntryFolder(benchmark::State& state) {
    big_folder();
    report(state, [] { return glob_big_folder("*0000-*")["count"] == 100; });
}
BENCHMARK(BM_GlobMillionEntryFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every name matches: the first 1,000 are the answer.
void BM_GlobCappedMillionEntryFolder(benchmark::State& state) {
    big_folder();
    report(state, [] {
        const auto result = glob_big_folder("*.txt");
        return result["count"] == 1000 && result["truncated"] == true;
    });
}
BENCHMARK(BM_GlobCappedMillionEntryFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GlobWalkMillionEntryFolder(benchmark::State& state) {
    big_folder();
    report(state, [] { return glob_big_folder("**/*0000-*")["count"] == 100; });
}
BENCHMARK(BM_GlobWalkMillionEntryFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrepMillionEntryFolder(benchmark::State& state) {
    big_folder();
    report(state, [] { return grep_big_folder()["match_count"] == 100; });
}
BENCHMARK(BM_GrepMillionEntryFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ctrl+C while the big folder is listed: once the search holds it open (and 50 ms
// more, to be well inside the listing), the interrupt is requested; `interrupt_ms`
// is the time from there to the search's stop.
bool interrupted_while_listing(const std::function<void()>& search) {
    vantu::common::install_signal_handlers();
    std::atomic<bool> done{false};
    std::atomic<std::chrono::steady_clock::time_point::rep> requested_at{0};
    std::thread user([&] {
        for (bool open = false; !open && !done;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::error_code error;
            for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
                std::error_code unreadable;
                if (fs::read_symlink(fd.path(), unreadable) == big_folder()) open = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        requested_at = std::chrono::steady_clock::now().time_since_epoch().count();
        vantu::common::request_interrupt();
    });
    bool stopped = false;
    try {
        search();
    } catch (const vantu::common::UserInterrupt&) {
        stopped = true;
    }
    const auto stop = std::chrono::steady_clock::now();
    done = true;
    user.join();
    const std::chrono::steady_clock::time_point requested{std::chrono::steady_clock::duration{requested_at.load()}};
    g_case_figures.interrupt_ms = std::chrono::duration<double, std::milli>(stop - requested).count();
    return stopped;
}

void BM_GlobInterruptWhileListing(benchmark::State& state) {
    big_folder();
    report(state, [] { return interrupted_while_listing([] { glob_big_folder("*.none"); }); });
}
BENCHMARK(BM_GlobInterruptWhileListing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GlobWalkInterruptWhileListing(benchmark::State& state) {
    big_folder();
    report(state, [] { return interrupted_while_listing([] { glob_big_folder("**/*.none"); }); });
}
BENCHMARK(BM_GlobWalkInterruptWhileListing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrepInterruptWhileListing(benchmark::State& state) {
    big_folder();
    report(state, [] { return interrupted_while_listing([] { grep_big_folder(); }); });
}
BENCHMARK(BM_GrepInterruptWhileListing)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reference for the three cases above: ripgrep over the same files.
void BM_ReferenceRipgrepEmptyLines(benchmark::State& state) {
    const std::string command =
        "rg -j1 -c '^$' " + empty_lines_file(32u << 20) + " " + empty_lines_file(100000000) + " >/dev/null";
    report(state, [&] { return std::system(command.c_str()) != -1; });
}
BENCHMARK(BM_ReferenceRipgrepEmptyLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// References measured in the same run: the system's own programs over the same
// inputs, for the time a plain reader takes (their memory is their own process's).
void BM_ReferenceSystemGrepHugeLine(benchmark::State& state) {
    report(state, [] { return std::system(("grep -c a " + huge_file() + " >/dev/null").c_str()) != -1; });
}
BENCHMARK(BM_ReferenceSystemGrepHugeLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceShellPipelinesToWc(benchmark::State& state) {
    report(state, [] {
        return std::system(
                   "head -c 300000000 /dev/zero | tr '\\0' a | wc -c >/dev/null; "
                   "yes | head -n 20000000 | wc -l >/dev/null") != -1;
    });
}
BENCHMARK(BM_ReferenceShellPipelinesToWc)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Costly patterns: time to answer, and time from Ctrl+C to the return ----

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

vantu::search::PathResolver as_given() {
    return [](const std::string& path) { return fs::path(path); };
}

// One line of 256 KiB of letters, read by (\w+ )+needle from every start position.
const std::string& letters_file() {
    static const std::string path = [] {
        const fs::path file = fs::temp_directory_path() / ("vantu-bench-letters-" + std::to_string(::getpid()));
        std::string line;
        while (line.size() < (256u << 10)) line += "abcdefghijklmnopqrstuvwxyz";
        std::ofstream(file) << line << "\n";
        std::atexit(
            [] { fs::remove(fs::temp_directory_path() / ("vantu-bench-letters-" + std::to_string(::getpid()))); });
        return file.string();
    }();
    return path;
}

// 100,000 lines of fifteen "a" and a "!": (a+)+$ stays just within the bound on
// backtracking on each.
const std::string& short_lines_file() {
    static const std::string path = [] {
        const fs::path file = fs::temp_directory_path() / ("vantu-bench-short-" + std::to_string(::getpid()));
        std::ofstream out(file);
        for (int i = 0; i < 100000; ++i) out << std::string(15, 'a') << "!\n";
        std::atexit(
            [] { fs::remove(fs::temp_directory_path() / ("vantu-bench-short-" + std::to_string(::getpid()))); });
        return file.string();
    }();
    return path;
}

vantu::common::Json grep_file(const std::string& pattern, const std::string& file) {
    vantu::search::GrepArgs args;
    args.pattern = pattern;
    args.file_path = file;
    return vantu::search::grep(args, as_given());
}

// A background command that leaves 8 MiB of such lines waiting.
std::string waiting_flood() {
    using vantu::tools::OutputQueue;
    const std::size_t lines = OutputQueue::kMaxWaitingBytes / 17;
    const std::string id =
        vantu::tools::bash("yes aaaaaaaaaaaaaaa! | head -n " + std::to_string(lines), 30, true)["bash_id"];
    std::shared_ptr<vantu::tools::BackgroundTask> task;
    {
        std::lock_guard lock(vantu::tools::background_tasks_lock());
        task = vantu::tools::background_tasks().at(id);
    }
    std::unique_lock lock(task->reader_mutex);
    task->reader_cv.wait_for(lock, std::chrono::seconds(120), [&] { return task->reader_done; });
    return id;
}

bool answered_with_the_note(const vantu::common::Json& result) {
    return result.contains("given_up_note") &&
           result["given_up_note"].get<std::string>().find("ran out of time") != std::string::npos;
}

void BM_CostlyGrepOfALongLine(benchmark::State& state) {
    letters_file();
    report(state, [] { return answered_with_the_note(grep_file("(\\w+ )+needle", letters_file())); });
}
BENCHMARK(BM_CostlyGrepOfALongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CostlyGrepOfManyLines(benchmark::State& state) {
    short_lines_file();
    report(state, [] { return answered_with_the_note(grep_file("(a+)+$", short_lines_file())); });
}
BENCHMARK(BM_CostlyGrepOfManyLines)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CostlyFilterOfWaitingOutput(benchmark::State& state) {
    report(state, [] {
        const std::string id = waiting_flood();
        const auto start = now_seconds();
        const bool ok = answered_with_the_note(vantu::tools::bash_output(id, "(a+)+$"));
        const double filtered = now_seconds() - start;
        vantu::tools::kill_shell(id);
        g_case_figures.answer_ms = filtered * 1e3;  // the filter alone, without filling the queue
        return ok;
    });
}
BENCHMARK(BM_CostlyFilterOfWaitingOutput)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ctrl+C at twelve moments spread over the first second and a half of `search`:
// the longest and the mean wait until it returned.
bool interrupt_twelve_times(const std::function<void()>& prepare, const std::function<void()>& search) {
    vantu::common::install_signal_handlers();
    double latest = 0, total = 0;
    for (int run = 0; run < 12; ++run) {
        prepare();
        vantu::common::clear_interrupt();
        std::atomic<double> pressed{0};
        std::thread user([&, run] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + 117 * run));
            pressed = now_seconds();
            vantu::common::request_interrupt();
        });
        bool stopped = false;
        try {
            search();
        } catch (const vantu::common::UserInterrupt&) {
            stopped = true;
        }
        const double returned = now_seconds();
        user.join();
        if (!stopped) return false;
        latest = std::max(latest, returned - pressed.load());
        total += returned - pressed.load();
    }
    vantu::common::clear_interrupt();
    g_case_figures.latest_ms = latest * 1e3;
    g_case_figures.mean_ms = total / 12 * 1e3;
    return true;
}

void BM_CtrlCInACostlyGrepOfALongLine(benchmark::State& state) {
    letters_file();
    report(state, [] { return interrupt_twelve_times([] {}, [] { grep_file("(\\w+ )+needle", letters_file()); }); });
}
BENCHMARK(BM_CtrlCInACostlyGrepOfALongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole text is searched in windows of about 16 KiB of these lines.
void BM_CtrlCInACostlyGrepOfManyLines(benchmark::State& state) {
    short_lines_file();
    report(state, [] { return interrupt_twelve_times([] {}, [] { grep_file("(a+)+$", short_lines_file()); }); });
}
BENCHMARK(BM_CtrlCInACostlyGrepOfManyLines)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CtrlCInACostlyFilterOfWaitingOutput(benchmark::State& state) {
    report(state, [] {
        std::string id;
        const bool ok = interrupt_twelve_times(
            [&] {
                if (!id.empty()) vantu::tools::kill_shell(id);
                id = waiting_flood();
            },
            [&] { vantu::tools::bash_output(id, "(a+)+$"); });
        vantu::tools::kill_shell(id);
        return ok;
    });
}
BENCHMARK(BM_CtrlCInACostlyFilterOfWaitingOutput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
