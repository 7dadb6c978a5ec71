// Peak memory and time of the web tools on 50 MB answers, each call in a forked
// child: web_search over a DuckDuckGo page of 50 MB of results (five results
// asked for, and more than the page can give), and tavily_extract of a 50 MB page.
// The services are a small HTTP server on 127.0.0.1 in the benchmark process.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_figures.hpp"
#include "fakes/duckduckgo_pages.hpp"
#include "search/web_search.hpp"

namespace {

using vantu::common::Json;

constexpr std::size_t kFiftyMB = 50u * 1024 * 1024;

// Adds numbered results until their rendered sizes reach `bytes`, so the results alone fill the
// size asked for and the page's frame comes on top.
std::string result_page(std::size_t bytes) {
    std::vector<vantu::fakes::FakeResult> results;
    std::size_t size = 0;
    for (int n = 1; size < bytes; ++n) {
        const std::string number = std::to_string(n);
        results.push_back({"Result " + number, "https://r.example/" + number, "Snippet " + number});
        size += vantu::fakes::duckduckgo_result(results.back()).size();
    }
    return vantu::fakes::duckduckgo_page(results, 30);
}

// The letter p needs no escaping in JSON, so the dumped answer is `bytes` long plus the small
// envelope around it.
std::string extract_answer(std::size_t bytes) {
    return Json{{"results", {{{"url", "https://big.example/"}, {"raw_content", std::string(bytes, 'p')}}}}}.dump();
}

// Answers every request on its own thread with the body for its path, made when asked.
class LoopbackService {
public:
    // The port is left at 0, so the kernel picks a free one and `getsockname` reads it back for
    // `origin`. The accept thread is detached and uses `this`, so the object must live as long as
    // the process.
    LoopbackService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::thread([client] { answer(client); }).detach();
        }
    }
    static void answer(int client) {
        std::string request;
        char buffer[65536];
        std::size_t header_end = std::string::npos;
        // Reads until the blank line that ends the headers, which may come in several pieces. If
        // the client closes or the read fails first, the answer is chosen from what has arrived.
        while (header_end == std::string::npos) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            header_end = request.find("\r\n\r\n");
        }
        // The blanks on both sides match the whole target of a request line such as `POST /html/
        // HTTP/1.1`; a request for another path gets the JSON answer.
        const bool page = request.find(" /html/ ") != std::string::npos;
        const std::string body = page ? result_page(kFiftyMB) : extract_answer(kFiftyMB);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(page ? "text/html" : "application/json") +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        for (std::string_view out : {std::string_view(head), std::string_view(body)}) {
            while (!out.empty()) {
                // `send` may take part of the data, so the view is moved on by what was taken.
                // MSG_NOSIGNAL turns a client that has hung up into an error here; a SIGPIPE would
                // by default end the whole benchmark process.
                const ssize_t n = ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                out.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::close(client);
    }
    int listener_ = -1;
    int port_ = 0;
};

const LoopbackService& service() {
    // Made on the first call and not destroyed, since the detached accept thread goes on using it
    // until the process ends.
    static const auto* running = new LoopbackService();
    return *running;
}

vantu::search::WebToolSettings settings(bool tavily) {
    vantu::search::WebToolSettings web;
    web.user_key = [] { return std::string(); };
    web.crawl_key = [] { return std::string(); };
    if (tavily) web.tavily_key = "tavily-key";
    // The call to `service()` starts the server if it is not running yet. Both addresses lead to
    // it, and the request path decides which answer comes back.
    web.tavily_url = service().origin();
    web.duckduckgo_url = service().origin();
    return web;
}

// The settings are made, and the service started, before the child is: the
// service's pages are not the child's memory.
void BM_WebSearchFiveResultsOf50MBPage(benchmark::State& state) {
    const vantu::search::WebToolSettings web = settings(false);
    vantu::bench::report(state, [&] {
        const Json record = vantu::search::web_search(Json{{"query", "q"}, {"max_results", 5}}, web);
        // The run counts as good with exactly the five results asked for, though the page holds
        // far more.
        return record["count"] == 5;
    });
}
BENCHMARK(BM_WebSearchFiveResultsOf50MBPage)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WebSearchEveryResultOf50MBPage(benchmark::State& state) {
    const vantu::search::WebToolSettings web = settings(false);
    vantu::bench::report(state, [&] {
        const Json record = vantu::search::web_search(Json{{"query", "q"}, {"max_results", 1000000}}, web);
        // How many results fill the page depends on the rendered length of each, so the check is a
        // lower bound and not an exact count.
        return record["success"] == true && record["count"].get<long long>() > 1000;
    });
}
BENCHMARK(BM_WebSearchEveryResultOf50MBPage)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TavilyExtractOf50MBPage(benchmark::State& state) {
    const vantu::search::WebToolSettings web = settings(true);
    vantu::bench::report(state, [&] {
        const Json record = vantu::search::tavily_extract(Json{{"urls", "https://big.example/"}}, web);
        // The check is that a record with a `success` member came back, whatever its value.
        return record.contains("success");
    });
}
BENCHMARK(BM_TavilyExtractOf50MBPage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
