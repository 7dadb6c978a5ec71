// Analytics costs on the producer's side: one capture from 1 and 8 threads, and
// building the client with analytics off and on (hardware probe included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "telemetry/client.hpp"

namespace {

using namespace vantu;
using vantu::Json;

std::filesystem::path bench_home() {
    static const std::filesystem::path home = [] {
        char pattern[] = "/tmp/vantu-telemetry-bench-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        return std::filesystem::path(dir ? dir : "/tmp");
    }();
    return home;
}

telemetry::ClientOptions options(bool enabled, bool worker) {
    telemetry::ClientOptions o = telemetry::default_client_options();
    o.settings = telemetry::AnalyticsSettings{"http://127.0.0.1:9", enabled ? "phc_bench" : "", enabled};
    o.environment = [](const std::string&) { return std::optional<std::string>(); };
    o.files = telemetry::DataFiles{bench_home() / ".vantu"};
    o.transport = [](const common::HttpRequest&) { return common::HttpResponse{}; };
    o.start_worker = worker;
    return o;
}

telemetry::TelemetryClient& capture_client() {
    // No worker: once 500 envelopes wait, later ones are built in full and then
    // dropped, which is the producer's whole cost either way.
    static telemetry::TelemetryClient* client = new telemetry::TelemetryClient(options(true, false));
    return *client;
}

void BM_Capture(benchmark::State& state) {
    telemetry::TelemetryClient& client = capture_client();
    const Json properties = Json{{"tool", "read"}, {"success", true}, {"duration_ms", 12.5}, {"file_type", ".cpp"}};
    for (auto _ : state) client.capture("tool_used", properties);
}
BENCHMARK(BM_Capture)->Threads(1)->Threads(8)->UseRealTime();

void BM_CreateClient(benchmark::State& state) {
    const bool enabled = state.range(0) != 0;
    for (auto _ : state) {
        auto* client = new telemetry::TelemetryClient(options(enabled, true));
        state.PauseTiming();
        client->shutdown();  // ends its worker; the client stays alive for it
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
