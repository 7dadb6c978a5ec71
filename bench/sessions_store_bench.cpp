// Saving one message into a session that already holds 10 and 10,000 messages:
// the cost of a save must not grow with the session (the two times should be
// close). Each save appends a line and rewrites the session list and the index.
//
// Resuming a session whose file ends in a tail that holds no records (5 GB of
// NUL bytes, sparse, as a crash may leave; 1 GB of other bytes without a line
// break) and saving the next message, which sets the tail aside: time and peak
// against the same session without a tail. The same damaged lines with their
// line breaks, a record after them: skipped where they stand, nothing set aside.
//
// Ctrl+C 1.5 s into setting aside a 1 GB tail: the time from the signal to the
// save's end, which must leave the session file whole and uncut.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "sessions/history_manager.hpp"

#include "child_figures.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;
using vantu::sessions::HistoryManager;

Json message(long long i) {
    Json m = Json::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "Message " + std::to_string(i) + ": " + std::string(400, 'x');
    return m;
}

// A fresh home holding one session of `messages` lines, written directly.
fs::path prepare_home(long long messages) {
    std::string pattern = (fs::temp_directory_path() / "vantu-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("HOME", pattern.c_str(), 1);
    HistoryManager store;
    std::ofstream out(store.get_project_dir("/bench/project") / "session.jsonl", std::ios::binary);
    for (long long i = 0; i + 1 < messages; ++i) {
        Json record = message(i);
        record["timestamp"] = "2026-01-01T00:00:00";
        out << vantu::common::dumps(record) << '\n';
    }
    return pattern;
}

void BM_SaveMessageIntoSessionOf(benchmark::State& state) {
    const fs::path home = prepare_home(state.range(0));
    HistoryManager store;
    // The first save of a process counts the existing lines once.
    store.save_message("/bench/project", "session", vantu::llm::ChatMessage::from_json(message(state.range(0))));
    long long i = state.range(0);
    for (auto _ : state) {
        store.save_message("/bench/project", "session", vantu::llm::ChatMessage::from_json(message(++i)));
    }
    state.SetLabel("message " + std::to_string(state.range(0)));
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_SaveMessageIntoSessionOf)->Arg(10)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond);

enum Tail { kNoTail, kNulBytes, kOtherBytes, kNulLine, kLongLine };

// Appends a line break and one more record to `file`.
void append_record(const fs::path& file, long long i) {
    Json record = message(i);
    record["timestamp"] = "2026-01-01T00:00:00";
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << '\n' << vantu::common::dumps(record) << '\n';
}

// Appends a gibibyte of x's, no line break.
void append_gibibyte(const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string piece(1u << 20, 'x');
    for (int i = 0; i < 1024; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

const char* tail_label(Tail tail) {
    switch (tail) {
        case kNoTail:
            return "no tail";
        case kNulBytes:
            return "5 GB of NUL bytes";
        case kOtherBytes:
            return "1 GB without a line break";
        case kNulLine:
            return "a line of 5 GB of NUL bytes, then a record";
        case kLongLine:
            return "a line of 1 GB, then a record";
    }
    return "";
}

void BM_ResumeAndSaveOverATail(benchmark::State& state) {
    const auto tail = static_cast<Tail>(state.range(0));
    const fs::path home = prepare_home(1000);
    const fs::path file = HistoryManager().get_project_dir("/bench/project") / "session.jsonl";
    if (tail == kNulBytes || tail == kNulLine) {
        if (::truncate(file.c_str(), static_cast<off_t>(fs::file_size(file)) + (off_t{5} << 30)) != 0) {
            state.SkipWithError("no sparse file here");
            return;
        }
    } else if (tail == kOtherBytes || tail == kLongLine) {
        append_gibibyte(file);
    }
    const bool record_after = tail == kNulLine || tail == kLongLine;
    if (record_after) append_record(file, 999);
    vantu::bench::report(state, [&] {
        HistoryManager store;
        const auto conversation = store.load_conversation("/bench/project", "session");
        store.save_message("/bench/project", "session", vantu::llm::ChatMessage::from_json(message(1000)));
        return conversation.size() == (record_after ? 1000u : 999u);
    });
    state.SetLabel(tail_label(tail));
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_ResumeAndSaveOverATail)
    ->Arg(kNoTail)
    ->Arg(kNulBytes)
    ->Arg(kOtherBytes)
    ->Arg(kNulLine)
    ->Arg(kLongLine)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_CtrlCWhileATailIsSetAside(benchmark::State& state) {
    const fs::path home = prepare_home(1000);
    const fs::path file = HistoryManager().get_project_dir("/bench/project") / "session.jsonl";
    append_gibibyte(file);
    const auto size = static_cast<off_t>(fs::file_size(file));
    vantu::bench::report(state, [&] {
        vantu::common::install_signal_handlers();
        HistoryManager store;
        store.load_conversation("/bench/project", "session");
        std::atomic<std::int64_t> signalled{0};
        std::thread ctrl_c([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            signalled = std::chrono::steady_clock::now().time_since_epoch().count();
            ::kill(::getpid(), SIGINT);
        });
        bool interrupted = false;
        try {
            store.save_message("/bench/project", "session", vantu::llm::ChatMessage::from_json(message(1000)));
        } catch (const vantu::common::UserInterrupt&) {
            interrupted = true;
        }
        const auto stopped = std::chrono::steady_clock::now().time_since_epoch().count();
        ctrl_c.join();
        vantu::bench::g_case_figures.interrupt_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::duration(stopped - signalled.load()))
                .count();
        return interrupted && static_cast<off_t>(fs::file_size(file)) == size;
    });
    state.SetLabel("1 GB without a line break");
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_CtrlCWhileATailIsSetAside)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
