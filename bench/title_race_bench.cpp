// How often a one-shot run's background title request reaches the model before
// the run ends. Each run is `vantu --"say hi"` with its input closed, in a fresh
// home, against a fake chat-completions service that answers and would name the
// session; a run counts when the service saw its title request. Builds
// given on the command line take turns, so a busy machine weighs on each alike.
//
//   title_race_bench [<vantu> ...] [--runs N]
// N runs per build (20 when not given); this build's vantu ($VANTU_BINARY) when none is named.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Figures {
    int runs = 0;
    int titled = 0;    // the title request reached the service
    int answered = 0;  // the run printed the answer and ended with status 0
};

void one_run(const std::string& vantu, Figures& figures) {
    vantu::fakes::TempHome home;
    vantu::fakes::FakeModelServer server;
    server.push_sse(vantu::fakes::openai::text_reply("Hi there."));
    server.push_sse(vantu::fakes::openai::text_reply("Title: Greeting"));
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);

    vantu::common::ProcessOptions options;
    options.argv = {vantu, "--say hi"};
    options.cwd = project.string();
    options.env_set = {{"HOME", home.path().string()}, {"VANTU_LLM_URL", server.origin()}, {"TERM", "dumb"}};
    options.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
    options.merge_stderr = true;
    options.timeout_seconds = 60;
    const vantu::common::ProcessResult result = vantu::common::run_process(options);

    ++figures.runs;
    if (result.exit_code == 0 && result.out.find("Hi there.") != std::string::npos) ++figures.answered;
    else if (std::getenv("TITLE_RACE_SHOW")) std::cerr << "status " << result.exit_code << ":\n" << result.out << "\n";
    // A request sent before the run ended is in by now; give it a moment to be read.
    if (server.wait_for_requests(2, 500ms)) {
        for (std::size_t i = 1; i < server.request_count(); ++i) {
            if (server.request(i).body.find("Title:") != std::string::npos) {
                ++figures.titled;
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> builds;
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else builds.push_back(fs::absolute(argument).string());  // the runs start elsewhere
    }
    if (builds.empty()) builds.push_back(vantu::fakes::vantu_binary());
    if (runs <= 0) {
        std::cerr << "usage: title_race_bench [<vantu> ...] [--runs N]\n";
        return 2;
    }
    std::vector<Figures> figures(builds.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t build = 0; build < builds.size(); ++build) one_run(builds[build], figures[build]);
    }
    for (std::size_t build = 0; build < builds.size(); ++build) {
        std::cout << builds[build] << ": title request in " << figures[build].titled << " of " << figures[build].runs
                  << " runs (" << figures[build].answered << " answered)\n";
    }
    return 0;
}
