// Time and peak resident memory of the passes the terminal makes over an answer,
// each run in a child of its own, at 1, 2, 4 and 8 MB of the shapes that hurt
// them: the Markdown depth bound, the layout of a whole answer as Markdown and the
// answer view that streams and prints it (prose, "[a] " repeated, "[" repeated,
// bullets nested without end, one endless line; e-mail addresses, the costliest
// layout per byte, for the layout), and the row cut (one endless line of Hangul leading jamo, one cluster, and of
// joined emoji). Each doubling should at most about double the time, and the peak
// stay within 30 MB plus five times the text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <string>
#include <vector>

#include "child_figures.hpp"
#include "ui/markdown_depth.hpp"
#include "ui/markdown_render.hpp"
#include "ui/rich_output.hpp"
#include "ui/style.hpp"

namespace {

using namespace vantu::ui;

constexpr std::size_t kMB = 1000000;

std::string repeated_to(const std::string& piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

enum Shape { Prose, LinkLike, Brackets, DeepBullets, EndlessLine, DeepQuotesAndFences, Jamo, Emoji, Emails };

std::string text_of(Shape shape, std::size_t bytes) {
    const std::string sentence =
        "The function reads the input file, checks each line and writes the result to the output folder. ";
    switch (shape) {
        case Prose:
            return repeated_to(sentence + sentence + sentence + "\n\n", bytes);
        case LinkLike:
            return repeated_to("[a] ", bytes);
        case Brackets:
            return repeated_to("[", bytes);
        case DeepBullets:
            return repeated_to("- ", bytes);
        case EndlessLine:
            return repeated_to("abcdefghij", bytes);
        case DeepQuotesAndFences:
            return repeated_to("> - 1. ```\n  - - - x\n", bytes);
        case Jamo:
            return repeated_to("\u1100", bytes);
        case Emoji:
            return repeated_to("\U0001F468\u200D", bytes);
        case Emails:
            return repeated_to("a@b.co ", bytes);
    }
    return {};
}

void BM_DepthBound(benchmark::State& state) {
    const std::string text =
        text_of(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) * kMB);
    vantu::bench::report(state, [&] { return bound_markdown_nesting(text).size() >= text.size(); });
}

void BM_RenderMarkdown(benchmark::State& state) {
    const std::string text =
        text_of(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) * kMB);
    vantu::bench::report(state, [&] {
        std::size_t rows = 0;
        render_markdown_pieces(text, 100, [&](Lines lines, bool) { rows += lines.size(); });
        return rows > 0;
    });
}

// The answer view as the agent drives it: the text streamed in chunks of 4 KiB
// into the live view of a terminal, then printed whole when the stream ends.
void BM_AnswerView(benchmark::State& state) {
    const std::string text =
        text_of(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) * kMB);
    vantu::bench::report(state, [&] {
        const int sink = ::open("/dev/null", O_WRONLY);
        OutputGate gate = OutputGate::for_fd(sink);
        auto console = std::make_shared<Console>(gate, sink, ConsoleOptions{100, 40, true, true});
        RichRenderer renderer(console, gate);
        renderer.start_streaming();
        for (std::size_t at = 0; at < text.size(); at += 4096)
            renderer.append_text(std::string_view(text).substr(at, 4096));
        renderer.stop_streaming();
        return true;
    });
}

void BM_RowCut(benchmark::State& state) {
    const std::string text =
        text_of(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) * kMB);
    vantu::bench::report(state, [&] {
        const Lines rows = fold_line(Line{Span{text, {}}}, 40);
        for (const Line& row : rows)
            if (line_width(row) > 40) return false;
        return true;
    });
}

void sizes(benchmark::internal::Benchmark* bench, const std::vector<Shape>& shapes) {
    for (Shape shape : shapes)
        for (int mb : {1, 2, 4, 8}) bench->Args({shape, mb});
    bench->ArgNames({"shape", "MB"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DepthBound)->Apply([](auto* b) { sizes(b, {Prose, DeepBullets, EndlessLine, DeepQuotesAndFences}); });
BENCHMARK(BM_RenderMarkdown)->Apply([](auto* b) {
    sizes(b, {Prose, LinkLike, Brackets, DeepBullets, EndlessLine, Emails});
});
BENCHMARK(BM_AnswerView)->Apply([](auto* b) { sizes(b, {Prose, LinkLike, Brackets, DeepBullets, EndlessLine}); });
BENCHMARK(BM_RowCut)->Apply([](auto* b) { sizes(b, {Jamo, Emoji}); });

}  // namespace
