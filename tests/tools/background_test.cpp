#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/scoped_env.hpp"
#include "tools/bash.hpp"
#include "tools/output_truncation.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using testing::SessionDirTest;
using Json = common::Json;

std::shared_ptr<BackgroundTask> task_of(const std::string& id) {
    std::lock_guard lock(background_tasks_lock());
    auto it = background_tasks().find(id);
    return it == background_tasks().end() ? nullptr : it->second;
}

// Polls the task until its reader thread has finished.
void wait_for_reader(const std::string& id) {
    auto task = task_of(id);
    ASSERT_TRUE(task);
    std::unique_lock lock(task->reader_mutex);
    ASSERT_TRUE(task->reader_cv.wait_for(lock, std::chrono::seconds(120), [&] { return task->reader_done; }));
}

// Calls bash_output until `count` lines have arrived.
std::vector<std::string> read_lines(const std::string& id, std::size_t count) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        Json result = bash_output(id);
        for (const auto& line : common::split(result["output"].get<std::string>(), "\n")) {
            if (result["lines"] != 0) lines.push_back(line);
        }
        if (lines.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

std::string start(const std::string& command) {
    Json result = bash(command, 30, /*run_in_background=*/true);
    EXPECT_EQ(result["success"], true) << common::dumps(result);
    return result["bash_id"].get<std::string>();
}

// The kill grace runs on a fake clock, so a job that ignores SIGTERM costs no real wait.
class Background : public SessionDirTest {
protected:
    void SetUp() override {
        SessionDirTest::SetUp();
        set_tool_clock(&clock_);
    }
    void TearDown() override {
        set_tool_clock(nullptr);
        SessionDirTest::TearDown();
    }
    common::FakeClock clock_;
};

// A line that never ends is cut as it arrives, keeping its start and end.
TEST_F(Background, AnOverlongLineIsCutWhileRead) {
    const std::string id = start("printf s; head -c 3000000 /dev/zero | tr '\\0' b; printf 'e\\nnext\\n'");
    wait_for_reader(id);
    const Json result = bash_output(id);
    EXPECT_EQ(result["output"], "s" + std::string(999, 'b') + " \u2026 [2998002 characters omitted] \u2026 " +
                                    std::string(999, 'b') + "e\nnext");
    EXPECT_EQ(result["lines"], 2);
}

TEST_F(Background, StartRecordAndIdsThatAreNeverReused) {
    Json first = bash("sleep 30", 30, true);
    std::string id = first["bash_id"];
    int n = std::stoi(id.substr(5));
    EXPECT_EQ(common::dumps(first),
              R"({"success": true, "bash_id": ")" + id +
                  R"(", "status": "running", "message": "Command started in background. Use bash_output(bash_id=')" +
                  id + R"(') to check output.", "current_working_directory": ")" + dir_.path().string() + R"("})");
    std::string second = start("sleep 30");
    EXPECT_EQ(second, "bash_" + std::to_string(n + 1));
    EXPECT_EQ(kill_shell(id)["status"], "terminated");
    std::string third = start("true");
    EXPECT_EQ(third, "bash_" + std::to_string(n + 2));
    kill_shell(second);
    kill_shell(third);
}

TEST_F(Background, CompletedCommandHandsOverItsLastLinesOnce) {
    std::string id = start("echo one; echo two >&2; echo three; exit 3");
    wait_for_reader(id);
    Json result = bash_output(id);
    EXPECT_EQ(common::dumps(result),
              R"({"success": true, "bash_id": ")" + id +
                  R"(", "output": "one\ntwo\nthree", "lines": 3, "status": "completed", "return_code": 3})");
    result = bash_output(id);
    EXPECT_EQ(common::dumps(result), R"({"success": true, "bash_id": ")" + id +
                                         R"(", "output": "", "lines": 0, "status": "completed", "return_code": 3})");
    kill_shell(id);
}

// Output nobody reads is bounded to its newest 8 MB, and what is handed over is cut.
TEST_F(Background, UnreadFloodIsBoundedAndCut) {
    std::string id = start("seq 2400000");
    wait_for_reader(id);
    Json result = bash_output(id);
    const std::string output = result["output"];
    EXPECT_LT(output.size(), 1024u * 1024);
    const std::string marker = " earlier lines dropped: over 8 MB waited unread]\n";
    ASSERT_EQ(output.rfind("[\u2026 ", 0), 0u) << output.substr(0, 200);
    const std::size_t dropped = std::stoul(output.substr(std::string("[\u2026 ").size()));
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(output.find(marker), std::string::npos);
    EXPECT_NE(output.find("[Output: " + std::to_string(result["lines"].get<std::size_t>()) + " lines"),
              std::string::npos);
    EXPECT_EQ(dropped + result["lines"].get<std::size_t>(), 2400000u) << "only whole lines were dropped";
    EXPECT_NE(output.find("\n2400000"), std::string::npos) << "the newest lines are kept";
    EXPECT_EQ(bash_output(id)["output"], "") << "the drop is told once";
    kill_shell(id);
}

// Waiting lines cost their bytes, not a string each: a flood of empty lines, read
// three times with the queue full each time, stays far below what one string per
// line would take, and each read hands over the cut of the newest 8 MiB.
TEST_F(Background, AFloodOfEmptyLinesIsHeldInBoundedMemory) {
    const fakes::ChildRun run = fakes::run_measuring_memory([] {
        const std::string id = bash("yes ''", 30, true)["bash_id"];
        const auto task = task_of(id);
        Json reads = Json::array();
        for (int read = 0; read < 3; ++read) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (task->output_queue->bytes() < OutputQueue::kMaxWaitingBytes) {
                if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the queue never filled");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            reads.push_back(bash_output(id));
        }
        kill_shell(id);
        return common::dumps(reads);
    });
    const std::size_t full = OutputQueue::kMaxWaitingBytes;  // one byte a line: its feed
    const std::string cut = truncate_output(std::string(full - 1, '\n'));
    for (const Json& read : Json::parse(run.text)) {
        EXPECT_EQ(read["lines"], full);
        EXPECT_EQ(read["status"], "running");
        std::string output = read["output"];
        // Whether lines were dropped before a read depends on how far the command got.
        const std::string prefix = "[\u2026 ", marker = " earlier lines dropped: over 8 MB waited unread]\n";
        if (output.rfind(prefix, 0) == 0) {
            const std::size_t digits_end = output.find_first_not_of("0123456789", prefix.size());
            ASSERT_EQ(output.compare(digits_end, marker.size(), marker), 0) << output.substr(0, 100);
            output.erase(0, digits_end + marker.size());
        }
        EXPECT_EQ(output, cut);
    }
    EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB";
}

TEST_F(Background, LineEndsAndEmptyLines) {
    std::string id = start("printf 'a\\rb\\r\\nc\\n\\nlast'");
    wait_for_reader(id);
    Json result = bash_output(id);
    EXPECT_EQ(result["output"], "a\nb\nc\n\nlast");
    EXPECT_EQ(result["lines"], 5);
    kill_shell(id);
}

TEST_F(Background, UndecodableLinesAreKeptWithTheReturnCode) {
    for (int code : {0, 3}) {
        std::string id = start("echo one; printf 'b\\377d\\n'; printf '\\342\\202' >&2; echo; echo last; exit " +
                               std::to_string(code));
        wait_for_reader(id);
        Json result = bash_output(id);
        EXPECT_EQ(result["output"], std::string("one\nb\xEF\xBF\xBD"
                                                "d\n\xEF\xBF\xBD\nlast"))
            << code;
        EXPECT_EQ(result["lines"], 4);
        EXPECT_EQ(result["status"], "completed");
        EXPECT_EQ(result["return_code"], code);
        kill_shell(id);
    }
}

TEST_F(Background, RunningCommandIsReadInPortions) {
    testing::write_bytes(dir_.path() / "go", "");
    std::string id = start("echo first; while [ -e go ]; do sleep 0.01; done; echo second");
    EXPECT_EQ(read_lines(id, 1), std::vector<std::string>{"first"});
    Json result = bash_output(id);
    EXPECT_EQ(result["status"], "running");
    EXPECT_TRUE(result["return_code"].is_null());
    fs::remove(dir_.path() / "go");
    EXPECT_EQ(read_lines(id, 1), std::vector<std::string>{"second"});
    kill_shell(id);
}

TEST_F(Background, FilterKeepsMatchingLinesAndABadPatternLosesNothing) {
    std::string id = start("echo apple; echo banana");
    wait_for_reader(id);
    Json bad = bash_output(id, "(unclosed");
    EXPECT_EQ(bad["success"], false);
    EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid regex pattern: ", 0), 0u);
    EXPECT_FALSE(bad.contains("hint"));
    Json filtered = bash_output(id, "an+a");
    EXPECT_EQ(filtered["output"], "banana");
    EXPECT_EQ(filtered["lines"], 1);
    EXPECT_EQ(bash_output(id)["lines"], 0);                    // apple was taken by the filtered call
    EXPECT_EQ(bash_output(id, "(unclosed")["success"], true);  // nothing waiting

    std::string other = start("echo x; echo y");
    wait_for_reader(other);
    EXPECT_EQ(bash_output(other, "")["output"], "x\ny");
    kill_shell(id);
    kill_shell(other);
}

// A line of 256 KiB is cut as it is read; the filter searches its kept start
// and kept end, each alone: never the note that counts what was left out, nor
// the left-out middle, nor the start and end joined.
TEST_F(Background, AFilterSeesTheKeptStartAndEndOfALongLineNeverItsNote) {
    const auto letters = [](std::size_t count) {
        return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' a; ";
    };
    const std::size_t half = 128 * 1024;
    const struct {
        std::string what, line, filter;
        bool kept;
    } cases[] = {
        {"one digit in the middle", letters(half) + "printf 7; " + letters(half - 1), "\\d\\d", false},
        {"the middle is never searched", letters(half) + "printf 7; " + letters(half - 1), "7", false},
        {"the note's words", letters(2 * half), "omitted|characters|\\[", false},
        {"the start and end joined", "printf x; " + letters(2 * half) + "printf y; ", "x.*y", false},
        {"two digits in the kept start", letters(500) + "printf 12; " + letters(2 * half), "\\d\\d", true},
        {"two digits in the kept end", letters(2 * half) + "printf 34; " + letters(500), "\\d\\d", true},
        {"the end anchored alone", letters(2 * half) + "printf 56; ", "^a+56$", true},
    };
    for (const auto& c : cases) {
        const std::string id = start("{ " + c.line + "echo; }");
        wait_for_reader(id);
        const Json result = bash_output(id, c.filter);
        EXPECT_EQ(result["lines"], c.kept ? 1 : 0) << c.what;
        // A kept line comes in its cut form.
        EXPECT_EQ(result["output"].get<std::string>().find(" characters omitted] ") != std::string::npos, c.kept)
            << c.what;
        kill_shell(id);
    }
}

// Lines the engine gives up on are left out and counted, and after a thousand
// the filter stops: the lines it did not search are left out and counted too.
TEST_F(Background, FilterGivesUpCostlyLinesAndStops) {
    const std::string costly = std::string(40, 'a') + "!";
    std::string id = start("echo aaa; for i in 1 2 3; do echo " + costly + "; done; echo b; echo aa");
    wait_for_reader(id);
    Json few = bash_output(id, "(a+)+$");
    EXPECT_EQ(common::dumps(few),
              R"({"success": true, "bash_id": ")" + id +
                  R"(", "output": "aaa\naa", "lines": 2, "status": "completed", "return_code": 0, )"
                  R"("given_up_lines": 3, "given_up_note": "The filter was too costly on 3 lines, which were left )"
                  R"j(out; simplify it (avoid nested repetition such as (a+)+)"})j");

    std::string many = start("for i in $(seq 1500); do echo " + costly + "; done; echo aaa");
    wait_for_reader(many);
    Json stopped = bash_output(many, "(a+)+$");
    EXPECT_EQ(stopped["output"], "");
    EXPECT_EQ(stopped["lines"], 0);
    EXPECT_EQ(stopped["given_up_lines"], 1501);
    EXPECT_EQ(stopped["given_up_note"],
              "The filter was too costly on 1000 lines, which were left out; simplify it (avoid nested repetition such "
              "as (a+)+). The filter stopped at waiting line 1000: the 501 lines after it were not searched and are "
              "left out");
    EXPECT_EQ(bash_output(many)["lines"], 0) << "the lines were taken";
    kill_shell(id);
    kill_shell(many);
}

// A clock that moves on a second each time it is read, so the filter runs out
// of its budget at the same line on every run.
class TickingClock : public common::FakeClock {
public:
    double monotonic() override {
        advance(1);
        return FakeClock::monotonic();
    }
};

// A command printing `count` lines of `length` letters, none a space or a mark.
std::string letter_lines_command(int count, std::size_t length) {
    return "yes " + std::string(length, 'q') + " | head -n " + std::to_string(count);
}

// The waiting line at which the budget ran out (from 1), as the note names it.
long long run_out_line(const Json& result) {
    const std::string note = result.value("given_up_note", "");
    const std::string marker = "ran out of time at waiting line ";
    const std::size_t at = note.find(marker);
    return at == std::string::npos ? 0 : std::stoll(note.substr(at + marker.size()));
}

// Once the time budget is spent, the lines not searched are left out and the
// note says where it ran out and how many lines that left.
TEST_F(Background, FilterRunsOutOfTime) {
    std::string id = start("for i in $(seq 3000); do echo match $i; done");
    wait_for_reader(id);
    TickingClock clock;
    common::SearchBudget budget(20, clock);
    const Json result = bash_output(id, "ma.ch", budget);
    const long long line = run_out_line(result);
    ASSERT_GT(line, 1) << common::dumps(result);
    ASSERT_LT(line, 3000);
    EXPECT_EQ(result["lines"], line - 1);
    EXPECT_TRUE(common::ends_with(result["output"].get<std::string>(), "\nmatch " + std::to_string(line - 1)))
        << "the last line searched is the last one kept";
    EXPECT_EQ(result["given_up_lines"], 3000 - line + 1);
    EXPECT_EQ(result["given_up_note"], "The filter ran out of time at waiting line " + std::to_string(line) + ": the " +
                                           std::to_string(3000 - line + 1) +
                                           " lines from there on were not searched and are left out; simplify it "
                                           "(avoid nested repetition such as (a+)+)");

    // Nested repetition over 8 MiB of waiting lines, each just within the bound on
    // backtracking, answers when the budget (small here) is spent.
    const std::size_t lines = OutputQueue::kMaxWaitingBytes / 17;
    std::string flood = start("yes aaaaaaaaaaaaaaa! | head -n " + std::to_string(lines));
    wait_for_reader(flood);
    common::SearchBudget short_budget(0.3);
    const Json costly = bash_output(flood, "(a+)+$", short_budget);
    const long long at = run_out_line(costly);
    ASSERT_GE(at, 1) << common::dumps(costly).substr(0, 500);
    EXPECT_EQ(costly["lines"], 0);
    EXPECT_EQ(costly["given_up_lines"], static_cast<long long>(lines) - at + 1);
    kill_shell(id);
    kill_shell(flood);
}

// The notes count their lines in words that agree: one line was, two lines were.
TEST_F(Background, FilterNotesForOneLineAndForTwoRead) {
    const std::string costly = std::string(40, 'a') + "!";
    const std::string long_line = std::string(300, 'b');
    struct Case {
        std::string command, filter;
        double budget;
        std::string note;
    };
    const Case cases[] = {
        {"echo " + costly, "(a+)+$", 100,
         "The filter was too costly on 1 line, which was left out; simplify it (avoid nested repetition such as "
         "(a+)+)"},
        {"echo " + costly + "; echo " + costly, "(a+)+$", 100,
         "The filter was too costly on 2 lines, which were left out; simplify it (avoid nested repetition such as "
         "(a+)+)"},
        {"for i in $(seq 1000); do echo " + costly + "; done; echo last", "(a+)+$", 100,
         "The filter was too costly on 1000 lines, which were left out; simplify it (avoid nested repetition such as "
         "(a+)+). The filter stopped at waiting line 1000: the 1 line after it was not searched and is left out"},
        {"echo " + long_line, "b.b", 0,
         "The filter ran out of time at waiting line 1: the 1 line from there on was not searched and is left out; "
         "simplify it (avoid nested repetition such as (a+)+)"},
        {"echo " + long_line + "; echo " + long_line, "b.b", 0,
         "The filter ran out of time at waiting line 1: the 2 lines from there on were not searched and are left "
         "out; simplify it (avoid nested repetition such as (a+)+)"},
    };
    for (const Case& c : cases) {
        const std::string id = start(c.command);
        wait_for_reader(id);
        common::FakeClock clock;
        common::SearchBudget budget(c.budget, clock);
        EXPECT_EQ(bash_output(id, c.filter, budget)["given_up_note"], c.note) << c.command;
        kill_shell(id);
    }
}

// Lines of a few thousand letters, each start position costing nearly the bound
// on backtracking, whether the filter is searched in stretches or in one call
// (a start-dependent assertion, a verb, a callout), or lookarounds reading the
// rest of the line again from every start position: the filter answers when
// the budget (small here) is spent, naming the line it ran out at.
TEST_F(Background, CostlyFiltersOnLongLinesRunOutOfTime) {
    std::string rereading;
    for (int i = 0; i < 400; ++i) rereading += "(?=\\w*0)";
    rereading += "\\d\\d";
    // The same read by a lookahead that is not atomic, and by optional repeats
    // one after another, which no lookaround marks.
    std::string not_atomic, optional_repeats;
    for (int i = 0; i < 400; ++i) not_atomic += "(?*\\w*0)";
    for (int i = 0; i < 400; ++i) optional_repeats += "(?:\\w*1)?";
    not_atomic += "\\d\\d";
    optional_repeats += "\\d\\d";
    // The filter over the command's waiting output, which must answer within
    // ten budgets.
    const auto filtered = [this](const std::string& command, const std::string& filter) {
        const std::string id = start(command);
        wait_for_reader(id);
        common::SearchBudget budget(0.3);
        const auto started = std::chrono::steady_clock::now();
        const Json result = bash_output(id, filter, budget);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
            << filter.substr(0, 40) << ": ten budgets";
        kill_shell(id);
        return result;
    };
    for (const auto& [filter, command] :
         {std::pair<std::string, std::string>{"(?:\\w{1,60}){3}(?:!|;)", letter_lines_command(100, 1990)},
          {"x\\G|(?:\\w{1,60}){3}(?:!|;)", letter_lines_command(100, 1990)},
          {"(?:\\w{1,60}){3}(?:!|;)(*COMMIT)", letter_lines_command(100, 1990)},
          {"(?:\\w{1,60}){3}(?:!|;)(?C1)", letter_lines_command(100, 1990)},
          {rereading, "yes " + std::string(1990, 'q') + "0 | head -n 100"}}) {
        const Json result = filtered(command, filter);
        const std::string shown = filter.substr(0, 40);
        const long long at = run_out_line(result);
        EXPECT_GE(at, 1) << shown << ": " << result.value("given_up_note", "");
        EXPECT_EQ(result["lines"], 0) << shown;
        EXPECT_EQ(result["given_up_lines"], 100 - at + 1) << shown;
    }
    // These may give a line up at the bound on backtracking before the budget
    // is spent: every line is then left out, as too costly or not searched.
    for (const std::string& filter : {not_atomic, optional_repeats}) {
        const Json result = filtered("yes " + std::string(1990, 'q') + "0 | head -n 100", filter);
        const std::string shown = filter.substr(0, 40);
        EXPECT_FALSE(result.value("given_up_note", "").empty()) << shown;
        EXPECT_EQ(result["lines"], 0) << shown;
        EXPECT_EQ(result["given_up_lines"], 100) << shown;
    }
}

// Ctrl+C ends a filter that would take minutes, and the next tool runs.
TEST_F(Background, AnInterruptEndsTheFilterAndTheNextToolRuns) {
    common::install_signal_handlers();
    common::clear_interrupt();
    const std::size_t lines = OutputQueue::kMaxWaitingBytes / 17;
    std::string flood = start("yes aaaaaaaaaaaaaaa! | head -n " + std::to_string(lines));
    wait_for_reader(flood);
    std::thread user([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        common::request_interrupt();
    });
    EXPECT_THROW(bash_output(flood, "(a+)+$"), common::UserInterrupt);
    user.join();
    common::clear_interrupt();

    // The same inside long lines, in stretches and in one call.
    for (const std::string filter : {"(?:\\w{1,60}){3}(?:!|;)", "x\\G|(?:\\w{1,60}){3}(?:!|;)"}) {
        const std::string letters = start(letter_lines_command(100, 1990));
        wait_for_reader(letters);
        std::thread pressed([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            common::request_interrupt();
        });
        EXPECT_THROW(bash_output(letters, filter), common::UserInterrupt) << filter;
        pressed.join();
        common::clear_interrupt();
        kill_shell(letters);
    }

    std::string next = start("echo next");
    wait_for_reader(next);
    EXPECT_EQ(bash_output(next, "ne.t")["output"], "next");
    kill_shell(flood);
    kill_shell(next);
}

TEST_F(Background, UnknownIds) {
    EXPECT_EQ(
        common::dumps(bash_output("bash_0")),
        R"({"success": false, "error": "Background task 'bash_0' not found", "hint": "Use bash(run_in_background=True) to create a background task"})");
    EXPECT_EQ(common::dumps(kill_shell("bash_0")),
              R"({"success": false, "error": "Background task 'bash_0' not found"})");
}

TEST_F(Background, StartInAMissingDirectoryIsReportedAsFailed) {
    Json result = start_background_command("echo hi", (dir_.path() / "gone").string());
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], "Failed to start background command: [Errno 2] No such file or directory: '" +
                                   (dir_.path() / "gone").string() + "'");
    EXPECT_FALSE(result.contains("bash_id"));
}

TEST_F(Background, KillStopsTheWholeProcessGroup) {
    std::string id = start("sleep 60 & echo $!; wait");
    auto lines = read_lines(id, 1);
    ASSERT_EQ(lines.size(), 1u);
    pid_t grandchild = std::stoi(lines[0]);
    EXPECT_EQ(common::dumps(kill_shell(id)),
              R"({"success": true, "shell_id": ")" + id + R"(", "status": "terminated"})");
    EXPECT_TRUE(testing::process_gone(grandchild));
    EXPECT_EQ(bash_output(id)["success"], false);
}

TEST_F(Background, KillOfACompletedTaskOnlyForgetsIt) {
    std::string id = start("exit 0");
    wait_for_reader(id);
    EXPECT_EQ(kill_shell(id)["status"], "terminated");
    EXPECT_FALSE(task_of(id));
}

TEST_F(Background, ChildIgnoringTerminationIsKilled) {
    std::string id = start("trap '' TERM; echo ready; sleep 60");
    ASSERT_EQ(read_lines(id, 1), std::vector<std::string>{"ready"});
    pid_t pid = task_of(id)->pid;
    EXPECT_EQ(kill_shell(id)["status"], "terminated");
    EXPECT_TRUE(testing::process_gone(pid));
    EXPECT_GE(clock_.monotonic(), 5.0);  // the grace was counted on the tools' clock
}

TEST_F(Background, GrandchildIgnoringTerminationIsKilledAfterTheShellExits) {
    // The shell dies on SIGTERM; the grandchild ignores it and keeps the output open.
    std::string id = start("sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait");
    auto lines = read_lines(id, 1);
    ASSERT_EQ(lines.size(), 1u);
    pid_t grandchild = std::stoi(lines[0]);
    EXPECT_EQ(kill_shell(id)["status"], "terminated");
    EXPECT_TRUE(testing::process_gone(grandchild));
}

// A child that left the shell behind (double fork) stays in the job's group: it
// is ended too, whether the shell still runs or has already exited.
TEST_F(Background, KillEndsADoubleForkedChildWhileTheShellRunsAndAfterItExited) {
    struct Case {
        const char* name;
        std::string command;
        bool wait_for_shell_exit;
    };
    const std::vector<Case> cases = {
        {"shell running", "(sleep 3008 >/dev/null 2>&1 &); echo started; sleep 60", false},
        {"shell exited", "(sleep 3009 >/dev/null 2>&1 &); echo started", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = start(c.command);
        ASSERT_EQ(read_lines(id, 1), std::vector<std::string>{"started"});
        if (c.wait_for_shell_exit) wait_for_reader(id);
        const int group = task_of(id)->pid;
        ASSERT_FALSE(common::running_group_members(group).empty());
        EXPECT_EQ(common::dumps(kill_shell(id)),
                  R"({"success": true, "shell_id": ")" + id + R"(", "status": "terminated"})");
        EXPECT_EQ(common::running_group_members(group), std::vector<int>{});
        EXPECT_FALSE(task_of(id));
    }
}

TEST_F(Background, CompletedTaskKeepsItsReturnCodeUntilKilled) {
    std::string id = start("kill -TERM $$");
    wait_for_reader(id);
    EXPECT_EQ(bash_output(id)["return_code"], -SIGTERM);
    EXPECT_EQ(kill_shell(id)["status"], "terminated");
}

TEST_F(Background, CommandsRunWithoutTheKeyVariables) {
    fakes::ScopedEnv own("VANTU_TEST_OWN", "mine");
    std::vector<std::unique_ptr<fakes::ScopedEnv>> keys;
    for (const char* name : {"VANTU_API_KEY", "FERROLT_API_KEY", "ORCHESTRATOR_API_KEY", "SWARM_API_KEY",
                             "TAVILY_API_KEY", "VANTU_POSTHOG_API_KEY"})
        keys.push_back(std::make_unique<fakes::ScopedEnv>(name, "sk-secret-value"));
    std::string id = start("env");
    wait_for_reader(id);
    const std::string output = bash_output(id)["output"];
    EXPECT_EQ(output.find("sk-secret-value"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTU_TEST_OWN=mine"), std::string::npos);
    EXPECT_NE(output.find("PATH="), std::string::npos);
    EXPECT_NE(output.find("HOME="), std::string::npos);
    kill_shell(id);
}

}  // namespace
}  // namespace vantu::tools
