/*
 * Runs whole batches through delegate_to_swarm against a fake chat service and real tools in a
 * temporary folder, then checks the returned record, the telemetry queue and the text that went
 * through the output gate. BatchTest holds a swarm that runs on real time without a terminal;
 * TimeoutTest builds on it with a one-worker swarm on a fake clock, whose pause hook decides what
 * happens between two drawings. The chat service outlives each test, so TearDown resets its
 * responder and gate, and request counts are compared with a value read beforehand. The last tests
 * cover swarm construction and the choice of key.
 */
#include "swarm/swarm.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/temp_folders.hpp"
#include "llm/chat_completions_client.hpp"
#include "swarm/swarm_test_support.hpp"
#include "swarm/swarm_tool.hpp"
#include "telemetry/telemetry.hpp"
#include "tools/state.hpp"
#include "ui/terminal.hpp"

namespace vantu::swarm {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::call;
using testing::swarm_service;

// Everything written through the gate, kept for the test.
struct Recorder {
    // Taken both when the gate delivers text and when text() copies it out, so a reader never sees
    // half an append.
    std::mutex mutex;
    std::string bytes;
    // The sink captures this, so a Recorder must stay where it was built; the mutex member already
    // rules out copying and moving. Being declared last, the gate is built after the buffer it
    // writes to and destroyed before it.
    ui::OutputGate gate{[this](std::string_view text) {
        std::lock_guard lock(mutex);
        bytes.append(text);
    }};
    std::string text() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    return common::count_occurrences(text, needle);
}

// Moves the cursor to the start of the line above and clears that line. One copy removes one line,
// so a box of n lines is gone after n copies in a row.
const std::string kErase = "\x1b[F\x1b[K";

class BatchTest : public ::testing::Test {
protected:
    // Lays out the files the tool tasks read and search. The session's working folder is moved
    // there, which is what lets a task name a file as plain "f0.txt".
    void SetUp() override {
        fs::create_directories(dir.path() / "src");
        for (int i = 0; i < 5; ++i)
            std::ofstream(dir.path() / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
        std::ofstream(dir.path() / "src" / "lib.cpp") << "int answer() { return 42; }\n";
        tools::set_session_cwd(dir.path());
        // Events left by an earlier test would break the exact counts, such as the single
        // swarm_used event expected per batch.
        telemetry::clear_queue_for_test();
    }
    // A responder may capture a test body's locals by reference, and those are gone by now, so it
    // must not stay installed for the next test. The gate is opened again for tests that expect
    // replies at once.
    void TearDown() override {
        swarm_service().set_responder(nullptr);
        swarm_service().open_gate();
    }
    // Gives the properties of the events with this name, in queue order. Tests ask for one name
    // after another, so reading has to leave the queue as it is.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> found;
        for (const Json& event : telemetry::queued_events_for_test()) {
            if (event["event"] == name) found.push_back(event["properties"]);
        }
        return found;
    }

    // First: the settings the swarms below read point at the fake service.
    fakes::FakeChatService& service = swarm_service();
    fakes::TempHome home;
    fakes::TempDir dir;
    // The swarm below is given the addresses of this gate and of the theme. Members are destroyed
    // in reverse order, so both must stay declared before it to outlive it.
    Recorder recorder;
    const ui::Palette theme = ui::make_palette("dark");
    // A swarm as the tool makes it (the settings' client, twenty workers), its
    // boxes recorded and drawn as on no terminal.
    Swarm swarm{"swarm", kDefaultNumWorkers,
                SwarmServices{.clock = nullptr,
                              .pause = {},
                              .gate = &recorder.gate,
                              .is_terminal = [] { return false; },
                              .columns = {},
                              .theme = &theme}};
};

// Twenty-five tasks cycle through five kinds by i % 5, five of each. Only the "skill" kind fails,
// which gives 20 completed and 5 failed, while the batch as a whole still reports success.
TEST_F(BatchTest, MixedBatchKeepsOrderCountsAndReports) {
    swarm_service().set_responder([](const Json& request) {
        // The second message of a request carries the task's prompt. Echoing it ties each answer
        // to its task: t3 asks "qt3" and must get "answer to qt3" back, whichever worker sent it.
        const std::string prompt = request["messages"][1]["content"];
        return answer("answer to " + prompt);
    });
    Json tasks = Json::array();
    for (int i = 0; i < 25; ++i) {
        const std::string id = "t" + std::to_string(i);
        switch (i % 5) {
            // i % 5 is 0 in this branch, so the five read tasks share f0.txt.
            case 0:
                tasks.push_back({{"task_id", id},
                                 {"description", "read"},
                                 {"tool", "read"},
                                 {"args", {{"file_path", "f" + std::to_string(i % 5) + ".txt"}}}});
                break;
            case 1:
                tasks.push_back({{"task_id", id},
                                 {"description", "grep"},
                                 {"tool", "grep"},
                                 {"args", {{"pattern", "answer"}, {"directory", dir.path().string()}}}});
                break;
            case 2:
                tasks.push_back({{"task_id", id},
                                 {"description", "bash"},
                                 {"tool", "bash"},
                                 {"args", {{"command", "echo " + id}}}});
                break;
            case 3:
                tasks.push_back({{"task_id", id}, {"description", "ask"}, {"prompt", "q" + id}});
                break;
            // A tool name the swarm doesn't know fails its own task with a record and leaves the
            // others running.
            default:
                tasks.push_back({{"task_id", id}, {"description", "bad"}, {"tool", "skill"}, {"args", Json::object()}});
                break;
        }
    }
    const Json record = delegate_to_swarm(tasks, swarm);
    EXPECT_EQ(record["success"], true);
    EXPECT_EQ(record["swarm_type"], "swarm");
    EXPECT_EQ(record["total"], 25);
    EXPECT_EQ(record["completed"], 20);
    EXPECT_EQ(record["failed"], 5);
    // The results must come in the order of the batch, not in the order of finishing and not
    // sorted: sorted text would put "t10" before "t2".
    std::vector<std::string> keys;
    for (const auto& [key, value] : record["results"].items()) keys.push_back(key);
    std::vector<std::string> expected_keys;
    for (const Json& task : tasks) expected_keys.push_back(task["task_id"]);
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(record["results"]["t3"]["result"], "answer to qt3");
    EXPECT_EQ(record["results"]["t2"]["result"]["stdout"], "t2\n");
    EXPECT_EQ(record["results"]["t4"]["error"], "Unknown tool: skill");
    for (const auto& [key, result] : record["results"].items()) EXPECT_LT(result["worker_id"].get<int>(), 20);

    const auto uses = events("swarm_used");
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0]["num_tasks"], 25);
    EXPECT_EQ(uses[0]["num_workers"], 20);
    EXPECT_EQ(uses[0]["success_count"], 20);
    EXPECT_EQ(uses[0]["failure_count"], 5);
    // The factor is 20 although there are 25 tasks, as no more than twenty can run side by side.
    EXPECT_EQ(uses[0]["parallelization_factor"], 20);
    // Each kind is listed once, in the order it first appears in the batch. A task without a tool
    // counts as "prompt".
    EXPECT_EQ(uses[0]["task_types"], (Json::array({"read", "grep", "bash", "prompt", "skill"})));
    const auto per_task = events("swarm_task");
    ASSERT_EQ(per_task.size(), 25u);
    // The per-task events follow the batch order too, so index 2 is t2, the first bash task.
    EXPECT_EQ(per_task[2]["task_id"], "t2");
    EXPECT_EQ(per_task[2]["task_type"], "bash");
    EXPECT_GT(per_task[2]["duration_ms"].get<double>(), 0.0);
    EXPECT_EQ(per_task[3]["task_type"], "prompt");
    EXPECT_EQ(per_task[4]["success"], false);

    // No terminal: no progress box, only the results box.
    const std::string out = recorder.text();
    EXPECT_EQ(count_of(out, kErase), 0u);
    // rfind with a start of 2 can only match at offset 2 or earlier, so this pins the box's title
    // to the very beginning of the output, right after the two-space indent.
    EXPECT_EQ(out.rfind(theme.MUTED.sgr() + "┌─\x1b[0m " + theme.ACCENT.sgr() + "swarm", 2), 2u) << out;
    EXPECT_NE(ui::strip_ansi(out).find("5 failed"), std::string::npos);
    // Six lines of frame, blank rows and summary, 25 task rows, and the empty piece that splitting
    // leaves after the last newline.
    EXPECT_EQ(common::split_lines_lf(out).size(), 6u + 25u + 1u);
}

TEST_F(BatchTest, TwentyWorkersRunAtOnce) {
    // Requests are held until twenty have been in flight together.
    swarm_service().set_responder([](const Json&) {
        // The last few of the fifty tasks can't fill twenty places any more, yet they expect
        // "together" as well. The wait must therefore be met by twenty having been reached once,
        // not by the number in flight at this moment.
        const bool together = swarm_service().wait_for_in_flight(20);
        return answer(together ? "together" : "alone");
    });
    Json tasks = Json::array();
    for (int i = 0; i < 50; ++i) tasks.push_back({{"task_id", i}, {"description", "p"}, {"prompt", "go"}});
    const Json record = delegate_to_swarm(tasks, swarm);
    EXPECT_EQ(record["completed"], 50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(record["results"][std::to_string(i)]["result"], "together") << i;
    EXPECT_EQ(record["results"]["0"]["task_id"], "0");  // a number is taken as text
    // Fewer would mean that workers waited for one another, more that requests went out beyond the
    // twenty workers.
    EXPECT_EQ(swarm_service().most_in_flight(), 20u);
    std::set<int> workers;
    for (const auto& [key, result] : record["results"].items()) workers.insert(result["worker_id"].get<int>());
    // No reply leaves before twenty requests are in flight, so no worker can take a second task
    // until each has its first. That makes it certain, not just likely, that twenty different ids
    // turn up.
    EXPECT_EQ(workers.size(), 20u);
    EXPECT_EQ(*workers.rbegin(), 19);
}

// A batch without tasks is a success with zero counts, not an error. It still logs one swarm_used
// event and prints a results box, but has no per-task events.
TEST_F(BatchTest, EmptyBatch) {
    const Json record = delegate_to_swarm(Json::array(), swarm);
    EXPECT_EQ(record, (Json{{"success", true},
                            {"swarm_type", "swarm"},
                            {"results", Json::object()},
                            {"completed", 0},
                            {"failed", 0},
                            {"total", 0}}));
    const auto uses = events("swarm_used");
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0]["num_tasks"], 0);
    EXPECT_EQ(uses[0]["task_types"], Json::array());
    EXPECT_TRUE(events("swarm_task").empty());
    EXPECT_EQ(common::split_lines_lf(ui::strip_ansi(recorder.text())).size(), 7u);  // six lines and the end
}

// One bad task refuses the whole batch, even when the tasks before it are fine, and the message
// counts tasks from 1. Ids are compared as text, so the number 1 and the text "1" clash.
TEST_F(BatchTest, ValidationRunsNothing) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array({{{"task_id", "a"}, {"prompt", "x"}}, nullptr}), "Task 2 is not an object: null"},
        {Json::array({{{"prompt", "x"}}}), "Task 1 has no task_id"},
        {Json::array({{{"task_id", ""}, {"prompt", "x"}}}),
         "Task 1 has a task_id that is neither non-empty text nor a number: \"\""},
        {Json::array({{{"task_id", true}, {"prompt", "x"}}}),
         "Task 1 has a task_id that is neither non-empty text nor a number: true"},
        {Json::array({{{"task_id", "a"}, {"prompt", "x"}},
                      {{"task_id", "b"}, {"prompt", "x"}},
                      {{"task_id", "a"}, {"prompt", "y"}}}),
         "Task 3 repeats the task_id 'a'"},
        {Json::array({{{"task_id", 1}, {"prompt", "x"}}, {{"task_id", "1"}, {"prompt", "x"}}}),
         "Task 2 repeats the task_id '1'"},
    };
    // The service counts requests across tests, so only the difference from here shows that no
    // prompt was sent.
    const std::size_t before = swarm_service().request_count();
    for (const auto& [tasks, error] : cases) {
        EXPECT_EQ(
            delegate_to_swarm(tasks),
            (Json{{"success", false}, {"error", error}, {"hint", "Give every task an object with a unique task_id"}}));
    }
    EXPECT_EQ(swarm_service().request_count(), before);
    EXPECT_TRUE(events("swarm_used").empty());
    EXPECT_EQ(recorder.text(), "");
}

// Ctrl+C while the workers' commands run (three direct ones and one a prompt
// task's model called, with a write after it): every command has ended with its
// group when the turn goes back, none writes its file afterwards, and the
// prompt task's next tool call never starts.
TEST_F(BatchTest, CtrlCEndsTheWorkersCommandsBeforeTheTurnEnds) {
    common::install_signal_handlers();  // this thread is the conversation's, the workers' are not
    // A sleep no other process runs, so its processes can be told among all.
    const std::string sleep = "sleep 30." + std::to_string(::getpid());
    // The first file proves that the command began, the second that it outlived its sleep. With
    // ";" between them the second touch runs even if only the sleep is killed, so its absence
    // shows that the shell was ended as well.
    auto command_for = [&](const std::string& name) {
        const fs::path folder = dir.path();
        return "touch '" + (folder / ("started_" + name)).string() + "'; " + sleep + "; touch '" +
               (folder / ("late_" + name)).string() + "'";
    };
    const fs::path written = dir.path() / "written_by_the_next_call";
    // One reply asks for two tool calls. The write comes after the bash call, so its file may
    // exist only if the task carried on past the interrupted command.
    swarm_service().set_responder([&](const Json&) {
        return answer(nullptr,
                      Json::array({call("c1", "bash", common::dumps(Json{{"command", command_for("p")}})),
                                   call("c2", "write",
                                        common::dumps(Json{{"file_path", written.string()}, {"content", "late"}}))}));
    });
    Json tasks = Json::array({{{"task_id", "p"}, {"description", "ask"}, {"prompt", "sleep, then write"}}});
    for (const std::string name : {"0", "1", "2"}) {
        tasks.push_back({{"task_id", name},
                         {"description", "sleep"},
                         {"tool", "bash"},
                         {"args", {{"command", command_for(name)}}}});
    }
    auto all_started = [&] {
        for (const std::string name : {"p", "0", "1", "2"})
            if (!fs::exists(dir.path() / ("started_" + name))) return false;
        return true;
    };
    // If a command never starts, the interrupt comes after 30 seconds anyway; the test then fails
    // at the all_started check instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Swarm stopped{"swarm", kDefaultNumWorkers,
                  SwarmServices{.clock = nullptr,
                                .pause =
                                    [&](double seconds) {
                                        // The interrupt waits for the four started files, because
                                        // a command that has not begun would leave nothing to stop
                                        // and the later checks would prove nothing.
                                        if (all_started() || std::chrono::steady_clock::now() > deadline)
                                            common::request_interrupt();
                                        // A real sleep, since the commands are real processes and
                                        // need real time to get going.
                                        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                                    },
                                .gate = &recorder.gate,
                                .is_terminal = [] { return false; },
                                .columns = {},
                                .theme = &theme}};
    // The 60-second limit lies well past the 30-second deadline, so the batch ends by the
    // interrupt and not by timing out.
    EXPECT_THROW(delegate_to_swarm(tasks, stopped, 60.0), common::UserInterrupt);
    // The request is process-wide state; left set, it would interrupt whatever runs next.
    common::clear_interrupt();
    ASSERT_TRUE(all_started());
    // substr(6) drops "sleep " and keeps the argument with this process's id in it. A zombie,
    // state Z, has already ended and only waits to be reaped, so it doesn't count as running.
    for (const fakes::ProcessEntry& process : fakes::running_processes())
        EXPECT_FALSE(process.cmdline_holds(sleep.substr(6)) && process.state != 'Z') << process.pid;
    for (const std::string name : {"p", "0", "1", "2"}) EXPECT_FALSE(fs::exists(dir.path() / ("late_" + name)));
    EXPECT_FALSE(fs::exists(written));
}

// A one-worker swarm on a fake clock: one task held by the model, three queued.
class TimeoutTest : public BatchTest {
protected:
    // The gate is closed before the batch starts, so the first prompt blocks inside the service.
    // "held" stands first in the list: the single worker takes it and the three bash tasks stay
    // queued behind it.
    void SetUp() override {
        BatchTest::SetUp();
        swarm_service().close_gate();
        swarm_service().set_responder([](const Json&) {
            swarm_service().hold_until_opened();
            return answer("late");
        });
        tasks = Json::array({{{"task_id", "held"}, {"description", "slow question"}, {"prompt", "wait"}}});
        for (int i = 0; i < 3; ++i) {
            // Each queued task would leave a file behind, so a missing file shows that it never
            // ran.
            const std::string marker = (dir.path() / ("ran" + std::to_string(i))).string();
            tasks.push_back(
                {{"task_id", "q" + std::to_string(i)}, {"tool", "bash"}, {"args", {{"command", "touch " + marker}}}});
        }
    }
    // A timed-out batch leaves its busy worker running, detached: let its held
    // request go and wait until the thread has let go of the worker, so the test
    // never ends (and the process never exits) under it.
    void TearDown() override {
        // The order matters: with the gate still closed the worker could not finish and the wait
        // would use up its whole deadline. The base class clears the responder only once the
        // worker is done with it.
        swarm_service().open_gate();
        wait_for_idle_workers();
        BatchTest::TearDown();
    }
    // Polls until no thread holds a worker of the one-worker swarm.
    void wait_for_idle_workers() {
        // Measured on the real clock, because the fake one moves only when a test moves it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const auto& worker : one_worker.workers) {
            // The swarm's own pointer accounts for one reference. Anything above that is a thread
            // still holding the worker.
            while (worker.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(worker.use_count(), 1) << "a worker thread still runs";
        }
    }
    // Stands still until a test calls sleep on it, so limits such as 60 seconds pass without real
    // waiting.
    common::FakeClock clock;
    // What each wait between two drawings does; each test sets it.
    std::function<void(double seconds)> pause;
    // The lambda looks up the pause member at each call, so a test can set it after the swarm is
    // built and even swap it between two batches. Claiming a terminal is what brings the progress
    // box into the output.
    Swarm one_worker{1, std::make_shared<const llm::ChatCompletionsClient>(swarm_service().base_url(), "k"),
                     SwarmServices{.clock = &clock,
                                   .pause = [this](double seconds) { pause(seconds); },
                                   .gate = &recorder.gate,
                                   .is_terminal = [] { return true; },
                                   .columns = [] { return 120; },
                                   .theme = &theme}};
    Json tasks;
};

TEST_F(TimeoutTest, CutOffTasksGetRecordsAndQueuedOnesNeverRun) {
    const std::size_t before = swarm_service().request_count();
    pause = [&](double seconds) {
        // Fake time may pass only once the worker's request has reached the service. Otherwise the
        // limit could strike while "held" was still queued, and its record would not name worker
        // 0.
        swarm_service().wait_for_requests(before + 1);
        clock.sleep(seconds);
    };
    const Json record = delegate_to_swarm(tasks, one_worker, 1.0);
    EXPECT_EQ(record["completed"], 0);
    EXPECT_EQ(record["failed"], 4);
    EXPECT_EQ(record["total"], 4);
    // The held task was with a worker when time ran out and keeps that worker's id, 0. A queued
    // task never reached one and gets -1.
    EXPECT_EQ(record["results"]["held"], (Json{{"task_id", "held"},
                                               {"worker_id", 0},
                                               {"worker_type", "swarm"},
                                               {"success", false},
                                               {"error", "Timed out after 1 s"}}));
    EXPECT_EQ(record["results"]["q2"]["worker_id"], -1);

    const std::string out = recorder.text();
    const std::string visible = ui::strip_ansi(out);
    const std::size_t timeout_box = visible.find("┌─ swarm ── timeout");
    ASSERT_NE(timeout_box, std::string::npos) << visible;
    // Inside the borders are 48 columns: "  4 tasks still pending" takes 23 and leaves 25 spaces.
    EXPECT_NE(visible.find("│  4 tasks still pending" + std::string(25, ' ') + "│"), std::string::npos);
    EXPECT_NE(visible.find("┌─ swarm ── 4 timed out"), std::string::npos);
    EXPECT_EQ(count_of(visible, "⏱"), 4u);
    // The last progress box had the held task's row and the three waiting ones
    // (two rows and "+1 more"): ten lines, all erased before the time-out box.
    EXPECT_NE(visible.find("● prompt   slow question"), std::string::npos) << visible;
    // timeout_box points at the corner, two spaces into its line, so the erasures end two bytes
    // before it. At six bytes each, the ten of them fill the sixty bytes ahead of that.
    EXPECT_EQ(visible.substr(timeout_box - 10 * kErase.size() - 2, 10 * kErase.size()), [] {
        std::string erase;
        for (int i = 0; i < 10; ++i) erase += kErase;
        return erase;
    }());
    // The first "0/4 tasks" in the output sits directly behind ⠙, so the first drawing already
    // uses the spinner's frame 1.
    EXPECT_EQ(visible.find("0/4 tasks"), visible.find("⠙ 0/4 tasks") + std::string("⠙ ").size());

    // The held reply comes after its batch ended: dropped, and never in the next batch.
    swarm_service().open_gate();
    // Each wait now lasts until no thread holds the worker (the late one included),
    // so the next batch ends on its own result while the fake clock stands still.
    pause = [&](double) { wait_for_idle_workers(); };
    const Json next = delegate_to_swarm(
        Json::array({{{"task_id", "n"}, {"tool", "bash"}, {"args", {{"command", "echo next"}}}}}), one_worker);
    EXPECT_EQ(next["total"], 1);
    EXPECT_EQ(next["results"].size(), 1u);
    EXPECT_TRUE(next["results"].contains("n"));
    // Checked after the worker was freed and had run another batch: the tasks left over from the
    // timed-out one were dropped, not postponed.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir.path() / ("ran" + std::to_string(i))));
}

TEST_F(TimeoutTest, ALinePrintedMeanwhileLandsAboveTheBox) {
    const std::size_t before = swarm_service().request_count();
    int pauses = 0;
    pause = [&](double seconds) {
        swarm_service().wait_for_requests(before + 1);
        // The second wait is chosen because the first drawing may come before the worker has taken
        // its task; four waiting tasks make a box of nine lines. By the second drawing the request
        // has arrived and the box has ten, the number checked below.
        if (++pauses == 2) recorder.gate.write("a warning meanwhile\n");
        clock.sleep(seconds);
    };
    // The limit has to leave room for at least two waits, or the note would never be written.
    delegate_to_swarm(tasks, one_worker, 0.5);
    const std::string out = ui::strip_ansi(recorder.text());
    const std::size_t note = out.find("a warning meanwhile\n");
    ASSERT_NE(note, std::string::npos);
    // The box on screen (ten lines) is erased first, the line printed, the box drawn again below it.
    std::string erase;
    for (int i = 0; i < 10; ++i) erase += kErase;
    EXPECT_EQ(out.substr(note - erase.size(), erase.size()), erase);
    const std::string top = "  ┌─ swarm ─";
    EXPECT_EQ(out.substr(note + std::string("a warning meanwhile\n").size(), top.size()), top);
    swarm_service().open_gate();
}

TEST_F(TimeoutTest, CtrlCErasesTheBoxAndEndsTheTurn) {
    const std::size_t before = swarm_service().request_count();
    pause = [&](double seconds) {
        swarm_service().wait_for_requests(before + 1);
        clock.sleep(seconds);
        // Asked for from inside the wait, when a box is already on the screen and has to be
        // cleaned up.
        common::request_interrupt();
    };
    EXPECT_THROW(delegate_to_swarm(tasks, one_worker, 60.0), common::UserInterrupt);
    common::clear_interrupt();
    const std::string out = recorder.text();
    const std::size_t boxes = count_of(out, "┌─");
    EXPECT_GE(boxes, 1u);
    // The last drawing is erased line by line and nothing follows it.
    const std::size_t last_box = ui::strip_ansi(out).rfind("  ┌─ swarm ─");
    // Splitting also yields the piece after the last newline, which holds only the erasing codes,
    // hence the minus one.
    const std::size_t lines = common::split_lines_lf(ui::strip_ansi(out).substr(last_box)).size() - 1;
    std::string erase;
    for (std::size_t i = 0; i < lines; ++i) erase += kErase;
    // The output must end with exactly these codes, so neither a time-out box nor a results box
    // may follow an interrupt.
    EXPECT_TRUE(common::ends_with(out, erase)) << lines;
    swarm_service().open_gate();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir.path() / ("ran" + std::to_string(i))));
}

TEST(SwarmConstruction, TypeAndWorkers) {
    // Called for its side effect: the settings must point at the fake service before a Swarm reads
    // them.
    swarm_service();
    try {
        Swarm wrong("Swarm");
        FAIL() << "only \"swarm\" is a swarm type";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown swarm type: Swarm");
    }
    Swarm twenty("swarm");  // self-hosted: no key needed
    ASSERT_EQ(twenty.workers.size(), 20u);
    EXPECT_EQ(twenty.workers[19]->worker_id, 19);
    // Workers share one client; the first and the last hold the same pointer.
    EXPECT_EQ(twenty.workers[0]->client, twenty.workers[19]->client);
    EXPECT_EQ(Swarm("swarm", 0).workers.size(), 0u);
    // The same shared swarm comes back whatever count is asked for, so asking for 5 still gives
    // twenty workers.
    EXPECT_EQ(&get_swarm_swarm(5), &get_swarm_swarm());
    EXPECT_EQ(get_swarm_swarm(5).num_workers, 20);
}

TEST(SwarmConstruction, KeyByServiceMode) {
    // Computes settings from the given map alone, so variables set on the machine can't change the
    // outcome. A name not in the map reads as unset.
    auto settings_for = [](std::map<std::string, std::string> variables) {
        return engine::compute_settings([variables](const std::string& name) -> std::optional<std::string> {
            auto it = variables.find(name);
            if (it == variables.end()) return std::nullopt;
            return it->second;
        });
    };
    // With the direct API the swarm's own variable decides: it wins over the orchestrator's key
    // and over a key passed in.
    const engine::Settings direct =
        settings_for({{"USE_DIRECT_API", "true"}, {"ORCHESTRATOR_API_KEY", "sk-ant"}, {"SWARM_API_KEY", "sk-swarm"}});
    EXPECT_EQ(swarm_api_key(direct, std::nullopt), "sk-swarm");
    EXPECT_EQ(swarm_api_key(direct, std::string("maker-key")), "sk-swarm");

    // A self-hosted service works without a login: a key passed in is used, and a fixed text takes
    // its place when there is none.
    const engine::Settings self_hosted = settings_for({{"VANTU_LLM_URL", "http://127.0.0.1:9"}});
    EXPECT_EQ(swarm_api_key(self_hosted, std::nullopt), "ual-mqtxnr");
    EXPECT_EQ(swarm_api_key(self_hosted, std::string("")), "ual-mqtxnr");
    EXPECT_EQ(swarm_api_key(self_hosted, std::string("local")), "local");

    // No variables at all means the proxy mode, where only the user's key will do and going
    // without one is an error.
    const engine::Settings proxy = settings_for({});
    EXPECT_EQ(swarm_api_key(proxy, std::string("user-key")), "user-key");
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        try {
            swarm_api_key(proxy, none);
            FAIL() << "no key outside self-hosted mode";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not authenticated. Run 'vantu login' first.");
        }
    }
}

}  // namespace
}  // namespace vantu::swarm
