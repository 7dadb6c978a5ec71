// Saving one message into a session that already holds 10 and 10,000 messages:
// the cost of a save must not grow with the session (the two times should be
// close). Each save appends a line and rewrites the session list and the index.
//
// Resuming a session whose file ends in a tail that holds no records (5 GB of
// NUL bytes, sparse, as a crash may leave; 1 GB of other bytes without a line
// break) and saving the next message, which sets the tail aside: time and peak
// against the same session without a tail.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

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

enum Tail { kNoTail, kNulBytes, kOtherBytes };

void BM_ResumeAndSaveOverATail(benchmark::State& state) {
    const auto tail = static_cast<Tail>(state.range(0));
    const fs::path home = prepare_home(1000);
    const fs::path file = HistoryManager().get_project_dir("/bench/project") / "session.jsonl";
    if (tail == kNulBytes) {
        if (::truncate(file.c_str(), static_cast<off_t>(fs::file_size(file)) + (off_t{5} << 30)) != 0) {
            state.SkipWithError("no sparse file here");
            return;
        }
    } else if (tail == kOtherBytes) {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const std::string piece(1u << 20, 'x');
        for (int i = 0; i < 1024; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    vantu::bench::report(state, [&] {
        HistoryManager store;
        const auto conversation = store.load_conversation("/bench/project", "session");
        store.save_message("/bench/project", "session", vantu::llm::ChatMessage::from_json(message(1000)));
        return conversation.size() == 999;
    });
    state.SetLabel(tail == kNoTail ? "no tail" : tail == kNulBytes ? "5 GB of NUL bytes" : "1 GB without a line break");
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_ResumeAndSaveOverATail)
    ->Arg(kNoTail)
    ->Arg(kNulBytes)
    ->Arg(kOtherBytes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
