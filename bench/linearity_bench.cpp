// Whether every pass over outside text takes time in proportion to the text:
// each pass's own function on the shapes that hurt it (tags never closed,
// formatting elements reopened, one endless line, deep nesting, repeated names,
// brackets), at 1, 2, 4 and 8 MB. For each size it prints the processor time (and
// the wall time), its ratio to the size before and how much the resident size
// grew while the pass ran; for each case the 8 MB / 1 MB ratio of processor time
// (linear: about 8; flagged past 10) and
// whether the growth kept within the program's goal (30 MB plus five times the
// text held, the text itself being one of the five).
//
// Each size runs in a forked child of its own, killed after kKillSeconds and held
// to kAddressSpace of memory; a ladder stops after a size that took more than
// kLastSeconds ("not measured past"), so a pass that is still quadratic ends the
// run in bounded time too. A size runs again, in a fresh child each time, until
// its runs took kRepeatSeconds and were at least three (at most kMaxRepeats runs,
// and none begun past kMostSeconds), and its least time counts. A pass whose input
// is bounded smaller by design says so in its shape and climbs only to its bound.
//
//   linearity_bench                 every case
//   linearity_bench html brace      the cases whose pass or shape holds one of the words
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json_read.hpp"
#include "common/regex.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"
#include "search/brace_expansion.hpp"
#include "search/duckduckgo_client.hpp"
#include "search/html_nesting.hpp"
#include "search/markdown_html.hpp"
#include "tools/bash.hpp"
#include "tools/state.hpp"
#include "ui/diff_display.hpp"
#include "ui/markdown_depth.hpp"
#include "ui/markdown_pieces.hpp"
#include "ui/markdown_render.hpp"
#include "ui/markdown_simple.hpp"
#include "ui/style.hpp"

namespace {

using vantu::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMB = 1000000;
constexpr std::size_t kTop = 8 * kMB;
constexpr double kKillSeconds = 40;
constexpr double kLastSeconds = 20;
constexpr rlim_t kAddressSpace = rlim_t{6} << 30;
constexpr double kRepeatSeconds = 1.5;
constexpr double kMostSeconds = 6;
constexpr int kMaxRepeats = 10;
// A search stops at a time budget (grep's own is 10 s); one that reaches it says so.
constexpr double kSearchBudgetSeconds = 10;

// ---- inputs ----------------------------------------------------------------

// `piece` repeated to `bytes`.
std::string fill(std::string_view piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text.append(piece);
    return text;
}

// `make(i)` for i = 0, 1, ... joined until the text holds `bytes`.
std::string fill_made(const std::function<std::string(std::size_t)>& make, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    for (std::size_t i = 0; text.size() < bytes; ++i) text += make(i);
    return text;
}

std::string prose_paragraphs(std::size_t bytes) {
    return fill_made(
        [](std::size_t i) {
            return std::string("The quick brown fox jumps over the lazy dog near the river bank. ") +
                   (i % 6 == 5 ? "\n\n" : "");
        },
        bytes);
}

// 600 formatting elements of distinct attributes left open, then paragraphs that
// make a parser reopen them all for each run of text.
std::string formatting_reopened(std::size_t bytes) {
    std::string page = "<html><body>";
    for (int k = 0; k < 600; ++k) page += "<p><b id=b" + std::to_string(k) + ">";
    return page + fill("<p>x", bytes - page.size());
}

std::string numbered_lines(std::string_view stem, std::size_t bytes) {
    return fill_made([&](std::size_t i) { return std::string(stem) + std::to_string(i) + "\n"; }, bytes);
}

// An SSE stream of events, each the data `make(i)`, to `bytes`.
std::string sse_events(const std::function<Json(std::size_t)>& make, std::size_t bytes) {
    return fill_made([&](std::size_t i) { return "data: " + vantu::common::dumps(make(i)) + "\n\n"; }, bytes);
}

Json chat_delta(Json delta) { return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}}})}}; }

Json chat_argument_piece(std::size_t i) {
    Json piece = {{"index", 0}, {"function", {{"arguments", "a"}}}};
    if (i == 0) piece = {{"index", 0}, {"id", "call_1"}, {"function", {{"name", "write"}, {"arguments", "{"}}}};
    return chat_delta({{"tool_calls", Json::array({piece})}});
}

Json anthropic_event(std::size_t i, const char* type, const char* field) {
    if (i == 0) {
        return {{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write"}}}};
    }
    return {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", type}, {field, "a"}}}};
}

// A tool-call piece whose arguments end in half a character: four values.
constexpr std::string_view kCutPiece = R"({"index":0,"function":{"arguments":"a\ud83d"}},)";

// One chat chunk of such pieces.
std::string many_cut_pieces(std::size_t bytes) {
    std::string body = fill(kCutPiece, bytes);
    body.pop_back();
    return R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + body + "]}}]}";
}

// Chat chunks of such pieces, each but the last as large as a chunk may be.
std::string chunks_of_cut_pieces(std::size_t bytes) {
    const std::size_t most = kCutPiece.size() * (vantu::llm::kMaxStreamPayloadValues / 4 - 10);
    std::string stream;
    while (stream.size() < bytes) stream += "data: " + many_cut_pieces(std::min(most, bytes - stream.size())) + "\n\n";
    return stream + "data: [DONE]\n\n";
}

// One Messages event whose delta carries, beside its text, an array of tiny values.
std::string event_of_tiny_values(std::size_t bytes) {
    return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"x":[)" +
           fill("0,", bytes) + "0]}\n\n";
}

std::string under_long_key(std::size_t bytes) {
    return "{\"" + std::string(1000, 'k') + "\": [" + fill("\"\\ude00\",", bytes) + "\"x\"]}";
}

std::string repeated_keys_with_halves(std::size_t bytes) {
    std::string text = "{";
    for (std::size_t i = 0; text.size() < bytes / 2; ++i) text += "\"k" + std::to_string(i) + "\":\"\\ude00\",";
    return text + fill("\"a\":\"\\ude00\",", bytes / 2) + "\"z\":1}";
}

// ---- the passes ------------------------------------------------------------

// What a pass says of its answer, printed with the last size.
using Note = std::string;

// Wall and processor time. The ratios are of processor time, which a machine
// busy with other work changes least.
struct Times {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Stopwatch {
public:
    Times elapsed() const {
        return {std::chrono::duration<double>(Clock::now() - wall_).count(), cpu_seconds() - cpu_};
    }

private:
    Clock::time_point wall_ = Clock::now();
    double cpu_ = cpu_seconds();
};

// Set by a pass that must first prepare (in the child): the time of its own part.
std::optional<Times> g_timed;

Note html_cut(const std::string& page) {
    return std::to_string(vantu::search::bound_html_nesting(page).size()) + " bytes kept";
}

Note page_parser(const std::string& page) {
    return std::to_string(vantu::search::parse_duckduckgo_page(page).results.size()) + " results";
}

Note markdown_bound(const std::string& text) {
    return std::to_string(vantu::ui::bound_markdown_nesting(text).size()) + " bytes";
}

Note markdown_pieces(const std::string& text) {
    std::size_t pieces = 0;
    vantu::ui::weighed_markdown_pieces(text, vantu::ui::kMarkdownPieceWeight,
                                       [&](vantu::ui::MarkdownPiece) { return ++pieces > 0; });
    return std::to_string(pieces) + " pieces";
}

// Laid out a piece at a time as an answer is printed, each piece's rows let go.
Note printed(const std::string& text) {
    std::size_t rows = 0;
    vantu::ui::render_markdown_pieces(text, 80, [&](vantu::ui::Lines lines, bool) { rows += lines.size(); });
    return std::to_string(rows) + " rows";
}

Note renderer(const std::string& text) { return std::to_string(vantu::ui::render_markdown(text, 80).size()) + " rows"; }

Note simple_printing(const std::string& text) {
    return std::to_string(vantu::ui::format_markdown_simple(text).size()) + " spans";
}

Note row_wrap(const std::string& text) {
    return std::to_string(vantu::ui::wrap_line(vantu::ui::Line{{text, {}}}, 40).size()) + " rows";
}

Note row_fold(const std::string& text) {
    return std::to_string(vantu::ui::fold_line(vantu::ui::Line{{text, {}}}, 40).size()) + " rows";
}

// The search of one line, as grep and bash_output's filter search it: asked to
// go on (a budget) between its stretches.
Note search_with(const std::string& pattern, const std::string& line) {
    const auto regex = vantu::common::Regex::compile(pattern);
    if (!regex) return "bad pattern";
    const auto start = Clock::now();
    const auto scan = regex->scan_valid(
        line, 0, [&] { return std::chrono::duration<double>(Clock::now() - start).count() < kSearchBudgetSeconds; });
    using Status = vantu::common::Regex::Scan::Status;
    switch (scan.status) {
        case Status::Found:
            return "found";
        case Status::NoMatch:
            return "no match";
        case Status::Failed:
            return "engine gave up";
        case Status::Stopped:
            return "stopped by the budget at " + std::to_string(scan.match.start) + " bytes";
    }
    return "";
}

// The preview of a file whose old text is `text` and whose new text has every
// `every`-th line (every one for 1) changed.
Note preview(const std::string& text, std::size_t every) {
    std::string changed = text;
    std::size_t line = 0;
    for (char& c : changed) {
        if (line % every == 0 && c != '\n') c = c == 'x' ? 'y' : 'x';
        if (c == '\n') ++line;
    }
    const vantu::ui::Line block = vantu::ui::render_file_diff(text, changed, "file.txt");
    return std::to_string(vantu::ui::line_width(block)) + " columns";
}

Note braces(const std::string& pattern) {
    try {
        return std::to_string(vantu::search::expand_braces(pattern).size()) + " patterns";
    } catch (const std::length_error&) {
        return "refused";
    }
}

Note json_depth(const std::string& text) {
    return vantu::common::nests_deeper_than(text) ? "too deep" : "within the bound";
}

Note surrogate_repair(const std::string& text) {
    std::vector<vantu::common::LoneSurrogate> edges;
    const std::string repaired = vantu::common::replace_lone_surrogates(text, &edges);
    return std::to_string(edges.size()) + " edges";
}

// The SSE bytes fed `piece` bytes at a time, as the network hands them over.
std::vector<vantu::common::SseEvent> split_events(const std::string& bytes, std::size_t piece) {
    vantu::common::SseParser parser(32u << 20);
    std::vector<vantu::common::SseEvent> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        for (auto& event : parser.feed(std::string_view(bytes).substr(at, piece))) events.push_back(std::move(event));
    }
    if (auto last = parser.finish()) events.push_back(std::move(*last));
    return events;
}

Note sse_split(const std::string& bytes, std::size_t piece) {
    return std::to_string(split_events(bytes, piece).size()) + " events";
}

// A payload refused for its size ends the reader, as it ends the stream.
Note refused(const vantu::llm::ServiceError& error) {
    const std::string what = error.what();
    return "refused: " + what.substr(0, what.find(':'));
}

Note chat_reader(const std::string& bytes) {
    vantu::llm::ChatStreamAssembler assembler;
    std::vector<vantu::llm::StreamEvent> out;
    std::size_t events = 0;
    try {
        for (const auto& sse : split_events(bytes, 1400)) {
            Json chunk;
            vantu::llm::CutHalves cut;
            if (vantu::llm::decode_chat_event(sse, chunk, &cut) != vantu::llm::ChunkKind::Chunk) continue;
            assembler.feed(chunk, out, cut);
            ++events;
            out.clear();
        }
    } catch (const vantu::llm::ServiceError& error) {
        return refused(error);
    }
    assembler.end_marker_seen();
    assembler.finish(out);
    return std::to_string(events) + " chunks";
}

Note anthropic_reader(const std::string& bytes) {
    vantu::llm::AnthropicStreamAssembler assembler;
    std::vector<vantu::llm::StreamEvent> out;
    std::size_t events = 0;
    try {
        for (const auto& sse : split_events(bytes, 1400)) {
            Json data;
            vantu::llm::CutHalves cut;
            if (!vantu::llm::decode_anthropic_event(sse, data, &cut)) continue;
            assembler.feed(data, out, cut);
            ++events;
            out.clear();
        }
    } catch (const vantu::llm::ServiceError& error) {
        return refused(error);
    }
    assembler.feed(Json{{"type", "content_block_stop"}, {"index", 0}}, out);
    return std::to_string(events) + " events";
}

Note pdf_html(const std::string& markdown) {
    return std::to_string(vantu::search::markdown_to_html(markdown).size()) + " bytes of HTML";
}

// bash_output's filter over a background command's waiting output (`text`).
Note output_filter(const std::string& text) {
    const std::string path = "/tmp/vantu-linearity-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path, std::ios::binary) << text;
    const Json started = vantu::tools::bash("cat " + path, 60, /*run_in_background=*/true);
    const std::string id = started.value("bash_id", "");
    std::shared_ptr<vantu::tools::BackgroundTask> task;
    {
        std::lock_guard lock(vantu::tools::background_tasks_lock());
        task = vantu::tools::background_tasks().at(id);
    }
    for (;;) {  // the command's output all waits in the queue first; only the filter is timed
        std::lock_guard lock(task->reader_mutex);
        if (task->reader_done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::remove(path.c_str());
    const Stopwatch watch;
    const Json result = vantu::tools::bash_output(id, "zq[0-9]");
    g_timed = watch.elapsed();
    return std::to_string(result.value("lines", 0)) + " lines kept";
}

// ---- the cases -------------------------------------------------------------

struct Case {
    const char* pass;
    const char* shape;
    std::function<std::string(std::size_t)> make;  // an input of about the bytes given
    std::function<Note(const std::string&)> run;
    std::size_t top = kTop;
};

// One fenced code block, or one table, of about `bytes`, closed at the end.
std::string fenced_code(std::size_t bytes) {
    return "```cpp\n" + numbered_lines("int value = 1; // ", bytes) + "```\n";
}
std::string long_table(std::size_t bytes) {
    return "| a | b |\n|---|---|\n" + numbered_lines("| cell | ", bytes) + "\n";
}
// Paragraphs naming links all defined at the end.
std::string reference_links(std::size_t bytes) {
    return fill("See [the notes][n] and [the guide][guide] for more.\n\n", bytes) +
           "[n]: https://a.b/n\n[guide]: /guide\n";
}
std::string bracket_table(std::size_t bytes) {
    return "| a | b |\n|---|---|\n" + fill("| " + std::string(60, '[') + " |\n", bytes);
}

// The input of a case: `piece` repeated, or lines of `line`.
std::function<std::string(std::size_t)> repeated(std::string piece) {
    return [piece = std::move(piece)](std::size_t bytes) { return fill(piece, bytes); };
}
std::function<std::string(std::size_t)> lines(std::string line) { return repeated(line + "\n"); }
std::function<std::string(std::size_t)> events(std::function<Json(std::size_t)> make) {
    return [make = std::move(make)](std::size_t bytes) { return sse_events(make, bytes); };
}

std::function<Note(const std::string&)> search(std::string pattern) {
    return [pattern = std::move(pattern)](const std::string& line) { return search_with(pattern, line); };
}

std::vector<Case> cases() {
    const auto every_line_changed = [](const std::string& text) { return preview(text, 1); };
    const auto every_100th_changed = [](const std::string& text) { return preview(text, 100); };
    const auto byte_pieces = [](const std::string& bytes) { return sse_split(bytes, 1); };
    const auto network_pieces = [](const std::string& bytes) { return sse_split(bytes, 4096); };
    const auto text_piece = [](std::size_t) { return chat_delta({{"content", "a"}}); };
    const auto input_piece = [](std::size_t i) { return anthropic_event(i, "input_json_delta", "partial_json"); };
    const auto anthropic_text = [](std::size_t i) { return anthropic_event(i, "text_delta", "text"); };
    const auto ending_in_zero = [](std::size_t n) { return fill("abcdefgh", n) + "0"; };
    const std::string rescanning = fill("(?=\\w*0)", 400 * 8) + "\\d\\d";  // 400 lookaheads
    return {
        {"html cut", "<a  repeated (tags never closed)", repeated("<a "), html_cut},
        {"html cut", "<a href=\" repeated (quotes never closed)", repeated("<a href=\"x "), html_cut},
        {"html cut", "<div> nested", repeated("<div>"), html_cut},
        {"html cut", "600 <b id> left open, then <p>x", formatting_reopened, html_cut},
        {"page parser", "<a  repeated (tags never closed)", repeated("<a "), page_parser},
        {"page parser", "600 <b id> left open, then <p>x", formatting_reopened, page_parser},
        {"page parser", "<p>x repeated", repeated("<p>x"), page_parser},
        {"page parser", "<div> nested", repeated("<div>"), page_parser},
        {"markdown bound", "> on one line (deep quote)", repeated("> "), markdown_bound},
        {"markdown bound", "- on one line (deep list)", repeated("- "), markdown_bound},
        {"markdown bound", "lines of 40 x '- ' (rules)", lines(fill("- ", 80)), markdown_bound},
        {"markdown bound", "one endless line of prose", repeated("words of prose "), markdown_bound},
        {"markdown pieces", "one long fenced code block", fenced_code, markdown_pieces},
        {"markdown pieces", "one long table", long_table, markdown_pieces},
        {"markdown pieces", "[ repeated (one endless line)", repeated("["), markdown_pieces},
        {"markdown pieces", "- item with a nested item, repeated", lines("- item\n    - nested item"), markdown_pieces},
        {"renderer", "prose paragraphs", prose_paragraphs, renderer},
        {"printed markdown", "prose paragraphs", prose_paragraphs, printed},
        {"printed markdown", "one long fenced code block", fenced_code, printed},
        {"printed markdown", "one long table", long_table, printed},
        {"printed markdown", "one long table of [ (brackets)", bracket_table, printed},
        {"renderer", "one long fenced code block", fenced_code, renderer},
        {"renderer", "one long table", long_table, renderer},
        {"renderer", "[a]  repeated (brackets)", repeated("[a] "), renderer},
        {"renderer", "[ repeated (brackets)", repeated("["), renderer},
        {"renderer", "**a repeated (emphasis reopened)", repeated("**a "), renderer},
        {"renderer", "> on one line (deep quote)", repeated("> "), renderer},
        // Laid out whole, a deep quote's rows hold about seven times the text in
        // their characters alone (thirty bars to a row of twenty characters), past
        // the goal whatever form the rows take; an answer is shown a piece at a time.
        {"printed markdown", "> on one line (deep quote)", repeated("> "), printed},
        {"printed markdown", "[ repeated (brackets)", repeated("["), printed},
        {"printed markdown", "[a]  repeated (brackets)", repeated("[a] "), printed},
        {"printed markdown", "**a repeated (emphasis reopened)", repeated("**a "), printed},
        {"printed markdown", "a@b.co  repeated (e-mail addresses)", repeated("a@b.co "), printed},
        {"printed markdown", "reference links defined at the end", reference_links, printed},
        {"renderer", "a@b.co  repeated (e-mail addresses)", repeated("a@b.co "), renderer},
        {"simple printing", "**a repeated", repeated("**a "), simple_printing},
        {"simple printing", "`a repeated (code never closed)", repeated("`a "), simple_printing},
        {"row cut", "one endless line", repeated("abcdefgh "), row_wrap},
        {"row cut", "U+1100 repeated (one cluster)", repeated("\xE1\x84\x80"), row_wrap},
        {"row cut", "joined emoji (one cluster)", repeated("\xF0\x9F\x91\xA8\xE2\x80\x8D"), row_wrap},
        {"row cut (fold)", "U+1100 repeated (one cluster)", repeated("\xE1\x84\x80"), row_fold},
        {"search stretches", "(?=\\w*0)\\d\\d over one line of letters ending in 0", ending_in_zero,
         search("(?=\\w*0)\\d\\d")},
        {"search stretches", "(?=\\w*0) x 400 then \\d\\d over one line ending in 0", ending_in_zero,
         search(rescanning)},
        {"search stretches", "\\w+(?=\\() over one line of words", repeated("word "), search("\\w+(?=\\()")},
        {"search stretches", "(\\w+)\\s*=\\s*\\1 over one line", repeated("ab = cd "), search("(\\w+)\\s*=\\s*\\1")},
        {"search stretches", "(?<=int )\\w+ over one line", repeated("long x; "), search("(?<=int )\\w+")},
        {"preview counts", "every line changed", [](std::size_t n) { return numbered_lines("line ", n); },
         every_line_changed},
        {"preview counts", "one endless line changed", repeated("abcdefgh"), every_line_changed},
        {"preview counts", "repeated lines, every 100th changed", lines("x"), every_100th_changed},
        {"preview counts", "lines of brackets, every 100th changed", lines("{[("), every_100th_changed},
        {"brace expansion", "{a, repeated (never closed)", repeated("{a,"), braces},
        {"brace expansion", "{a, repeated, then {b,c}", [](std::size_t n) { return fill("{a,", n) + "{b,c}"; }, braces},
        {"brace expansion", "{ then commas, then } and a rest",
         [](std::size_t n) { return "{" + std::string(n / 2, ',') + "}" + std::string(n / 2, 'x'); }, braces},
        {"brace expansion", "{x} repeated", repeated("{x}"), braces},
        {"brace expansion", "{ nested then } (deep nesting)",
         [](std::size_t n) { return std::string(n / 2, '{') + "a" + std::string(n / 2, '}'); }, braces},
        {"json depth check", "[ repeated (deep nesting)", repeated("["), json_depth},
        {"json depth check", "escapes in one endless string", [](std::size_t n) { return "[\"" + fill("\\\\\\\"", n); },
         json_depth},
        {"json repair", "halves under a 1,000-byte key", under_long_key, surrogate_repair},
        {"json repair", "repeated keys with halves", repeated_keys_with_halves, surrogate_repair},
        {"json repair", "[ repeated with a half", [](std::size_t n) { return "[\"\\ud83d\"," + fill("[", n); },
         surrogate_repair},
        {"sse split", "events fed a byte at a time", events(text_piece), byte_pieces},
        {"sse split", "one endless line", repeated("data: aaaaaaaa"), network_pieces},
        {"chat reader", "one-character text pieces", events(text_piece), chat_reader},
        {"chat reader", "one-character argument pieces", events(chat_argument_piece), chat_reader},
        {"chat reader", "one chunk of pieces each ending in half a character",
         [](std::size_t n) { return "data: " + many_cut_pieces(n) + "\n\ndata: [DONE]\n\n"; }, chat_reader},
        {"chat reader", "chunks at the value bound of pieces each ending in half a character", chunks_of_cut_pieces,
         chat_reader},
        {"anthropic reader", "one-character input pieces", events(input_piece), anthropic_reader},
        {"anthropic reader", "one-character text pieces", events(anthropic_text), anthropic_reader},
        {"anthropic reader", "one event of tiny values", event_of_tiny_values, anthropic_reader},
        {"pdf markdown", "# a repeated (repeated names)", lines("# a"), pdf_html},
        {"pdf markdown", "distinct headings", [](std::size_t n) { return numbered_lines("# heading ", n); }, pdf_html},
        {"pdf markdown", "[ repeated (brackets)", repeated("["), pdf_html},
        {"pdf markdown", "one long fenced code block", fenced_code, pdf_html},
        {"pdf markdown", "one long table", long_table, pdf_html},
        {"pdf markdown", "one long table of [ (brackets)", bracket_table, pdf_html},
        {"pdf markdown", "> on one line (deep quote)", repeated("> "), pdf_html},
        {"pdf markdown", "[a]  repeated (brackets)", repeated("[a] "), pdf_html},
        {"pdf markdown", "**a repeated (emphasis reopened)", repeated("**a "), pdf_html},
        {"pdf markdown", "prose paragraphs", prose_paragraphs, pdf_html},
        {"pdf markdown", "reference links defined at the end", reference_links, pdf_html},
        {"pdf markdown", "short rows of a table of 2,000 columns",
         [](std::size_t n) { return fill("|a", 4000) + "|\n" + fill("|-", 4000) + "|\n" + fill("x\n", n); }, pdf_html},
        // The queue of a background command's output holds at most 8 MiB: the ladder's top of 8 MB fits.
        {"output filter", "short lines of waiting output", lines("abc"), output_filter},
        {"output filter", "one endless line of waiting output", repeated("abcdefgh"), output_filter},
    };
}

// ---- measuring -------------------------------------------------------------

struct Run {
    Times times;
    double growth_mib = 0;  // resident size gained while the pass ran
    bool killed = false;
    bool failed = false;
    char note[200] = {};
};

double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line[length] == ':')
            return std::stod(line.substr(length + 1)) / 1024;
    }
    return 0;
}

// `work` in a forked child, and the Run it made; with `limit`, the child leads a
// process group of its own, which is killed whole once `limit` seconds pass.
Run in_child(const std::function<Run()>& work, std::optional<double> limit = std::nullopt) {
    int fds[2];
    Run run;
    if (::pipe(fds) != 0) {
        run.failed = true;
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (limit) ::setpgid(0, 0);
        try {
            run = work();
        } catch (const std::exception& error) {
            run.failed = true;
            std::snprintf(run.note, sizeof run.note, "failed: %s", error.what());
        }
        [[maybe_unused]] const ssize_t written = ::write(fds[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = Clock::now() + std::chrono::duration<double>(limit.value_or(1e9));
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!run.killed && ::read(fds[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) {
        run.failed = true;
        std::snprintf(run.note, sizeof run.note, "the child died (signal %d)",
                      WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    ::close(fds[0]);
    return run;
}

// One run of the pass over `input`, in the process it is given.
Run run_once(const Case& c, const std::string& input) {
    Run run;
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again here
    const double before = status_mib("VmRSS");
    const Stopwatch watch;
    const Note note = c.run(input);
    run.times = g_timed.value_or(watch.elapsed());
    run.growth_mib = status_mib("VmHWM") - before;
    std::snprintf(run.note, sizeof run.note, "%s", note.c_str());
    return run;
}

// The pass on an input of `bytes`, in a child of its own. A short run is
// repeated and its least time kept, as a busy machine adds far more to a few
// milliseconds than to seconds; each run is a fresh child of it, so none finds
// the memory an earlier run freed ready to use again.
Run measure(const Case& c, std::size_t bytes) {
    return in_child(
        [&] {
            const rlimit limit{kAddressSpace, kAddressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
            const std::string input = c.make(bytes);
            Run least;
            least.times = {1e9, 1e9};
            double spent = 0;
            for (int runs = 0; runs < kMaxRepeats && (spent < kRepeatSeconds || runs < 3) && spent < kMostSeconds;
                 ++runs) {
                const Run run = in_child([&] { return run_once(c, input); });
                if (run.failed) return run;
                least.times = {std::min(least.times.wall, run.times.wall), std::min(least.times.cpu, run.times.cpu)};
                least.growth_mib = std::max(least.growth_mib, run.growth_mib);
                std::memcpy(least.note, run.note, sizeof least.note);
                spent += run.times.wall;
            }
            return least;
        },
        kKillSeconds);
}

bool chosen(const Case& c, int argc, char** argv) {
    if (argc < 2) return true;
    const std::string name = std::string(c.pass) + " " + c.shape;
    for (int i = 1; i < argc; ++i) {
        if (name.find(argv[i]) != std::string::npos) return true;
    }
    return false;
}

void measure_case(const Case& c) {
    std::printf("%s: %s\n", c.pass, c.shape);
    double first = 0, previous = 0, last = 0, worst_growth_over_goal = -1e9;
    std::size_t reached = 0;
    std::string note;
    for (std::size_t bytes = kMB; bytes <= c.top; bytes *= 2) {
        const Run run = measure(c, bytes);
        const double mb = static_cast<double>(bytes) / kMB;
        if (run.killed) {
            std::printf("  %4.0f MB  killed after %.0f s\n", mb, kKillSeconds);
            break;
        }
        if (run.failed) {
            std::printf("  %4.0f MB  %s\n", mb, run.note);
            break;
        }
        // The goal holds the text and five times it in all; the text was held before the pass began.
        const double goal_growth = 30 + 4 * mb;
        worst_growth_over_goal = std::max(worst_growth_over_goal, run.growth_mib - goal_growth);
        std::printf("  %4.0f MB  %8.3f s cpu", mb, run.times.cpu);
        if (previous > 0) std::printf("  x%5.2f", run.times.cpu / previous);
        else std::printf("        ");
        std::printf("  (wall %7.3f s)  peak growth %7.1f MiB (goal %4.0f)\n", run.times.wall, run.growth_mib,
                    goal_growth);
        if (first == 0) first = run.times.cpu;
        previous = last = run.times.cpu;
        reached = bytes;
        note = run.note;
        if (run.times.wall > kLastSeconds) break;
    }
    std::printf("  => ");
    if (reached == c.top && reached > kMB) {
        const double ratio = last / std::max(first, 1e-6);
        std::printf("%zu MB / 1 MB: x%.1f%s", c.top / kMB, ratio,
                    ratio > 10 * static_cast<double>(c.top / kMB) / 8 ? "  NOT LINEAR" : "");
    } else {
        std::printf("not measured past %zu MB  NOT LINEAR", reached / kMB);
    }
    if (reached > 0) std::printf("%s; %s", worst_growth_over_goal > 0 ? "  MEMORY PAST THE GOAL" : "", note.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : cases()) {
        if (chosen(c, argc, argv)) measure_case(c);
    }
    return 0;
}
