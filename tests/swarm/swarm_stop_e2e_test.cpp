// The real vantu in a pseudo-terminal, in both protocols: the model delegates
// three commands that wait and then write a file. Whether Ctrl+C ends the batch
// or the batch times out and the user then ends vantu, none of the commands
// runs on once vantu has ended, and none writes its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::swarm {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::ModelApi;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
constexpr int kTasks = 3;

struct Protocol {
    const char* label;
    ModelApi api;
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.label; }

class SwarmStop : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override { fs::create_directories(project); }

    bool anthropic() const { return GetParam().api == ModelApi::Anthropic; }

    // Task i marks that it started, waits until the test lets it go, then writes
    // late_i.txt: any command still running once vantu has ended shows.
    std::string command(int i) const {
        const fs::path folder = project;
        // It also stops waiting once the test's folder is gone, so a test that
        // fails leaves nothing running for good.
        return "touch '" + (folder / ("started_" + std::to_string(i))).string() + "'; while [ -d '" + folder.string() +
               "' ] && [ ! -e '" + (folder / "go").string() + "' ]; do sleep 0.1; done; echo late > '" +
               (folder / ("late_" + std::to_string(i) + ".txt")).string() + "'";
    }

    // The model's delegation, then its replies to the requests that follow.
    void script_the_model(const std::vector<fakes::Reply>& then) {
        Json tasks = Json::array();
        for (int i = 0; i < kTasks; ++i) {
            tasks.push_back({{"task_id", "t" + std::to_string(i)},
                             {"description", "wait, then write"},
                             {"tool", "bash"},
                             {"args", {{"command", command(i)}}}});
        }
        server.push(tool_call("call_swarm", "delegate_to_swarm", {{"tasks", tasks}}));
        for (const fakes::Reply& reply : then) server.push(reply);
    }

    fakes::Reply tool_call(const std::string& id, const std::string& name, const Json& arguments) const {
        if (!anthropic()) return fakes::Reply::sse(fakes::openai::tool_call_reply(id, name, arguments));
        return fakes::anthropic::Stream()
            .message_start()
            .tool_use_block(id, name, {common::dumps(arguments)})
            .message_delta("tool_use", 10)
            .message_stop()
            .reply();
    }

    fakes::Reply text(const std::string& words) const {
        return fakes::Reply::sse(anthropic() ? fakes::anthropic::text_reply(words) : fakes::openai::text_reply(words));
    }

    std::unique_ptr<fakes::PtyHarness> start(std::vector<std::pair<std::string, std::string>> env = {}) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--run the waiting workers"};
        options.home = home.path().string();
        options.cwd = project.string();
        if (anthropic()) {
            for (auto& variable : fakes::direct_mode_env(server)) env.push_back(variable);
        } else {
            env.emplace_back("VANTU_LLM_URL", server.origin());
        }
        env.emplace_back("VANTU_THEME", "dark");
        options.env = std::move(env);
        options.rows = 50;
        options.cols = 120;
        auto vantu = std::make_unique<fakes::PtyHarness>(options);
        // Direct mode offers a sign-in on a first run.
        if (anthropic()) {
            EXPECT_TRUE(vantu->wait_for_text("Sign in now? (Y/n):", kLimit)) << vantu->screen_text();
            vantu->type("n\r");
        }
        return vantu;
    }

    bool all_started() const {
        for (int i = 0; i < kTasks; ++i)
            if (!fs::exists(project / ("started_" + std::to_string(i)))) return false;
        return true;
    }

    // The processes of the tasks' commands still running (each names the project).
    std::vector<pid_t> commands_running() const {
        std::vector<pid_t> found;
        for (const fakes::ProcessEntry& process : fakes::running_processes()) {
            if (process.state != 'Z' && process.cmdline_holds(project.string() + "/go")) found.push_back(process.pid);
        }
        return found;
    }

    // vantu has ended: no command of the batch runs, and let go now, none writes.
    void expect_nothing_left() {
        EXPECT_EQ(commands_running(), std::vector<pid_t>{});
        std::ofstream(project / "go").close();
        EXPECT_EQ(commands_running(), std::vector<pid_t>{});
        for (int i = 0; i < kTasks; ++i)
            EXPECT_FALSE(fs::exists(project / ("late_" + std::to_string(i) + ".txt"))) << i;
    }

    // The input field waits, empty, on the last line: typing now reaches it.
    static bool wait_for_prompt(fakes::PtyHarness& vantu) {
        return vantu.wait_for_screen(
            [](const std::string& screen) {
                const std::size_t start = screen.rfind('\n');
                return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You \u203a";
            },
            kLimit);
    }

    fakes::TempDir home{"vantu-swarm-stop"};
    fs::path project = home.path() / "proj";
    FakeModelServer server{GetParam().api};
};

// The conversation goes on after it: the next message's tool runs.
TEST_P(SwarmStop, CtrlCEndsTheBatchsCommandsAndNoneWritesLater) {
    script_the_model(
        {tool_call("call_bash", "bash", {{"command", "touch after.txt"}}), text("Done after the interrupt.")});
    auto vantu = start();
    ASSERT_TRUE(vantu->wait_for_screen([&](const std::string&) { return all_started(); }, kLimit))
        << vantu->screen_text();
    vantu->key(fakes::Key::CtrlC);
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    EXPECT_NE(vantu->screen_text().find("(interrupted)"), std::string::npos) << vantu->screen_text();
    // The prompt is back: the batch's commands have ended already.
    EXPECT_EQ(commands_running(), std::vector<pid_t>{});
    vantu->type("go on\r");
    ASSERT_TRUE(vantu->wait_for_text("Done after the interrupt.", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(fs::exists(project / "after.txt"));
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    expect_nothing_left();
}

TEST_P(SwarmStop, EndingVantuAfterATimeOutEndsTheCommandsStillRunning) {
    script_the_model({text("The batch is over.")});
    auto vantu = start({{"VANTU_SWARM_TIMEOUT", "1"}});
    ASSERT_TRUE(vantu->wait_for_text("The batch is over.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(vantu->wait_for_text("3 tasks still pending", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    // Past the time-out the workers' commands go on.
    ASSERT_TRUE(all_started());
    EXPECT_EQ(commands_running().size(), static_cast<std::size_t>(kTasks));
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Protocols, SwarmStop,
                         ::testing::Values(Protocol{"ChatCompletions", ModelApi::OpenAI},
                                           Protocol{"AnthropicDirect", ModelApi::Anthropic}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vantu::swarm
