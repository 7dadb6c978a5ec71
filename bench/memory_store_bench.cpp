// memory_search and list over 2,000 topics of 5 KB each in one scope:
// milliseconds per call (every search reads and lower-cases every topic).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "memory/memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantu::memory;

// A fresh data folder holding 2,000 global topics of 5 KB; a sync that is signed out.
FileMemoryStore& store() {
    static FileMemoryStore* made = [] {
        std::string pattern = (fs::temp_directory_path() / "vantu-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        ::setenv("HOME", pattern.c_str(), 1);
        auto* sync = new BackendMemorySync("http://127.0.0.1:9");
        auto* s = new FileMemoryStore(fs::path(pattern) / ".vantu", *sync);
        std::string line = "Notes about the build, the tests and the deployment of the service. ";
        std::string text;
        while (text.size() < 5000) text += line + "\n";
        for (int i = 0; i < 2000; ++i) {
            std::ofstream(s->global_memory_dir_ / ("topic-" + std::to_string(i) + ".md"))
                << text << (i % 100 == 0 ? "needle\n" : "");
        }
        return s;
    }();
    return *made;
}

void BM_MemorySearch(benchmark::State& state) {
    FileMemoryStore& s = store();
    init_memory_tools(std::shared_ptr<MemoryStore>(&s, [](MemoryStore*) {}));
    for (auto _ : state) benchmark::DoNotOptimize(memory_search({{"query", "needle"}, {"scope", "global"}}));
}
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond);

void BM_MemoryList(benchmark::State& state) {
    FileMemoryStore& s = store();
    for (auto _ : state) benchmark::DoNotOptimize(s.list("global"));
}
BENCHMARK(BM_MemoryList)->Unit(benchmark::kMillisecond);

}  // namespace
