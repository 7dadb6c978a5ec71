// The keys stay with vantu: the real vantu binary, given every key variable
// twice, against the fake model services of both protocols. What the model can
// make vantu read (its own environment, its parent's environment, command line
// and memory) holds no key; the keys still authenticate every request and
// reach the programs that do vantu's own work, and no other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/update_check.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "engine/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::ModelApi;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

// Both values of a key variable given twice; vantu takes the first, as getenv would.
struct DoubledKey {
    std::string name;
    std::string first;
    std::string second;
};

std::vector<DoubledKey> doubled_keys() {
    std::vector<DoubledKey> keys;
    int n = 0;
    for (const std::string& name : engine::key_variable_names()) {
        ++n;
        keys.push_back({name, "sk-first-" + std::to_string(n) + "-q7Zx", "sk-second-" + std::to_string(n) + "-W3vb"});
    }
    return keys;
}

std::string first_of(const std::vector<DoubledKey>& keys, const std::string& name) {
    for (const DoubledKey& key : keys)
        if (key.name == name) return key.first;
    return "";
}

// The key names and values that occur in `text`.
std::vector<std::string> keys_in(const std::string& text, const std::vector<DoubledKey>& keys) {
    std::vector<std::string> found;
    for (const DoubledKey& key : keys)
        for (const std::string& needle : {key.name, key.first, key.second})
            if (text.find(needle) != std::string::npos) found.push_back(needle);
    return found;
}

struct Finished {
    int status = -1;
    std::string output;
};

// Runs `argv` with exactly `environment`, in which a name may occur twice (no
// helper that sets variables allows that), reading /dev/null and writing to
// `output_file`; kills it when `limit` passes.
Finished run_exactly(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const fs::path& cwd, const fs::path& output_file) {
    std::vector<char*> args, env;
    for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    for (const std::string& variable : environment) env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        if (::chdir(cwd.c_str()) == 0) ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(input);
    ::close(output);
    Finished finished;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    finished.output = common::read_file(output_file, common::kStoreFileBytes).value_or("");
    return finished;
}

std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& folder) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.emplace_back(entry.path(), common::read_file(entry.path(), common::kStoreFileBytes).value_or(""));
    return files;
}

// ---- the model reads vantu's environment, in both protocols ----

const std::string kMark = "VANTU_TEST_MARK=environment-was-read";
const std::string kReadEnvironment = "tr '\\0' '\\n' < /proc/$PPID/environ; tr '\\0' ' ' < /proc/$PPID/cmdline";

struct Protocol {
    const char* label;
    ModelApi api;
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.label; }

class KeysStayWithVantu : public ::testing::TestWithParam<Protocol> {};

TEST_P(KeysStayWithVantu, NoReadOfTheEnvironmentShowsAKeyAndEveryRequestCarriesIt) {
    const bool anthropic = GetParam().api == ModelApi::Anthropic;
    fakes::TempDir home("vantu-keys");
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);
    const fs::path hook_record = home.path() / "hook-env.txt";
    common::write_file_atomic(
        home.path() / ".vantu" / "hooks.json",
        common::dumps_file(Json{
            {"hooks",
             {{"PreToolUse",
               Json::array(
                   {Json{{"hooks", Json::array({Json{{"type", "command"},
                                                     {"command", "env > '" + hook_record.string() + "'"}}})}}})}}}}));

    FakeModelServer server(GetParam().api);
    FakeModelServer swarm;  // direct mode's session titles go to an OpenAI-compatible endpoint
    const Json read_arguments = {{"file_path", "/proc/self/environ"}};
    const Json bash_arguments = {{"command", kReadEnvironment}};
    if (anthropic) {
        server.push(fakes::anthropic::Stream()
                        .message_start()
                        .tool_use_block("toolu_read", "read", {common::dumps(read_arguments)})
                        .tool_use_block("toolu_bash", "bash", {common::dumps(bash_arguments)})
                        .message_delta("tool_use", 10)
                        .message_stop()
                        .reply());
    } else {
        server.push(fakes::openai::Stream()
                        .role()
                        .tool_call(0, "call_read", "read", {common::dumps(read_arguments)})
                        .tool_call(1, "call_bash", "bash", {common::dumps(bash_arguments)})
                        .finish("tool_calls")
                        .reply());
    }
    for (int i = 0; i < 3; ++i) {
        server.push_sse(anthropic ? fakes::anthropic::text_reply("All read.") : fakes::openai::text_reply("All read."));
        swarm.push_sse(fakes::openai::text_reply("Reading The Environment"));
    }

    const std::vector<DoubledKey> keys = doubled_keys();
    std::vector<std::string> environment = {"HOME=" + home.path().string(),
                                            "PATH=/usr/local/bin:/usr/bin:/bin",
                                            "TERM=dumb",
                                            "LANG=C.UTF-8",
                                            "DO_NOT_TRACK=1",
                                            kMark};
    // The first values early, the second ones last: a name's two entries lie apart in the block.
    for (const DoubledKey& key : keys) environment.push_back(key.name + "=" + key.first);
    if (anthropic) {
        environment.insert(environment.end(), {"USE_DIRECT_API=1", "ORCHESTRATOR_MODEL=claude-test",
                                               "ANTHROPIC_BASE_URL=" + server.origin(),
                                               "SWARM_BASE_URL=" + swarm.base_url(), "SWARM_MODEL=swarm-test"});
    } else {
        environment.push_back("VANTU_LLM_URL=" + server.origin());
    }
    for (const DoubledKey& key : keys) environment.push_back(key.name + "=" + key.second);

    const Finished run =
        run_exactly({fakes::vantu_binary(), "--read the environment"}, environment, project, home.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_GE(server.request_count(), 2u) << run.output;
    EXPECT_NE(run.output.find("All read."), std::string::npos) << run.output;

    // The tool results are in the second request: the reads happened and found no key.
    const std::string answered = server.request(1).body;
    EXPECT_NE(answered.find("--read the environment"), std::string::npos) << "the command line was read";
    // Without root a non-dumpable process's environment is closed even to itself; root reads it.
    if (::geteuid() == 0) {
        std::size_t marks = 0;
        for (std::size_t at = answered.find(kMark); at != std::string::npos; at = answered.find(kMark, at + 1)) ++marks;
        EXPECT_GE(marks, 2u) << "both reads of the environment happened\n" << answered;
    }
    const std::string expected_header =
        anthropic ? first_of(keys, "ORCHESTRATOR_API_KEY") : "Bearer " + first_of(keys, "VANTU_API_KEY");
    for (const auto& request : server.requests()) {
        EXPECT_EQ(keys_in(request.body, keys), std::vector<std::string>{}) << request.body;
        EXPECT_EQ(request.header(anthropic ? "x-api-key" : "authorization"), expected_header);
    }
    // Session titles in direct mode: the user's key, sent to the worker endpoint.
    for (const auto& request : swarm.requests()) {
        EXPECT_EQ(keys_in(request.body, keys), std::vector<std::string>{}) << request.body;
        EXPECT_EQ(request.header("authorization"), "Bearer " + first_of(keys, "FERROLT_API_KEY"));
    }
    EXPECT_EQ(keys_in(run.output, keys), std::vector<std::string>{}) << run.output;

    // A hook of the user's runs without the keys.
    const std::string hook_environment = common::read_file(hook_record, common::kStoreFileBytes).value_or("");
    EXPECT_NE(hook_environment.find("VANTU_HOOK=1"), std::string::npos) << "the hook ran";
    EXPECT_NE(hook_environment.find(kMark), std::string::npos);
    bool session_stored = false;
    for (const auto& [path, text] : files_under(home.path())) {
        EXPECT_EQ(keys_in(text, keys), std::vector<std::string>{}) << path;
        session_stored = session_stored || path.extension() == ".jsonl";
    }
    EXPECT_TRUE(session_stored);
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeysStayWithVantu,
                         ::testing::Values(Protocol{"ChatCompletions", ModelApi::OpenAI},
                                           Protocol{"AnthropicDirect", ModelApi::Anthropic}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- a command of an unprivileged vantu reads its memory ----

// Every readable region of the parent's memory, searched for `pattern`; the
// pattern is written so that it does not match its own text, which vantu holds.
std::string memory_scan(const std::string& pattern) {
    return "while read range perms rest; do case $perms in r*) start=$((0x${range%-*})); end=$((0x${range#*-}));"
           " dd if=/proc/$PPID/mem bs=4096 skip=$((start / 4096)) count=$(((end - start) / 4096)) 2>/dev/null;;"
           " esac; done < /proc/$PPID/maps | grep -a -o '" +
           pattern + "' | head -n 3; echo scan-ended";
}

TEST(KeysInMemory, AnUnprivilegedVantusCommandFindsNone) {
    const std::optional<std::string> setpriv = common::find_on_path("setpriv");
    if (::geteuid() != 0 || !setpriv) GTEST_SKIP() << "needs root and setpriv to run vantu as another user";
    // The key, and a pattern that matches it but not the pattern's own text.
    const std::string key = "sk-in-memory-5Hq2Lm";
    const std::string pattern = "sk-in-memory-5Hq2L[m]";
    fakes::TempDir home("vantu-keys-mem");
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);
    ::chmod(home.path().c_str(), 0755);
    FakeModelServer server;
    server.push_sse(fakes::openai::tool_call_reply("call_scan", "bash", Json{{"command", memory_scan(pattern)}}));
    for (int i = 0; i < 3; ++i) server.push_sse(fakes::openai::text_reply("Scanned."));
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) ::chown(entry.path().c_str(), 65534, 65534);
    ::chown(home.path().c_str(), 65534, 65534);

    const std::vector<std::string> environment = {"HOME=" + home.path().string(),
                                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                                  "TERM=dumb",
                                                  "LANG=C.UTF-8",
                                                  "DO_NOT_TRACK=1",
                                                  "VANTU_LLM_URL=" + server.origin(),
                                                  "VANTU_API_KEY=" + key};
    const Finished run = run_exactly(
        {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", fakes::vantu_binary(), "--scan the memory"},
        environment, project, home.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_GE(server.request_count(), 2u) << run.output;
    const std::string answered = server.request(1).body;
    EXPECT_NE(answered.find("scan-ended"), std::string::npos) << "the scan ran\n" << answered;
    EXPECT_EQ(answered.find(key), std::string::npos) << answered;
    EXPECT_EQ(server.request(0).header("authorization"), "Bearer " + key);
}

// ---- the programs that do vantu's own work get the keys, others do not ----

struct HandedOn : ::testing::Test {
    fakes::TempDir home{"vantu-keys-handed"};
    fs::path bin = home.path() / "bin";
    fs::path project = home.path() / "proj";
    std::vector<DoubledKey> keys = doubled_keys();

    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(project);
    }
    fs::path record(const std::string& name) const { return home.path() / name; }
    // A stand-in that writes its environment to record(name + ".env") and then runs `then`.
    void stand_in(const std::string& name, const std::string& then) {
        common::write_file_atomic(bin / name,
                                  "#!/bin/sh\nenv > '" + record(name + ".env").string() + "'\n" + then + "\n", 0755);
    }
    std::unique_ptr<fakes::PtyHarness> start(const std::vector<std::string>& arguments) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                       {"VANTU_LLM_URL", "http://127.0.0.1:9"},
                       {"DO_NOT_TRACK", "1"}};
        for (const DoubledKey& key : keys) options.env.emplace_back(key.name, key.first);
        options.rows = 60;
        options.cols = 160;
        return std::make_unique<fakes::PtyHarness>(options);
    }
    // The environment a stand-in recorded, once it has.
    std::string recorded(const std::string& name) const {
        std::string text;
        for (int i = 0; i < 3000 && text.empty(); ++i) {
            text = common::read_file(record(name + ".env"), common::kStoreFileBytes).value_or("");
            if (text.empty()) std::this_thread::sleep_for(10ms);
        }
        return text;
    }
    void expect_every_key(const std::string& environment) const {
        for (const DoubledKey& key : keys)
            EXPECT_NE(environment.find("\n" + key.name + "=" + key.first + "\n"), std::string::npos) << key.name << "\n"
                                                                                                     << environment;
    }
};

TEST_F(HandedOn, WebModesServerGetsTheKeysAndTheTunnelProgramDoesNot) {
    // The server ends once the tunnel program has recorded its environment.
    stand_in("vantu-web", "for i in $(seq 600); do [ -s '" + record("cloudflared.env").string() +
                              "' ] && break; sleep 0.1; done\nexit 3");
    stand_in("cloudflared", "exec /bin/sleep 600");
    auto vantu = start({"--host", std::to_string(fakes::free_loopback_port()), "--tunnel"});
    ASSERT_EQ(vantu->wait_exit(kLimit), 1) << vantu->screen_text();
    const std::string server = "\n" + recorded("vantu-web");
    expect_every_key(server);
    EXPECT_NE(server.find("\nVANTU_WEB_TOKEN="), std::string::npos) << server;
    const std::string tunnel = recorded("cloudflared");
    ASSERT_NE(tunnel.find("PATH="), std::string::npos) << "the tunnel program ran\n" << vantu->screen_text();
    EXPECT_EQ(keys_in(tunnel, keys), std::vector<std::string>{}) << tunnel;
}

TEST_F(HandedOn, TheTerminalApplicationGetsTheKeys) {
    stand_in("vantu-tui", "exit 0");
    auto vantu = start({"--tui"});
    ASSERT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    expect_every_key("\n" + recorded("vantu-tui"));
}

TEST_F(HandedOn, TheRestartAfterAnUpdateGetsTheKeysAndTheInstallerDoesNot) {
    // A plain fork: the child takes the keys from its own environment, as vantu does at start.
    GTEST_FLAG_SET(death_test_style, "fast");
    stand_in("vantu", "if [ \"$1\" = --version ]; then echo 'Vantu v0.7.12 - Zarn'; exit 0; fi\nexit 7");
    stand_in("npm", "exit 0");
    const auto update_and_restart = [&] {
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        for (const DoubledKey& key : keys) ::setenv(key.name.c_str(), key.first.c_str(), 1);
        engine::take_key_variables();
        UpdateServices services = default_update_services();
        services.auto_update_enabled = [] { return true; };
        services.released_version = [](double) { return std::optional<std::string>("0.7.12"); };
        services.arguments = {"--projects"};
        check_for_updates(true, services);
        std::_Exit(1);  // not reached when the restart worked
    };
    EXPECT_EXIT(update_and_restart(), ::testing::ExitedWithCode(7), "");
    // The version probe ran first and wrote its record too: the restart's is the last one.
    expect_every_key("\n" + common::read_file(record("vantu.env"), common::kStoreFileBytes).value_or(""));
    const std::string installer = common::read_file(record("npm.env"), common::kStoreFileBytes).value_or("");
    ASSERT_NE(installer.find("PATH="), std::string::npos) << "the installer ran";
    EXPECT_EQ(keys_in(installer, keys), std::vector<std::string>{}) << installer;
}

}  // namespace
}  // namespace vantu::cli
