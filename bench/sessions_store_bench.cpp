// Saving one message into a session that already holds 10 and 10,000 messages:
// the cost of a save must not grow with the session (the two times should be
// close). Each save appends a line and rewrites the session list and the index.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "sessions/history_manager.hpp"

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

}  // namespace
