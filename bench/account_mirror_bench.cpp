// add_message on the caller's thread while the backend is stalled, per call, as
// the queue fills from empty to its bound of 1000: the cost must stay flat (the
// four quarter times close), since the conversation never waits on the mirror.
// The worker is held in a request to a listener that never answers, so it takes
// no items while the calls are timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account/backend_sync.hpp"
#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;
using vantu::account::BackendSync;

// A signed-in home, and a listener on 127.0.0.1 that accepts connections into its
// backlog and never reads them: requests to it stall until their time-out.
std::string prepare_stalled_backend() {
    std::string pattern = (fs::temp_directory_path() / "vantu-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("HOME", pattern.c_str(), 1);
    fs::create_directories(fs::path(pattern) / ".vantu");
    std::ofstream(fs::path(pattern) / ".vantu" / "auth.json") << R"({"access_token": "at", "refresh_token": "rt"})";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

const Json kMessage = {{"role", "assistant"}, {"content", std::string(2000, 'x')}};

// Times the calls that take the queue from `from` to `from + 250` entries.
void BM_AddMessageAsQueueFills(benchmark::State& state) {
    static const std::string base = prepare_stalled_backend();
    const auto from = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Never destroyed: its worker stays blocked in the stalled request.
        auto* sync = new BackendSync(BackendSync::Options{base, nullptr});
        sync->start_worker();
        sync->create_conversation("s", "/p");  // the worker takes this one and stalls on it
        while (!sync->pending_items().empty()) {}
        for (std::size_t i = 0; i < from; ++i) sync->add_message("s", "/p", kMessage);
        state.ResumeTiming();
        for (int i = 0; i < 250; ++i) sync->add_message("s", "/p", kMessage);
    }
    state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_AddMessageAsQueueFills)->Arg(0)->Arg(250)->Arg(500)->Arg(750)->Unit(benchmark::kMicrosecond);

}  // namespace
