// estimate_tokens of a conversation of about 150,000 cl100k_base tokens: once
// cold (every text tokenized) and as the agent asks it at every turn (texts seen
// before are looked up).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "sessions/compactor.hpp"
#include "sessions/tokenizer.hpp"

namespace {

using vantu::Json;
using namespace vantu::sessions;

const char* const kCode =
    "int main(int argc, char** argv) {\n    std::vector<std::string> args(argv, argv + argc);\n"
    "    for (const auto& a : args) std::cout << a << '\\n';\n    return 0;\n}\n";
const char* const kProse =
    "The build failed because the linker could not find the symbol; adding the library to the target fixed it. ";

vantu::llm::Conversation conversation(std::int64_t target_tokens) {
    vantu::llm::Conversation messages;
    const Cl100kTokenizer* encoding = cl100k_encoding();
    std::int64_t total = 0;
    for (int i = 0; total < target_tokens; ++i) {
        Json m = Json::object();
        switch (i % 4) {
            case 0:
                m["role"] = "user";
                m["content"] = "Please look at file " + std::to_string(i) + ". " + std::string(kProse);
                break;
            case 1: {
                m["role"] = "assistant";
                m["content"] = nullptr;
                Json call = {
                    {"id", "call_" + std::to_string(i)},
                    {"type", "function"},
                    {"function",
                     {{"name", "read_file"}, {"arguments", "{\"path\": \"src/f" + std::to_string(i) + ".cpp\"}"}}}};
                m["tool_calls"] = Json::array({call});
                break;
            }
            case 2: {
                m["role"] = "tool";
                m["tool_call_id"] = "call_" + std::to_string(i - 1);
                m["name"] = "read_file";
                std::string body;
                for (int k = 0; k < 12; ++k) body += std::to_string(i * 100 + k) + ": " + kCode;
                m["content"] = "{\"success\": true, \"content\": " + Json(body).dump() + "}";
                break;
            }
            default:
                m["role"] = "assistant";
                m["content"] = std::string(kProse) + kProse + "\u5b8c\u6210\u3002 \U0001F680";
        }
        messages.push_back(vantu::llm::ChatMessage::from_json(m));
        total += encoding ? estimate_tokens({messages.back()}, encoding) : 1000;
    }
    return messages;
}

void BM_EstimateTokensCold(benchmark::State& state) {
    if (cl100k_encoding() == nullptr) {
        state.SkipWithError("no cl100k_base ranks");
        return;
    }
    const vantu::llm::Conversation messages = conversation(150000);
    // A separate encoding shares no remembered counts: every text is tokenized.
    static const Cl100kTokenizer fresh = Cl100kTokenizer::from_file(*find_tokenizer_data());
    std::int64_t tokens = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tokens = estimate_tokens(messages, &fresh));
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EstimateTokensCold)->Unit(benchmark::kMillisecond);

void BM_EstimateTokensEveryTurn(benchmark::State& state) {
    if (cl100k_encoding() == nullptr) {
        state.SkipWithError("no cl100k_base ranks");
        return;
    }
    const vantu::llm::Conversation messages = conversation(150000);
    std::int64_t tokens = estimate_tokens(messages);
    for (auto _ : state) benchmark::DoNotOptimize(tokens = estimate_tokens(messages));
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EstimateTokensEveryTurn)->Unit(benchmark::kMillisecond);

void BM_LoadRanks(benchmark::State& state) {
    const auto path = find_tokenizer_data();
    if (!path) {
        state.SkipWithError("no cl100k_base ranks");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(Cl100kTokenizer::from_file(*path).vocabulary_size());
}
BENCHMARK(BM_LoadRanks)->Unit(benchmark::kMillisecond);

// The binary table the build makes, mapped.
void BM_LoadRankTable(benchmark::State& state) {
#ifdef VANTU_RANK_TABLE
    const std::filesystem::path table = VANTU_RANK_TABLE;
#else
    const std::filesystem::path table;
#endif
    if (!Cl100kTokenizer::from_table(table)) {
        state.SkipWithError("no binary rank table in the build");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(Cl100kTokenizer::from_table(table)->vocabulary_size());
}
BENCHMARK(BM_LoadRankTable)->Unit(benchmark::kMillisecond);

// ---- one huge text ------------------------------------------------------------
// Seconds, peak memory and tokens per second of counting 20 MB at once: one piece
// without spaces (the long-piece merge) and ordinary code. Peak memory is the
// growth of the process's high-water mark, so run each alone
// (--benchmark_filter) for a figure of its own.

long peak_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void count_huge(benchmark::State& state, const std::string& text) {
    const Cl100kTokenizer* encoding = cl100k_encoding();
    if (encoding == nullptr) {
        state.SkipWithError("no cl100k_base ranks");
        return;
    }
    const long before = peak_kb();
    std::size_t tokens = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tokens = encoding->count_tokens(text));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_growth_MB"] = static_cast<double>(peak_kb() - before) / 1024.0;
    state.counters["peak_bytes_per_byte"] =
        static_cast<double>(peak_kb() - before) * 1024.0 / static_cast<double>(text.size());
}

void BM_CountPieceWithoutSpaces20MB(benchmark::State& state) {
    static const std::string text(20u << 20, 'a');
    count_huge(state, text);
}
BENCHMARK(BM_CountPieceWithoutSpaces20MB)->Unit(benchmark::kSecond)->Iterations(1);

void BM_CountCode20MB(benchmark::State& state) {
    static const std::string text = [] {
        std::string code;
        for (int i = 0; code.size() < (20u << 20); ++i) code += "// step " + std::to_string(i) + "\n" + kCode;
        return code;
    }();
    count_huge(state, text);
}
BENCHMARK(BM_CountCode20MB)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
