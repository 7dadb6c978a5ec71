// grep's limits: Ctrl+C inside a file and inside a line, lines the engine
// gives up on, the time budget on costly patterns, and the bounds on memory.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <time.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/search_budget.hpp"
#include "fakes/peak_memory.hpp"
#include "search/search.hpp"
#include "search/search_fixture.hpp"

using vantu::common::Json;
using namespace vantu::search;
using vantu::search::testing::args_for;
using vantu::search::testing::TempTree;

namespace {

// The interrupt is seen inside one file, not only between the files of a walk.
TEST(GrepInterrupt, AnInterruptEndsTheSearchOfOneFile) {
    TempTree tree;
    tree.file("one.txt", "a\nb\n");
    vantu::common::install_signal_handlers();
    for (const std::string pattern : {"a", "^b", "(?<=a)b"}) {
        vantu::common::request_interrupt();
        GrepArgs args = args_for(pattern);
        args.file_path = "one.txt";
        EXPECT_THROW(grep(args, tree.resolver()), vantu::common::UserInterrupt) << pattern;
        EXPECT_FALSE(vantu::common::interrupt_pending());
    }
    vantu::common::clear_interrupt();
}

// A pattern that reads to the end of a megabyte line from every start position
// would hold one engine call for minutes; the interrupt is seen inside the line.
TEST(GrepInterrupt, AnInterruptEndsTheSearchInsideALongLine) {
    TempTree tree;
    // The line holds the byte every match must hold, so it is not skipped unread.
    tree.file("long.txt", std::string(1u << 20, 'w') + "e\n");
    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    for (const std::string pattern : {"(\\w+ )+needle", "(\\w+ )+needle$"}) {
        std::thread user([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            vantu::common::request_interrupt();
        });
        GrepArgs args = args_for(pattern);
        args.file_path = "long.txt";
        EXPECT_THROW(grep(args, tree.resolver()), vantu::common::UserInterrupt) << pattern;
        user.join();
        vantu::common::clear_interrupt();
    }
}

// Searching `^$` over files of empty lines keeps the capped records, not an entry
// per line: whole (32 MiB) and in pieces (100 MB).
TEST(GrepManyLines, EmptyLinesAreSearchedInBoundedMemory) {
    TempTree tree;
    std::string expected_matches;
    for (int line = 1; line <= 500; ++line) {
        expected_matches += std::string(line > 1 ? ", " : "") + R"({"file": "empty.txt", "line": )" +
                            std::to_string(line) + R"(, "content": ""})";
    }
    for (const std::size_t size : {std::size_t{32} << 20, std::size_t{100000000}}) {
        tree.file("empty.txt", std::string(size, '\n'));
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            GrepArgs args = args_for("^$");
            args.file_path = "empty.txt";
            return vantu::common::dumps(grep(args, tree.resolver()));
        });
        EXPECT_EQ(run.text, R"({"success": true, "pattern": "^$", "matches": [)" + expected_matches +
                                R"(], "match_count": 500, "total_results": 501, "truncated": true, )"
                                R"j("warning": "Results truncated: showing 500 of 501 matches (max_results=500)"})j")
            << size;
        EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB for " << size << " bytes";
    }
}

// Nested repetition over lines of forty "a" and a "!": each line is given up at
// the engine's limit, counted, and the search stops after a thousand of them,
// whether the file is searched whole or in pieces.
TEST(GrepCostlyPattern, LinesAreGivenUpAndTheSearchStops) {
    TempTree tree;
    const std::string costly = std::string(40, 'a') + "!\n";
    std::string few = "aaa\n" + costly + "b\n" + costly + costly + "aa\n";
    std::string many;
    for (int i = 0; i < 20000; ++i) many += costly;
    const std::string padding = std::string(33u << 20, '\n');  // past the size searched whole
    const std::string note =
        "The pattern was too costly on 3 lines, which were skipped; simplify it (avoid nested repetition such as "
        "(a+)+)";
    const auto stop_note = [](const std::string& file) {
        return "The pattern was too costly on 1000 lines, which were skipped; simplify it (avoid nested repetition "
               "such as (a+)+). The search stopped after line 1000 of " +
               file + ", so later lines and files were not searched";
    };
    struct Case {
        std::string name, text;
        std::vector<int> lines;
        long long given_up;
        std::string note;
    };
    const Case cases[] = {
        {"few.txt", few, {1, 6}, 3, note},
        {"few-large.txt", few + padding, {1, 6}, 3, note},
        {"many.txt", many, {}, 1000, stop_note("many.txt")},
        {"many-large.txt", many + padding, {}, 1000, stop_note("many-large.txt")},
    };
    for (const Case& c : cases) {
        tree.file(c.name, c.text);
        GrepArgs args = args_for("(a+)+$");
        args.file_path = c.name;
        const auto start = std::chrono::steady_clock::now();
        const Json result = grep(args, tree.resolver());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
        std::vector<int> lines;
        for (const auto& m : result["matches"]) lines.push_back(m["line"]);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(result["given_up_lines"], c.given_up) << c.name;
        EXPECT_EQ(result["given_up_note"], c.note) << c.name;
        std::vector<std::string> keys;
        for (const auto& [key, value] : result.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"success", "pattern", "matches", "match_count", "total_results",
                                                  "truncated", "given_up_lines", "given_up_note"}))
            << c.name;
    }

    // Once stopped, no further file of the walk is searched.
    tree.file("walk/a.txt", many);
    tree.file("walk/sub/b.txt", "aaaa\n");
    GrepArgs walk = args_for("(a+)+$");
    walk.directory = "walk";
    const Json walked = grep(walk, tree.resolver());
    EXPECT_EQ(walked["given_up_lines"], 1000);
    EXPECT_TRUE(walked["matches"].empty());
    EXPECT_NE(walked["given_up_note"].get<std::string>().find("stopped after line 1000 of " + tree.path("walk/a.txt")),
              std::string::npos)
        << walked["given_up_note"];
}

// The notes count their lines in words that agree: one line was, two lines were.
TEST(GrepCostlyPattern, NotesForOneLineAndForTwoRead) {
    TempTree tree;
    const std::string costly = std::string(40, 'a') + "!\n";
    tree.file("one.txt", costly);
    tree.file("two.txt", costly + costly);
    struct Case {
        std::string file, pattern;
        double budget;
        std::string note;
    };
    const Case cases[] = {
        {"one.txt", "(a+)+$", 100,
         "The pattern was too costly on 1 line, which was skipped; simplify it (avoid nested repetition such as "
         "(a+)+)"},
        {"two.txt", "(a+)+$", 100,
         "The pattern was too costly on 2 lines, which were skipped; simplify it (avoid nested repetition such as "
         "(a+)+)"},
        {"one.txt", "a.!", 0,
         "The search ran out of time at line 1 of one.txt: the 1 line from there to the end of that file was "
         "skipped, and no later file was searched; simplify the pattern (avoid nested repetition such as (a+)+)"},
        {"two.txt", "a.!", 0,
         "The search ran out of time at line 1 of two.txt: the 2 lines from there to the end of that file were "
         "skipped, and no later file was searched; simplify the pattern (avoid nested repetition such as (a+)+)"},
    };
    for (const Case& c : cases) {
        vantu::common::FakeClock clock;
        vantu::common::SearchBudget budget(c.budget, clock);
        GrepArgs args = args_for(c.pattern);
        args.file_path = c.file;
        const Json result = grep(args, tree.resolver(), budget);
        EXPECT_EQ(result["given_up_note"], c.note) << c.file << " " << c.pattern;
    }
}

// Ordinary patterns still decide lines of about a megabyte.
TEST(GrepLongLines, OrdinaryPatternsMatchLinesOfAMegabyte) {
    TempTree tree;
    const std::string words = [] {
        std::string text;
        while (text.size() < (1u << 20)) text += "word_" + std::to_string(text.size()) + " ";
        return text;
    }();
    tree.file("long.txt", "short\n" + words + "needle end\n" + std::string(1u << 20, 'x') + "\n" + words + "\n" +
                              "foo" + words + "bar\n");
    struct Case {
        std::string pattern;
        std::vector<int> lines;
    } cases[] = {
        {"needle", {2}},      {"\\bneedle\\s+end$", {2}},    {"^word_0 .*needle", {2}},
        {"^x+$", {3}},        {"[a-z]+_\\d+ needle", {2}},   {"foo.*bar$", {5}},
        {"word_\\d+ $", {4}}, {"^\\S+ \\S+ word_1\\d$", {}},
    };
    for (const Case& c : cases) {
        GrepArgs args = args_for(c.pattern);
        args.file_path = "long.txt";
        const Json result = grep(args, tree.resolver());
        std::vector<int> lines;
        for (const auto& m : result["matches"]) lines.push_back(m["line"]);
        EXPECT_EQ(lines, c.lines) << c.pattern;
        EXPECT_FALSE(result.contains("given_up_lines")) << c.pattern;
    }
}

// A clock that moves on a second each time it is read, so a search runs out of
// its budget at the same point on every run, however fast the machine.
class TickingClock : public vantu::common::FakeClock {
public:
    double monotonic() override {
        advance(1);
        return FakeClock::monotonic();
    }
};

// The line (from 1) and file a note of running out of time names.
struct RunOutNote {
    std::string file;
    long long line = 0;
};

RunOutNote run_out_note(const Json& result) {
    RunOutNote note;
    if (!result.contains("given_up_note")) return note;
    const std::string text = result["given_up_note"];
    const std::string marker = "ran out of time at line ";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return note;
    std::size_t end = 0;
    note.line = std::stoll(text.substr(at + marker.size()), &end);
    const std::size_t file = at + marker.size() + end + 4;  // past " of "
    note.file = text.substr(file, text.find(": the ", file) - file);
    return note;
}

std::vector<int> matched_lines(const Json& result, const std::string& file) {
    std::vector<int> lines;
    for (const auto& m : result["matches"]) {
        if (m["file"] == file) lines.push_back(m["line"]);
    }
    return lines;
}

std::vector<int> one_to(long long last) {
    std::vector<int> lines;
    for (int line = 1; line <= last; ++line) lines.push_back(line);
    return lines;
}

// Once the time budget is spent, the rest of the file is given up and counted,
// no later file is searched, and the note names where it ran out: whole or in
// pieces, found through the whole text or line by line, with or without context.
TEST(GrepTimeBudget, TheRestOfTheSearchIsGivenUpAndNamed) {
    TempTree tree;
    std::string lines;
    for (int i = 1; i <= 3000; ++i) lines += "match " + std::to_string(i) + "\n";
    const std::string padding = std::string(33u << 20, '\n');  // past the size searched whole
    tree.file("whole.txt", lines);
    tree.file("large.txt", lines + padding);
    struct Case {
        std::string name, file, pattern;
        long long total_lines;
    };
    const Case cases[] = {
        {"through the whole text", "whole.txt", "ma.ch", 3000},
        {"line by line", "whole.txt", "(?:ma)tch", 3000},
        {"in pieces", "large.txt", "ma.ch", 3000 + (33 << 20)},
        {"in pieces, line by line", "large.txt", "(?:ma)tch", 3000 + (33 << 20)},
    };
    for (const Case& c : cases) {
        TickingClock clock;
        vantu::common::SearchBudget budget(20, clock);
        GrepArgs args = args_for(c.pattern);
        args.file_path = c.file;
        args.max_results = 100000;
        const Json result = grep(args, tree.resolver(), budget);
        const RunOutNote note = run_out_note(result);
        SCOPED_TRACE(c.name + ": " + result.value("given_up_note", std::string()));
        EXPECT_EQ(note.file, c.file);
        ASSERT_GT(note.line, 1);
        ASSERT_LT(note.line, 3000) << "ran out inside the file";
        EXPECT_EQ(matched_lines(result, c.file), one_to(note.line - 1));
        EXPECT_EQ(result["given_up_lines"], c.total_lines - note.line + 1);
        EXPECT_EQ(result["truncated"], false);
        EXPECT_NE(result["given_up_note"].get<std::string>().find("no later file was searched"), std::string::npos);
    }

    // With context, no line after the last one searched is offered as context.
    for (const std::string file : {"whole.txt", "large.txt"}) {
        TickingClock clock;
        vantu::common::SearchBudget budget(100, clock);
        GrepArgs args = args_for("match \\d*0$");
        args.file_path = file;
        args.context_lines = 4;
        args.max_results = 100000;
        const Json result = grep(args, tree.resolver(), budget);
        const RunOutNote note = run_out_note(result);
        ASSERT_GT(note.line, 20) << file;
        EXPECT_EQ(result["matches"].back()["line"], note.line - 1) << file;
        for (const auto& m : result["matches"]) {
            EXPECT_EQ(m["is_match"], m["line"].get<int>() % 10 == 0) << file;
        }
    }

    // In a walk, the file it ran out in is named, files searched before it are
    // whole, and the later ones give nothing and are not counted.
    tree.file("walk/a.txt", lines);
    tree.file("walk/b.txt", lines);
    tree.file("walk/c.txt", lines);
    // The clock is read about three times a line, twice inside the search.
    TickingClock clock;
    vantu::common::SearchBudget budget(9000, clock);
    GrepArgs walk = args_for("ma.ch");
    walk.directory = "walk";
    walk.max_results = 100000;
    const Json walked = grep(walk, tree.resolver(), budget);
    const RunOutNote note = run_out_note(walked);
    ASSERT_GT(note.line, 0);
    EXPECT_EQ(walked["given_up_lines"], 3000 - note.line + 1);
    int whole_files = 0;
    for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
        const std::string file = tree.path("walk/" + name);
        const std::vector<int> found = matched_lines(walked, file);
        if (file == note.file) {
            EXPECT_EQ(found, one_to(note.line - 1));
        } else if (!found.empty()) {
            EXPECT_EQ(found, one_to(3000)) << name;
            ++whole_files;
        }
    }
    EXPECT_EQ(whole_files, 1) << "the first file is searched whole, the third not at all";
}

// `count` lines of `length` letters, none of them a space or a mark.
std::string costly_words(int count, std::size_t length) {
    std::string text;
    for (int line = 0; line < count; ++line) {
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i * 7 + i / 26 + line) % 26);
        text += '\n';
    }
    return text;
}

// The costly patterns end by the budget with the note: every start position of
// a long line reading to its end, and nested repetition that just stays within
// the bound on backtracking on each of many lines. The budget is small here; the
// time the default one takes is measured in bench/search_bench.
TEST(GrepTimeBudget, CostlyPatternsAnswerWithTheNote) {
    TempTree tree;
    std::string letters;
    while (letters.size() < (256u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
    std::string short_lines;
    for (int i = 0; i < 100000; ++i) short_lines += std::string(15, 'a') + "!\n";
    tree.file("letters.txt", "first line\n" + letters + "\n");
    tree.file("line.txt", "first line\n" + letters.substr(0, 128u << 10) + "\n");
    tree.file("short.txt", short_lines);
    tree.file("words.txt", costly_words(100, 4000));
    struct Case {
        std::string pattern, file;
        long long lines;
    };
    const Case cases[] = {
        {"(\\w+ )+needle", "letters.txt", 2},
        {"(a+)+$", "short.txt", 100000},
        // Searched in one call each line: a start-dependent assertion, verbs,
        // leading options and callouts.
        {"x\\G|(\\w+ )+needle", "line.txt", 2},
        {"(\\w+ )+(*COMMIT)needle", "line.txt", 2},
        {"(\\w+ )+(?C1)needle", "line.txt", 2},
        {"(*UTF)(\\w+ )+needle", "line.txt", 2},
        {"(*LIMIT_MATCH=90000)(\\w+ )+needle", "line.txt", 2},
        // Lines of a few thousand letters, each start position costing nearly the
        // bound on backtracking: line by line, through the whole text, and in one call.
        {"(?:\\w{1,60}){3}(?:!|;)", "words.txt", 100},
        {"\\w{1,40}\\w{1,40}\\w{1,40}[!;]", "words.txt", 100},
        {"(?<=\\w)(?:\\w{1,60}){3}(?:!|;)", "words.txt", 100},
        {"x\\G|(?:\\w{1,60}){3}(?:!|;)", "words.txt", 100},
    };
    for (const Case& c : cases) {
        vantu::common::SearchBudget budget(0.3);
        GrepArgs args = args_for(c.pattern);
        args.file_path = c.file;
        const Json result = grep(args, tree.resolver(), budget);
        const RunOutNote note = run_out_note(result);
        EXPECT_EQ(note.file, c.file) << c.pattern;
        EXPECT_GE(note.line, 1) << c.pattern;
        EXPECT_TRUE(result["matches"].empty()) << c.pattern;
        EXPECT_EQ(result["given_up_lines"], c.lines - note.line + 1) << c.pattern;
    }
}

// Patterns whose every start position reads a line of letters ending in 0 again
// and again: lookaheads (atomic, not atomic, spelled out), lookbehinds in the
// branches of an alternation, and repeats one after another that no construct
// marks as reading the line again (optional, atomic, alternatives).
std::vector<std::string> rereading_patterns() {
    const auto repeated = [](const std::string& part, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += part;
        return text + "\\d\\d";
    };
    std::string lookbehinds, repeats;
    for (int i = 0; i < 200; ++i) lookbehinds += (i == 0 ? "(?:" : "|") + std::string("(?=\\w*0)(?<=\\w)\\w");
    for (int i = 0; i < 200; ++i)
        repeats += std::string(i == 0 ? "(?:" : "|") + "\\w*" + std::to_string(1 + i % 9) + "\\d";
    return {repeated("(?=\\w*0)", 400),
            lookbehinds + ")\\d\\d",
            repeated("(?*\\w*0)", 400),
            repeated("(*napla:\\w*0)", 400),
            repeated("(?:\\w*1)?", 400),
            repeated("(?>\\w*0)?", 400),
            repeats + ")\\d"};
}

// Patterns that read the line again from each start position (lookarounds,
// here each reading the rest of a line of 256 KiB) answer once the budget is
// spent, naming the line they ran out at, however much one start position reads.
TEST(GrepTimeBudget, PatternsThatRereadTheLineAnswerAtTheBudget) {
    TempTree tree;
    std::string letters;
    while (letters.size() < (256u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
    tree.file("letters.txt", "first line\n" + letters + "0\n");
    for (const std::string& pattern : rereading_patterns()) {
        vantu::common::SearchBudget budget(1.0);
        GrepArgs args = args_for(pattern);
        args.file_path = "letters.txt";
        const auto started = std::chrono::steady_clock::now();
        const Json result = grep(args, tree.resolver(), budget);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        SCOPED_TRACE(pattern.substr(0, 40) + ": " + result.value("given_up_note", std::string()));
        EXPECT_LT(seconds, 10.0) << "ten times the budget";
        const RunOutNote note = run_out_note(result);
        // Searched until the budget ran out, or given up at the bound on
        // backtracking: either way the line is counted and named as skipped.
        const bool too_costly =
            result.value("given_up_note", std::string()).starts_with("The pattern was too costly on 1 line");
        EXPECT_TRUE((note.file == "letters.txt" && note.line == 2) || too_costly);
        EXPECT_EQ(result["given_up_lines"], 1);
        EXPECT_TRUE(result["matches"].empty());
    }
}

// A clock that reads the calling thread's processor time: a budget on it
// counts what the search's own work costs, however busy the machine.
class ThreadProcessorClock : public vantu::common::FakeClock {
public:
    double monotonic() override {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
};

// Walking folders and opening and reading files do not count toward the budget:
// a plain pattern over many small files is searched whole with a budget of half
// the processor time the whole search takes.
TEST(GrepTimeBudget, WalkingAndReadingAreNotCounted) {
    TempTree tree;
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) {
        tree.file("many/" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt",
                  "hello world " + std::to_string(i) + "\n");
    }
    GrepArgs args = args_for("hel+o\\s+wor+ld\\s*\\d");
    args.directory = "many";
    args.max_results = 10 * kFiles;
    ThreadProcessorClock clock;
    const double start = clock.monotonic();
    {
        vantu::common::SearchBudget unbounded(1e9, clock);
        ASSERT_EQ(grep(args, tree.resolver(), unbounded)["match_count"], kFiles);
    }
    const double whole = clock.monotonic() - start;
    vantu::common::SearchBudget half(whole / 2, clock);
    const Json result = grep(args, tree.resolver(), half);
    EXPECT_EQ(result["match_count"], kFiles) << "budget " << whole / 2 << " s";
    EXPECT_FALSE(result.contains("given_up_note")) << result.value("given_up_note", std::string());
}

// What grep's records hold is bounded in bytes whatever max_results asks: `^`
// with max_results 1,000,000 over a 50 MB file (read in pieces) and a 30 MB one
// (read whole) stops at the bound, says so, and stays small.
TEST(GrepManyLines, RecordsStopAtABoundInBytes) {
    TempTree tree;
    const std::string line = std::string(60, 'x') + "\n";
    for (const std::size_t size : {std::size_t{50000000}, std::size_t{30000000}}) {
        {
            std::string text;
            text.reserve(size);
            while (text.size() + line.size() <= size) text += line;
            tree.file("lines.txt", text);
        }
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            GrepArgs args = args_for("^");
            args.file_path = "lines.txt";
            args.max_results = 1000000;
            const Json result = grep(args, tree.resolver());
            const std::string text = vantu::common::dumps(result);
            return vantu::common::dumps(Json{{"kept", result["matches"].size()},
                                             {"last", result["matches"].back()["line"]},
                                             {"total", result["total_results"]},
                                             {"truncated", result["truncated"]},
                                             {"warning", result["warning"]},
                                             {"text_bytes", text.size()}});
        });
        const Json summary = Json::parse(run.text);
        SCOPED_TRACE(run.text);
        const long long kept = summary["kept"];
        EXPECT_GT(kept, 10000) << size;
        EXPECT_LT(kept, 1000000) << size;
        EXPECT_EQ(summary["last"], kept) << "the first lines, in order";
        EXPECT_EQ(summary["total"], kept + 1) << "the refused record is counted";
        EXPECT_EQ(summary["truncated"], true);
        EXPECT_EQ(summary["warning"], "Results truncated: showing " + std::to_string(kept) + " of " +
                                          std::to_string(kept + 1) +
                                          " matches (max_results=1000000); their records reached the 32 MiB one "
                                          "search may hold, so the search stopped there");
        EXPECT_LT(run.peak_kib, 200u * 1024) << "peak resident KiB for " << size << " bytes";
    }
}

// Ctrl+C ends each costly search inside one file, and the next search runs.
TEST(GrepInterrupt, AnInterruptEndsEachCostlySearchAndTheNextOneRuns) {
    TempTree tree;
    std::string letters;
    while (letters.size() < (256u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
    std::string short_lines;
    for (int i = 0; i < 100000; ++i) short_lines += std::string(15, 'a') + "!\n";
    tree.file("letters.txt", letters + "\n");
    tree.file("short.txt", short_lines);
    tree.file("words.txt", costly_words(100, 4000));
    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    for (const auto& [pattern, file] : {std::pair<std::string, std::string>{"(\\w+ )+needle", "letters.txt"},
                                        {"(a+)+$", "short.txt"},
                                        {"x\\G|(\\w+ )+needle", "letters.txt"},
                                        {"(\\w+ )+(*COMMIT)needle", "letters.txt"},
                                        {"(\\w+ )+(?C1)needle", "letters.txt"},
                                        {"(?:\\w{1,60}){3}(?:!|;)", "words.txt"},
                                        {"x\\G|(?:\\w{1,60}){3}(?:!|;)", "words.txt"}}) {
        std::thread user([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            vantu::common::request_interrupt();
        });
        GrepArgs args = args_for(pattern);
        args.file_path = file;
        EXPECT_THROW(grep(args, tree.resolver()), vantu::common::UserInterrupt) << pattern;
        user.join();
        vantu::common::clear_interrupt();

        GrepArgs next = args_for("a.c");
        next.file_path = "letters.txt";
        EXPECT_EQ(grep(next, tree.resolver())["match_count"], 1) << "after " << pattern;
    }
}

// Ctrl+C ends a search whose every start position reads a line of 256 KiB again
// and again soon after it is pressed (if the engine has not given the line up
// first), and the next search runs.
TEST(GrepInterrupt, AnInterruptEndsASearchThatRereadsTheLineSoon) {
    TempTree tree;
    std::string letters;
    while (letters.size() < (256u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
    tree.file("letters.txt", letters + "0\n");
    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    for (const std::string& pattern : rereading_patterns()) {
        std::optional<std::chrono::steady_clock::time_point> pressed;
        std::thread user([&pressed] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pressed = std::chrono::steady_clock::now();
            vantu::common::request_interrupt();
        });
        GrepArgs args = args_for(pattern);
        args.file_path = "letters.txt";
        try {
            grep(args, tree.resolver());
        } catch (const vantu::common::UserInterrupt&) {}
        const auto ended = std::chrono::steady_clock::now();
        user.join();
        vantu::common::clear_interrupt();
        ASSERT_TRUE(pressed.has_value());
        EXPECT_LT(ended - *pressed, std::chrono::seconds(5))
            << pattern.substr(0, 40) << ": ten times the time Ctrl+C may take";

        GrepArgs next = args_for("a.c");
        next.file_path = "letters.txt";
        EXPECT_EQ(grep(next, tree.resolver())["match_count"], 1) << "after " << pattern.substr(0, 40);
    }
}

// A pattern for which the starting offset matters finds on a long line what
// one engine call finds: nothing here, where stretches of start positions would
// each start afresh and find a match.
TEST(GrepLongLines, PatternsWhoseStartMattersAreSearchedInOneCall) {
    TempTree tree;
    std::string g_line(70000, 'x');
    g_line.replace(65, 3, "foo");
    tree.file("g.txt", g_line + "\n");
    tree.file("commit.txt", std::string(70001, 'a') + "b\n");
    for (const auto& [pattern, file] :
         {std::pair<std::string, std::string>{"\\Gfoo", "g.txt"}, {"a(*COMMIT)b", "commit.txt"}}) {
        GrepArgs args = args_for(pattern);
        args.file_path = file;
        const Json result = grep(args, tree.resolver());
        EXPECT_EQ(result["success"], true) << pattern;
        EXPECT_TRUE(result["matches"].empty()) << pattern;
        EXPECT_FALSE(result.contains("given_up_lines")) << pattern;
    }
}

}  // namespace
