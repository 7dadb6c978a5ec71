// estimate_tokens of a conversation of about 150,000 cl100k_base tokens: once
// cold (every text tokenized) and as the agent asks it at every turn (texts seen
// before are looked up); the counting of huge texts and of long pieces at
// doubling sizes, and how close a long piece's count comes to the exact one.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hashing.hpp"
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

// ---- long pieces ---------------------------------------------------------------
// Texts of one shape at doubling sizes: seconds and peak memory of counting them
// (linear time and memory bounded whatever the size), and how far the count of a
// long piece merged in windows comes from the exact count.

enum Shape {
    kOpenBrackets,
    kOneLetter,
    kRandomLetters,
    kRandomIdeographs,
    kSymbols,
    kBlanks,
    kDigits,
    kRandomBytes,
    kBase64
};
const char* const kShapeNames[] = {"open_brackets", "one_letter", "random_letters", "random_ideographs",
                                   "symbols",       "blanks",     "digits",         "random_bytes",
                                   "base64"};
// Each of the first six is one piece for the split pattern; digits go in pieces
// of three, and random bytes and base64 in short pieces.
const std::vector<std::int64_t> kShapes = {
    kOpenBrackets, kOneLetter, kRandomLetters, kRandomIdeographs, kSymbols, kBlanks, kDigits, kRandomBytes, kBase64};

std::string shaped_text(Shape shape, std::size_t bytes) {
    std::mt19937_64 random(1234);
    std::string text;
    text.reserve(bytes + 4);
    switch (shape) {
        case kOpenBrackets:
            return std::string(bytes, '[');
        case kOneLetter:
            return std::string(bytes, 'a');
        case kRandomLetters:
            while (text.size() < bytes) text += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[random() % 52];
            return text;
        case kRandomIdeographs:
            while (text.size() < bytes) {
                const auto cp = static_cast<unsigned>(0x4e00 + random() % 0x5200);
                text += static_cast<char>(0xe0 | (cp >> 12));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                text += static_cast<char>(0x80 | (cp & 0x3f));
            }
            return text;
        case kSymbols:
            while (text.size() < bytes) text += "[]{}()<>=+-*/|&^%$#@!~;:,.?_\\"[random() % 29];
            return text;
        case kBlanks:
            while (text.size() < bytes) text += " \t \n"[random() % 4];
            return text;
        case kDigits:
            while (text.size() < bytes) text += static_cast<char>('0' + random() % 10);
            return text;
        case kRandomBytes:
            while (text.size() < bytes) text += static_cast<char>(random());
            return text;
        case kBase64:
            return vantu::common::base64_encode(vantu::common::random_bytes(bytes * 3 / 4));
    }
    return text;
}

double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
    }
    return 0;
}

// The growth of the process's peak while `work` runs: what earlier rows freed
// is given back and the peak reset first.
template <typename Work>
double peak_growth_mib(Work&& work) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mib("VmRSS:");
    work();
    return status_mib("VmHWM:") - before;
}

// The text of a row whose arguments are a shape and a size in MiB, the row
// labelled with the shape; nullopt, the row skipped, without the ranks.
std::optional<std::string> row_text(benchmark::State& state) {
    if (cl100k_encoding() == nullptr) {
        state.SkipWithError("no cl100k_base ranks");
        return std::nullopt;
    }
    const auto shape = static_cast<Shape>(state.range(0));
    state.SetLabel(kShapeNames[shape]);
    return shaped_text(shape, static_cast<std::size_t>(state.range(1)) << 20);
}

void BM_CountLongText(benchmark::State& state) {
    const std::optional<std::string> text = row_text(state);
    if (!text) return;
    std::size_t tokens = 0;
    double peak = 0;
    for (auto _ : state) peak = peak_growth_mib([&] { tokens = cl100k_encoding()->count_tokens(*text); });
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["MiB_per_s"] =
        benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_growth_MiB"] = peak;
}
BENCHMARK(BM_CountLongText)->ArgsProduct({kShapes, {4, 8, 16, 32}})->Unit(benchmark::kMillisecond)->Iterations(1);

// The exact count merges the whole piece at about 16 bytes per byte (its peak
// shows it), so keep the sizes small.
void BM_LongPieceCloseness(benchmark::State& state) {
    const std::optional<std::string> text = row_text(state);
    if (!text) return;
    const Cl100kTokenizer* encoding = cl100k_encoding();
    std::size_t counted = 0;
    std::size_t exact = 0;
    double counted_peak = 0;
    double exact_peak = 0;
    for (auto _ : state) {
        counted_peak = peak_growth_mib([&] { counted = encoding->count_tokens(*text); });
        exact_peak = peak_growth_mib([&] { exact = encoding->count_tokens_exactly(*text); });
    }
    state.counters["tokens"] = static_cast<double>(exact);
    state.counters["peak_growth_MiB"] = counted_peak;
    state.counters["exact_peak_growth_MiB"] = exact_peak;
    state.counters["difference"] = static_cast<double>(counted) - static_cast<double>(exact);
    state.counters["difference_per_million"] =
        1e6 * (static_cast<double>(counted) - static_cast<double>(exact)) / static_cast<double>(exact);
}
BENCHMARK(BM_LongPieceCloseness)->ArgsProduct({kShapes, {1, 4}})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
