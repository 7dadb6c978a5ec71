// The whole vantu program against an endpoint that never ends its reply, in both
// protocols: text deltas without end, one line of the stream without end, and new
// tool calls without end (ids and names of 64 KiB, or tiny calls without arguments).
// vantu runs in a pseudo-terminal (live answer view included) until it gives up
// on the reply by itself; the figures are the seconds until it ended and its peak
// resident size. $VANTU_BINARY picks another build to compare with: one without
// the bound is ended once it passes 1 GiB or two minutes, and the case says so.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;
using vantu::fakes::ModelApi;
using namespace std::chrono_literals;

constexpr long kGiveUpKib = 1024 * 1024;
constexpr auto kGiveUpAfter = 120s;

long resident_high_water_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void endless_reply_case(benchmark::State& state, ModelApi api, const std::function<vantu::fakes::Reply()>& reply) {
    double seconds = 0;
    long peak_kib = 0;
    std::optional<int> status;
    for (auto _ : state) {
        vantu::fakes::TempHome home;
        vantu::fakes::FakeModelServer server(api);
        server.push(reply());
        const fs::path project = home.path() / "proj";
        fs::create_directories(project);
        vantu::fakes::PtyOptions options;
        options.argv = {vantu::fakes::vantu_binary(), "--tell me everything"};
        options.home = home.path().string();
        options.cwd = project.string();
        options.rows = 50;
        options.cols = 120;
        options.env = {{"VANTU_LLM_URL", server.origin()}};
        if (api == ModelApi::Anthropic) {
            options.env = vantu::fakes::direct_mode_env(server);
            options.env.emplace_back("FERROLT_API_URL", "http://127.0.0.1:9");
            fs::create_directories(home.vantu());
            std::ofstream(home.vantu() / "auth.json") << R"({"access_token": "token", "user": {}})";
        }
        const auto start = std::chrono::steady_clock::now();
        vantu::fakes::PtyHarness vantu(options);
        while (!(status = vantu.wait_exit(100ms))) {
            peak_kib = std::max(peak_kib, resident_high_water_kib(vantu.pid()));
            if (peak_kib > kGiveUpKib || std::chrono::steady_clock::now() - start > kGiveUpAfter) {
                ::kill(vantu.pid(), SIGKILL);
                status = vantu.wait_exit(10s);
                break;
            }
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (vantu.peak_memory_kib()) peak_kib = std::max(peak_kib, *vantu.peak_memory_kib());
    }
    state.counters["seconds"] = seconds;
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    // A build without the bound still gets its figures: how far it grew before it was ended.
    if (status != 1) state.SetLabel("did not end by itself with status 1: ended at the give-up point");
}

void text_case(benchmark::State& state, ModelApi api, bool one_line) {
    endless_reply_case(state, api, [&] { return vantu::fakes::endless_text_reply(api, one_line); });
}

void calls_case(benchmark::State& state, ModelApi api, std::size_t label_bytes) {
    endless_reply_case(state, api, [&] { return vantu::fakes::endless_tool_calls_reply(api, label_bytes); });
}

void BM_ChatCompletionsTextWithoutEnd(benchmark::State& state) { text_case(state, ModelApi::OpenAI, false); }
BENCHMARK(BM_ChatCompletionsTextWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChatCompletionsLineWithoutEnd(benchmark::State& state) { text_case(state, ModelApi::OpenAI, true); }
BENCHMARK(BM_ChatCompletionsLineWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MessagesTextWithoutEnd(benchmark::State& state) { text_case(state, ModelApi::Anthropic, false); }
BENCHMARK(BM_MessagesTextWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MessagesLineWithoutEnd(benchmark::State& state) { text_case(state, ModelApi::Anthropic, true); }
BENCHMARK(BM_MessagesLineWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChatCompletionsLongNamedCallsWithoutEnd(benchmark::State& state) {
    calls_case(state, ModelApi::OpenAI, 64 << 10);
}
BENCHMARK(BM_ChatCompletionsLongNamedCallsWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChatCompletionsTinyCallsWithoutEnd(benchmark::State& state) { calls_case(state, ModelApi::OpenAI, 0); }
BENCHMARK(BM_ChatCompletionsTinyCallsWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MessagesLongNamedCallsWithoutEnd(benchmark::State& state) { calls_case(state, ModelApi::Anthropic, 64 << 10); }
BENCHMARK(BM_MessagesLongNamedCallsWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MessagesTinyCallsWithoutEnd(benchmark::State& state) { calls_case(state, ModelApi::Anthropic, 0); }
BENCHMARK(BM_MessagesTinyCallsWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
