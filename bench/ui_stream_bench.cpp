// CPU time to stream a Markdown answer in 5-token chunks through the live
// answer view into a pseudo-terminal. Compare the 2,000 and 20,000 token runs:
// the cost per token should stay flat (linear growth), not rise with length.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/rich_output.hpp"

namespace {

using namespace vantu::ui;

// Words and blanks of a typical answer: prose, lists, a table and code.
std::vector<std::string> answer_tokens(int count) {
    const std::string block =
        "## Step\n\nThe function reads the **input** file, checks each `line` and writes the result to the "
        "output folder, so nothing is lost when it fails.\n\n- first point about the change\n- second point "
        "with `code`\n\n| name | value |\n|------|-------|\n| alpha | 1 |\n| beta | 2 |\n\n```python\ndef "
        "handle(path):\n    with open(path) as f:\n        return [line.strip() for line in f]\n```\n\n";
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (static_cast<int>(tokens.size()) < count) {
        std::size_t end = block.find_first_of(" \n", pos);
        if (end == std::string::npos) {
            pos = 0;
            continue;
        }
        tokens.push_back(block.substr(pos, end + 1 - pos));
        pos = end + 1 >= block.size() ? 0 : end + 1;
    }
    return tokens;
}

// A terminal that swallows everything written to it.
class SinkTerminal {
public:
    SinkTerminal() {
        struct winsize size {};
        size.ws_row = 40;
        size.ws_col = 100;
        ::openpty(&master_, &slave_, nullptr, nullptr, &size);
        drain_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0 && ::read(master_, buffer, sizeof buffer) <= 0) break;
            }
        });
    }
    ~SinkTerminal() {
        stop_ = true;
        drain_.join();
        ::close(slave_);
        ::close(master_);
    }
    int slave() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

void BM_StreamAnswer(benchmark::State& state) {
    const int token_count = static_cast<int>(state.range(0));
    std::vector<std::string> tokens = answer_tokens(token_count);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < tokens.size(); i += 5) {
        std::string chunk;
        for (std::size_t j = i; j < i + 5 && j < tokens.size(); ++j) chunk += tokens[j];
        chunks.push_back(std::move(chunk));
    }
    SinkTerminal terminal;
    OutputGate gate = OutputGate::for_fd(terminal.slave());
    auto console = std::make_shared<Console>(gate, terminal.slave());
    RichRenderer renderer(console, gate);
    for (auto _ : state) {
        renderer.start_streaming();
        for (const std::string& chunk : chunks) renderer.append_text(chunk);
        renderer.stop_streaming();
    }
    state.counters["tokens"] = token_count;
    state.counters["cpu_per_token"] =
        benchmark::Counter(static_cast<double>(token_count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StreamAnswer)->Arg(2000)->Arg(20000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The work of one redraw of the live answer: Markdown layout of the whole text so
// far at 100 columns. A real stream redraws at most 12 times a second, so this is
// the figure that grows with the answer's length.
void BM_RedrawWholeAnswer(benchmark::State& state) {
    const int token_count = static_cast<int>(state.range(0));
    std::string answer;
    for (const std::string& token : answer_tokens(token_count)) answer += token;
    SinkTerminal terminal;
    OutputGate gate = OutputGate::for_fd(terminal.slave());
    auto console = std::make_shared<Console>(gate, terminal.slave());
    RichRenderer renderer(console, gate);
    for (auto _ : state) benchmark::DoNotOptimize(renderer.md(answer)(100));
    state.counters["tokens"] = token_count;
}

BENCHMARK(BM_RedrawWholeAnswer)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
