// Doubling figures for the passes over a web page and over a PDF's Markdown:
// the HTML cut and parser of a DuckDuckGo page on the shapes that hurt them,
// and the Markdown-to-HTML step with one heading repeated, each at 1, 2, 4 and
// 8 MB. Each run is a forked child, so its seconds and peak (VmHWM) are its own;
// "x_per_MB_peak" is the peak over the text's size, the goal being within 30 MB
// plus five times the text.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "child_figures.hpp"
#include "common/interrupt.hpp"
#include "search/duckduckgo_client.hpp"
#include "search/html_nesting.hpp"
#include "search/markdown_html.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeated_to(const std::string& piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

// 600 bold elements, each kept apart by its id, left open, then plain paragraphs.
std::string reopened_formatting(std::size_t bytes) {
    std::string text;
    for (int k = 0; k < 600; ++k) text += "<p><b id=b" + std::to_string(k) + ">";
    return text + repeated_to("<p>x", bytes - text.size());
}

// One tag with as many attributes as fit.
std::string many_attributes(std::size_t bytes) {
    std::string text = "<div";
    for (std::size_t k = 0; text.size() < bytes; ++k) text += " a" + std::to_string(k);
    return text + ">x";
}

std::string page_of(int shape, std::size_t bytes) {
    switch (shape) {
        case 0:
            return repeated_to("<a ", bytes);
        case 1:
            return repeated_to("<a b='>' ", bytes);
        case 2:
            return reopened_formatting(bytes);
        case 3:
            return repeated_to("<p>x", bytes);
        case 4:
            return many_attributes(bytes);
        case 5:
            return repeated_to("<div>", bytes);
        case 6:
            // Each list item makes the parser walk the 500 divisions open around it.
            return repeated_to("<div>", 2500) + repeated_to("<li>x</li>", bytes);
        default:
            // Each paragraph's end makes it look through them for a paragraph.
            return repeated_to("<div>", 2500) + repeated_to("</p>x", bytes);
    }
}

const char* const kShapeNames[] = {"never_closed_tag", "never_closed_quote", "reopened_formatting",
                                   "plain_paragraphs", "many_attributes",    "deep_divs",
                                   "deep_list_items",  "deep_paragraph_ends"};

void finish(benchmark::State& state, std::size_t bytes) {
    state.counters["MB"] = static_cast<double>(bytes) / kMiB;
    state.counters["x_per_MB_peak"] = state.counters["peak_MiB"] / (static_cast<double>(bytes) / kMiB);
}

// The page is made in the child, so its own size is part of the peak, as the
// body of a search's answer is.
void BM_PageCutAndParse(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(state.range(1)) * kMiB;
    state.SetLabel(kShapeNames[shape]);
    vantu::bench::report(state, [&] {
        const std::string page = page_of(shape, bytes);
        const vantu::search::DuckDuckGoPage parsed = vantu::search::parse_duckduckgo_page(page);
        return parsed.results.empty();
    });
    finish(state, bytes);
}
BENCHMARK(BM_PageCutAndParse)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The parser's one call, which cannot hear the user's interrupt, on a 10 MiB page
// of each shape as the cut hands it over (at its tag budget). "answer_ms" is the
// least of three calls; the tree's freeing is left out.
void BM_ParserCallAfterTheCut(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    state.SetLabel(kShapeNames[shape]);
    vantu::bench::report(state, [&] {
        const std::string page = vantu::search::bound_html(page_of(shape, 10 * kMiB)).html;
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;
        double least = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
            least = std::min(
                least, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            gumbo_destroy_output(&options, output);
        }
        vantu::bench::g_case_figures.answer_ms = least;
        return true;
    });
}
BENCHMARK(BM_ParserCallAfterTheCut)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The user's interrupt, asked for from another thread at several points of the
// cut and the parser's call on a 10 MB page: the milliseconds until the call
// gives up (the longest and the mean of the waits). Each page is read again
// until the interrupt lands in it.
void BM_InterruptDuringPageParse(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    state.SetLabel(kShapeNames[shape]);
    vantu::bench::report(state, [&] {
        using Clock = std::chrono::steady_clock;
        const std::string page = page_of(shape, 10 * kMiB);
        double latest = 0, total = 0;
        const int delays_ms[] = {50, 150, 300, 500, 800};
        for (const int delay : delays_ms) {
            std::atomic<Clock::rep> asked{0};
            std::thread presser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                asked = Clock::now().time_since_epoch().count();
                vantu::common::request_interrupt();
            });
            bool heard = false;
            while (!heard) {
                try {
                    vantu::search::parse_duckduckgo_page(page);
                } catch (const vantu::common::UserInterrupt&) {
                    heard = true;
                }
            }
            const double waited =
                std::chrono::duration<double, std::milli>(Clock::now() - Clock::time_point(Clock::duration(asked)))
                    .count();
            presser.join();
            latest = std::max(latest, waited);
            total += waited;
        }
        vantu::bench::g_case_figures.latest_ms = latest;
        vantu::bench::g_case_figures.mean_ms = total / std::size(delays_ms);
        return true;
    });
}
BENCHMARK(BM_InterruptDuringPageParse)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Markdown with one heading repeated: every anchor after the first takes a suffix.
void BM_MarkdownRepeatedHeadings(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
    vantu::bench::report(state, [&] {
        const std::string markdown = repeated_to("# a\n\n", bytes);
        const std::string html = vantu::search::markdown_to_html(markdown);
        return html.find("id=\"a_1\"") != std::string::npos;
    });
    finish(state, bytes);
}
BENCHMARK(BM_MarkdownRepeatedHeadings)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
