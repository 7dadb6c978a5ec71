// The search budget and Ctrl+C on costly patterns from outside, with the default
// budget: how long grep and bash_output's filter take to answer (goal: within
// 15 s on a quiet machine, the answer naming the file and line not searched),
// how soon after Ctrl+C each search ends (goal: within 0.5 s), and a plain
// pattern over very many one-line files, one in a thousand matching (goal: every
// file searched; the count is VANTU_BENCH_FILES, 1,400,000 unless set).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "search/search.hpp"
#include "tools/bash.hpp"
#include "tools/state.hpp"

namespace fs = std::filesystem;
using vantu::common::Json;

namespace {

// The files searched, made once per run in a temp folder and removed at exit.
class Texts {
public:
    static const Texts& get() {
        static auto* texts = new Texts;
        return *texts;
    }
    fs::path path(const std::string& name) const { return root_ / name; }

private:
    Texts() {
        char pattern[] = "/tmp/vantu-budget-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        std::string letters;
        while (letters.size() < (128u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
        std::ofstream(root_ / "line.txt") << letters << "\n";
        std::ofstream(root_ / "rescan.txt") << letters << letters << "0\n";
        // Lines shorter than the 2,000 characters a waiting line keeps whole.
        std::ofstream rescan_lines(root_ / "rescan_lines.txt");
        for (int line = 0; line < 100; ++line)
            rescan_lines << letters.substr(static_cast<std::size_t>(line), 1990) << "0\n";
        std::ofstream words(root_ / "words.txt");
        std::ofstream greek(root_ / "greek.txt");
        unsigned seed = 1;
        auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int line = 0; line < 100; ++line) {
            for (int i = 0; i < 4000; ++i) {
                words << static_cast<char>('a' + next() % 26);
                const unsigned alpha = 0x3B1 + next() % 25;  // α to ω
                greek << static_cast<char>(0xC0 | (alpha >> 6)) << static_cast<char>(0x80 | (alpha & 0x3F));
            }
            words << "\n";
            greek << "\n";
        }
        std::atexit([] { fs::remove_all(Texts::get().root_); });
    }
    fs::path root_;
};

vantu::search::PathResolver identity() {
    return [](const std::string& path) { return fs::path(path); };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Costly {
    const char* pattern;
    const char* file;
    bool caseless = false;
};

Json grep_costly(const Costly& c) {
    vantu::search::GrepArgs args;
    args.pattern = c.pattern;
    args.file_path = Texts::get().path(c.file).string();
    args.case_insensitive = c.caseless;
    return vantu::search::grep(args, identity());
}

// A background command holding the lines of `file`, for one bash_output call.
std::string waiting_words(const char* file) {
    const Json started = vantu::tools::bash("cat " + Texts::get().path(file).string(), 30, /*run_in_background=*/true);
    const std::string id = started["bash_id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return id;
}

Json filter_costly(const std::string& id, const Costly& c) { return vantu::tools::bash_output(id, c.pattern); }

// The time to the answer, and whether it names where it ran out.
template <class Search>
void answer(benchmark::State& state, const Search& search) {
    double seconds = 0;
    bool named = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Json result = search();
        seconds += seconds_since(start);
        named = result.value("given_up_note", std::string()).find("ran out of time at") != std::string::npos;
    }
    state.counters["answer_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["names_line"] = named ? 1 : 0;
}

// The time from Ctrl+C, a second into the search, to the search's end.
template <class Search>
void ctrl_c(benchmark::State& state, const Search& search) {
    vantu::common::install_signal_handlers();
    double seconds = 0;
    for (auto _ : state) {
        vantu::common::clear_interrupt();
        std::chrono::steady_clock::time_point pressed;
        std::thread user([&pressed] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            pressed = std::chrono::steady_clock::now();
            vantu::common::request_interrupt();
        });
        try {
            search();
        } catch (const vantu::common::UserInterrupt&) {}
        const auto ended = std::chrono::steady_clock::now();
        user.join();
        seconds += std::chrono::duration<double>(ended - pressed).count();
        vantu::common::clear_interrupt();
    }
    state.counters["after_ctrl_c_s"] = seconds / static_cast<double>(state.iterations());
}

// A construct that reads the rest of the line, 400 times at every start
// position: a lookahead, one that is not atomic, and optional repeats (plain and
// atomic) that no lookaround marks; and 200 branches that each read it.
std::string four_hundred(const std::string& part) {
    std::string pattern;
    for (int i = 0; i < 400; ++i) pattern += part;
    return pattern + "\\d\\d";
}
const std::string kRereading = four_hundred("(?=\\w*0)");
const std::string kNotAtomic = four_hundred("(?*\\w*0)");
const std::string kOptionalRepeats = four_hundred("(?:\\w*1)?");
const std::string kAtomicRepeats = four_hundred("(?>\\w*0)?");
const std::string kBranches = [] {
    std::string pattern = "(?:\\w*1\\d";
    for (int i = 0; i < 200; ++i) pattern += "|\\w*" + std::to_string(1 + i % 9) + "\\d";
    return pattern + ")\\d";
}();

const Costly kCases[] = {
    {"x\\G|(\\w+ )+needle", "line.txt"},
    {"(\\w+ )+(*COMMIT)needle", "line.txt"},
    {"(\\w+ )+(?C1)needle", "line.txt"},
    {"(\\w+ )+needle", "line.txt"},
    {"(?:\\w{1,60}){3}(?:!|;)", "words.txt"},
    {"(?<=\\w)(?:\\w{1,60}){3}(?:!|;)", "words.txt"},
    {"(?:[α-ω]{1,60}){3}(?:!|;)", "greek.txt", true},
    {kRereading.c_str(), "rescan.txt"},
    {kNotAtomic.c_str(), "rescan.txt"},
    {kOptionalRepeats.c_str(), "rescan.txt"},
    {kAtomicRepeats.c_str(), "rescan.txt"},
    {kBranches.c_str(), "rescan.txt"},
};

void BM_GrepAnswers(benchmark::State& state) {
    const Costly& c = kCases[state.range(0)];
    state.SetLabel(std::string(c.pattern).substr(0, 60));
    answer(state, [&] { return grep_costly(c); });
}

void BM_GrepEndsOnCtrlC(benchmark::State& state) {
    const Costly& c = kCases[state.range(0)];
    state.SetLabel(std::string(c.pattern).substr(0, 60));
    ctrl_c(state, [&] { return grep_costly(c); });
}

const Costly kFilters[] = {
    {"(?:\\w{1,60}){3}(?:!|;)", "words.txt"},
    {"x\\G|(?:\\w{1,60}){3}(?:!|;)", "words.txt"},
    {kRereading.c_str(), "rescan_lines.txt"},
    {kOptionalRepeats.c_str(), "rescan_lines.txt"},
};

void BM_FilterAnswers(benchmark::State& state) {
    const Costly& c = kFilters[state.range(0)];
    state.SetLabel(std::string(c.pattern).substr(0, 60));
    answer(state, [&] { return filter_costly(waiting_words(c.file), c); });
}

void BM_FilterEndsOnCtrlC(benchmark::State& state) {
    const Costly& c = kFilters[state.range(0)];
    state.SetLabel(std::string(c.pattern).substr(0, 60));
    ctrl_c(state, [&] { return filter_costly(waiting_words(c.file), c); });
}

// One-line files in folders of 1,000, made once and removed at exit.
void BM_GrepManySmallFiles(benchmark::State& state) {
    const char* given = std::getenv("VANTU_BENCH_FILES");
    const long files = given != nullptr ? std::atol(given) : 1400000;
    const fs::path root = Texts::get().path("many");
    for (long i = 0; i < files; ++i) {
        const fs::path folder = root / std::to_string(i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(i) + ".txt"))
            << (i % 1000 == 0 ? "hello world " : "hello wonderful day ") << i % 10 << "\n";
    }
    vantu::search::GrepArgs args;
    args.pattern = "hel+o\\s+wor+ld\\s*\\d";
    args.directory = root.string();
    args.max_results = 1LL << 40;
    double seconds = 0;
    std::size_t found = 0;
    bool cut = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Json result = vantu::search::grep(args, identity());
        seconds += seconds_since(start);
        found = result["matches"].size();
        cut = result.contains("given_up_note") || result["truncated"] == true;
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["found"] = static_cast<double>(found);
    state.counters["expected"] = static_cast<double>((files + 999) / 1000);
    state.counters["cut_short"] = cut ? 1 : 0;
    state.counters["search_s"] = seconds / static_cast<double>(state.iterations());
}

BENCHMARK(BM_GrepAnswers)->DenseRange(0, 11)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GrepEndsOnCtrlC)->DenseRange(0, 11)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilterAnswers)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilterEndsOnCtrlC)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_GrepManySmallFiles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
