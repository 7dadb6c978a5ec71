// The vantu binary started with standard streams closed, as some launchers and
// service managers start programs: a closed input is the end of input and closed
// output goes nowhere, so a one-shot task asks the model once and ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using namespace std::chrono_literals;

// Which of the standard streams the run starts without; standard error goes to a
// file in every case, so a failure can say what vantu printed.
struct Closed {
    const char* name;
    bool output;  // standard output closed too, besides standard input
};

// A child run by posix_spawn: the descriptors are closed in the child alone.
class ClosedStreamsRun {
public:
    ClosedStreamsRun(const std::vector<std::string>& arguments, const fs::path& home, const fs::path& cwd,
                     const std::string& model_url, const Closed& closed) {
        std::vector<std::string> argv{fakes::vantu_binary()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const char* path = std::getenv("PATH");
        std::vector<std::string> env{"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                     "HOME=" + home.string(), "TERM=dumb", "LANG=C.UTF-8",
                                     "VANTU_LLM_URL=" + model_url};
        output_ = home / "stdout.txt";
        errors_ = home / "stderr.txt";

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        if (closed.output) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> argv_ptrs, env_ptrs;
        for (auto& arg : argv) argv_ptrs.push_back(arg.data());
        argv_ptrs.push_back(nullptr);
        for (auto& line : env) env_ptrs.push_back(line.data());
        env_ptrs.push_back(nullptr);
        const int failed =
            posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) pid_ = -1;
    }

    ~ClosedStreamsRun() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool started() const { return pid_ > 0; }

    // The exit status once the run ends by itself; nullopt when it is still running
    // at the deadline or `give_up` says it has gone wrong already.
    template <typename GiveUp>
    std::optional<int> wait_exit(std::chrono::seconds limit, GiveUp&& give_up) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !give_up()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::string output() const { return read_all(output_); }
    std::string errors() const { return read_all(errors_); }

private:
    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    pid_t pid_ = -1;
    fs::path output_, errors_;
};

// Every stored line of every session under the home.
std::vector<Json> stored_lines(const fs::path& home) {
    std::vector<Json> lines;
    const fs::path projects = home / ".vantu" / "projects";
    if (!fs::is_directory(projects)) return lines;
    for (const auto& entry : fs::recursive_directory_iterator(projects)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(Json::parse(line));
    }
    return lines;
}

// The conversation's requests: streamed, unlike the session title's, which a run
// may also ask for.
std::size_t conversation_requests(const FakeModelServer& server) {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.json().value("stream", false) ? 1 : 0;
    return count;
}

TEST(ClosedStreamsE2E, AOneShotTaskAsksOnceAndEnds) {
    const Closed cases[] = {{"input and output closed", true}, {"input closed", false}};
    for (const Closed& closed : cases) {
        SCOPED_TRACE(closed.name);
        fakes::TempHome home;
        const fs::path project = home.path() / "proj";
        fs::create_directories(project);
        FakeModelServer server;
        server.push_sse(fakes::openai::text_reply("Hi there."));

        ClosedStreamsRun run({"--say hi"}, home.path(), project, server.origin(), closed);
        ASSERT_TRUE(run.started());
        // A vantu reading its own output as the user's input asks again and again.
        const std::optional<int> status = run.wait_exit(120s, [&] { return conversation_requests(server) > 1; });
        ASSERT_TRUE(status.has_value()) << conversation_requests(server) << " requests; errors: " << run.errors();
        EXPECT_EQ(*status, 0) << run.errors();
        EXPECT_EQ(conversation_requests(server), 1u);
        if (!closed.output) {
            EXPECT_NE(run.output().find("Hi there."), std::string::npos) << run.output();
        }

        const std::vector<Json> lines = stored_lines(home.path());
        ASSERT_EQ(lines.size(), 2u) << run.errors();
        EXPECT_EQ(lines[0]["role"], "user");
        EXPECT_EQ(lines[0]["content"], "say hi");
        EXPECT_EQ(lines[1]["role"], "assistant");
        EXPECT_EQ(lines[1]["content"], "Hi there.");
    }
}

}  // namespace
}  // namespace vantu::cli
