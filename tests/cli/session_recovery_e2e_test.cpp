// The vantu binary after runs that were killed: a conversation cut before its
// listing is found and resumed, a session whose vantu was just killed is never
// refused, and a torn tail is set aside whatever holds its usual name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.hpp"
#include "common/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using sessions::testing::read_bytes;
using sessions::testing::write_bytes;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
const std::string kSession = "3f2a9c1e-0000-4000-8000-00000000000a";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// What the child wrote so far, without waiting for more.
std::string output_so_far(const common::ChildProcess& child) {
    std::string text;
    ::fcntl(child.stdout_fd(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

// Ends every process whose arguments hold `marker` (tools a killed vantu left running).
void end_processes_holding(const std::string& marker) {
    for (const fakes::ProcessEntry& process : fakes::running_processes())
        if (process.pid != ::getpid() && process.cmdline_holds(marker)) ::kill(process.pid, SIGKILL);
}

struct SessionRecovery : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    FakeModelServer server;
    FakeModelServer idle_server;  // for runs not meant to ask the model (the picker's titles)
    fs::path project = home.path() / "proj";

    void SetUp() override { fs::create_directories(project); }

    fs::path project_dir(const fs::path& path) const { return test_support::project_dir(home.path(), path.string()); }

    common::ProcessOptions piped(std::vector<std::string> arguments, const fs::path& cwd) const {
        common::ProcessOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.cwd = cwd.string();
        options.env_set = {{"HOME", home.path().string()}, {"VANTU_LLM_URL", server.origin()}, {"TERM", "dumb"}};
        options.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
        options.merge_stderr = true;
        options.timeout_seconds = 60;
        return options;
    }

    // The messages of the request that ended with `task`, as one text.
    std::string request_ending_with(const std::string& task) const {
        for (const auto& request : server.requests()) {
            const Json messages = request.json()["messages"];
            if (!messages.empty() && messages.back().value("content", Json()) == task) return messages.dump();
        }
        return "";
    }

    // Starts `arguments` in the background and waits until its request reaches the
    // model; false (with what it wrote) when it ended before that.
    bool reaches_the_model(common::ChildProcess& vantu, std::size_t requests_before, std::string& output) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.wait_for_requests(requests_before + 1, 20ms)) return true;
            if (vantu.poll()) {
                output = output_so_far(vantu);
                return server.request_count() > requests_before;
            }
        }
        output = "no request within the limit";
        return false;
    }
};

// A torn tail whose ".torn" name is held by a file vantu may not append to: the
// conversation goes on, the torn bytes under the next free name.
TEST_F(SessionRecovery, ATornTailIsSetAsideWhenItsNameCannotBeWritten) {
    {
        sessions::HistoryManager store;
        store.save_message(project.string(), kSession, llm::ChatMessage::user("tell me about theta"));
        store.save_message(project.string(), kSession, llm::ChatMessage::assistant("theta is fine."));
        store.update_session_title(project.string(), kSession, "Theta");
    }
    const fs::path file = project_dir(project) / (kSession + ".jsonl");
    const std::string tail = "{\"role\": \"user\", \"content\": \"cut sh";
    write_bytes(file, read_bytes(file) + tail);
    const sessions::testing::UnwritableFile torn(file.string() + ".torn", "not vantu's\n");
    if (!torn.usable()) GTEST_SKIP() << "no file here can be made unwritable for this user";

    server.push_sse(fakes::openai::text_reply("Went on."));
    const common::ProcessResult run = common::run_process(piped({"--continue", "--go on"}, project));
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("Went on."), std::string::npos) << run.out;
    EXPECT_EQ(read_bytes(file.string() + ".torn.1"), tail);
    EXPECT_EQ(read_bytes(file.string() + ".torn"), "not vantu's\n");
    const std::string stored = read_bytes(file);
    EXPECT_EQ(count_of(stored, "cut sh"), 0u);
    EXPECT_EQ(count_of(stored, "Went on."), 1u);
}

// New conversations killed as soon as their first line is on disk, before or
// after their listing: each is listed by `vantu ls` and resumed by --continue.
TEST_F(SessionRecovery, AConversationKilledAfterItsFirstLineIsListedAndResumed) {
    constexpr int kRuns = 6;
    std::vector<fs::path> projects;
    // Each killed run waits on a service of its own, whose held reply keeps nothing else waiting.
    std::vector<std::unique_ptr<FakeModelServer>> stalled;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const fs::path cwd = home.path() / ("kiwi" + std::to_string(run));
        fs::create_directories(cwd);
        projects.push_back(cwd);
        const fs::path dir = project_dir(cwd);
        stalled.push_back(std::make_unique<FakeModelServer>());
        stalled.back()->push(fakes::Reply::stall());
        common::ProcessOptions options = piped({"--remember kiwi " + std::to_string(run)}, cwd);
        options.env_set["VANTU_LLM_URL"] = stalled.back()->origin();
        common::ChildProcess vantu(options);
        // The first line lands while the model is asked; the kill follows it at once.
        bool written = false;
        for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
             !written && std::chrono::steady_clock::now() < deadline && !vantu.poll();) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec))
                if (entry.path().extension() == ".jsonl" && fs::file_size(entry.path(), ec) > 0) written = true;
        }
        ::kill(vantu.pid(), SIGKILL);
        vantu.wait();
        ASSERT_TRUE(written) << output_so_far(vantu);
    }

    // `vantu ls` lists every one of them, by its first message.
    {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary(), "ls"};
        options.home = home.path().string();
        options.cwd = home.path().string();
        options.env = {{"VANTU_LLM_URL", idle_server.origin()}};
        options.rows = 50;
        options.cols = 160;
        fakes::PtyHarness picker(options);
        for (int run = 0; run < kRuns; ++run)
            ASSERT_TRUE(picker.wait_for_text("remember kiwi " + std::to_string(run), kLimit)) << picker.screen_text();
        picker.type("q");
        EXPECT_EQ(picker.wait_exit(kLimit), 0) << picker.screen_text();
    }

    // --continue in each project resumes that conversation.
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string task = "what fruit " + std::to_string(run) + "?";
        server.push_sse(fakes::openai::text_reply("Kiwi."));
        const common::ProcessResult resumed = common::run_process(piped({"--continue", "--" + task}, projects[run]));
        EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
        EXPECT_NE(request_ending_with(task).find("remember kiwi " + std::to_string(run)), std::string::npos)
            << resumed.out;
    }
}

// `--continue` started the moment a vantu running a tool was killed is never
// refused, also when the kill lands while that vantu starts the tool.
TEST_F(SessionRecovery, ContinueRightAfterAKilledRunIsNeverRefused) {
    constexpr int kRounds = 50;
    const std::string marker = "41.5";  // the tool's sleep, found and ended after each kill
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.push_sse(fakes::openai::tool_call_reply("call_" + std::to_string(round), "bash",
                                                       Json{{"command", "sleep " + marker}}));
        const std::size_t before = server.request_count();
        const std::string task = "round " + std::to_string(round);
        common::ChildProcess vantu(piped(
            round == 0 ? std::vector<std::string>{"--" + task} : std::vector<std::string>{"--continue", "--" + task},
            project));
        std::string output;
        ASSERT_TRUE(reaches_the_model(vantu, before, output)) << output;
        EXPECT_EQ(output.find("open in another vantu"), std::string::npos) << output;
        // Every other round the kill lands as the tool starts, else once it runs.
        if (round % 2 == 1) {
            const auto deadline = std::chrono::steady_clock::now() + kLimit;
            bool running = false;
            while (!running && std::chrono::steady_clock::now() < deadline && !vantu.poll()) {
                for (const fakes::ProcessEntry& process : fakes::running_processes())
                    running = running || process.cmdline_holds(marker);
            }
        }
        ::kill(vantu.pid(), SIGKILL);
        vantu.wait();
        end_processes_holding(marker);
    }
    server.push_sse(fakes::openai::text_reply("Still here."));
    const common::ProcessResult last = common::run_process(piped({"--continue", "--last round"}, project));
    EXPECT_EQ(last.exit_code, 0) << last.out;
    EXPECT_NE(last.out.find("Still here."), std::string::npos) << last.out;
}

}  // namespace
}  // namespace vantu::cli
