#pragma once
// A command runner that records every command line and answers from scripts:
// the pointer reads and front-application reads from queues, screencapture by
// writing a small file at its path, anything else by `answer` (success when unset).
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "desktop/command_runner.hpp"
#include "fakes/temp_folders.hpp"
#include "fresh_controller.hpp"

namespace vantu::desktop::testing {

inline const std::string kFrontAppScript =
    "tell application \"System Events\" to get name of first process whose frontmost is true";

class FakeCommandRunner : public CommandRunner {
public:
    FakeCommandRunner() { set_command_runner_for_test(this); }
    ~FakeCommandRunner() override { set_command_runner_for_test(nullptr); }

    std::vector<std::vector<std::string>> calls;
    std::deque<std::string> positions;  // outputs of "cliclick p"; "FAIL" fails the read
    std::deque<std::string> apps;       // outputs of the front-application read
    std::string default_position = "100,100";
    std::string default_app = "Finder";
    std::string display_report = "      Resolution: 2560 x 1600 Retina\n";
    std::function<CommandResult(const std::vector<std::string>&)> answer;

    CommandResult run(const CommandRun& run) override {
        const auto& argv = run.argv;
        calls.push_back(argv);
        if (argv == std::vector<std::string>{"cliclick", "p"}) return from_queue(positions, default_position);
        if (argv.size() == 3 && argv[0] == "osascript" && argv[2] == kFrontAppScript)
            return from_queue(apps, default_app);
        if (answer) {
            CommandResult scripted = answer(argv);
            if (scripted.exit_code != -999) return scripted;
        }
        if (argv[0] == "system_profiler") return output(display_report);
        if (argv[0] == "screencapture") std::ofstream(argv.back()) << "image";
        return CommandResult{};
    }

    // Calls other than the monitor's reads.
    std::vector<std::vector<std::string>> actions() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& argv : calls) {
            const bool pointer_read = argv == std::vector<std::string>{"cliclick", "p"};
            const bool app_read = argv.size() == 3 && argv[2] == kFrontAppScript;
            if (!pointer_read && !app_read) out.push_back(argv);
        }
        return out;
    }

    static CommandResult output(const std::string& out) {
        CommandResult result;
        result.out = out;
        return result;
    }
    static CommandResult exit_status(int code, const std::string& err = "") {
        CommandResult result;
        result.exit_code = code;
        result.err = err;
        return result;
    }
    static CommandResult not_found(const std::string& program) {
        CommandResult result;
        result.outcome = CommandResult::Outcome::NotFound;
        result.start_error = "[Errno 2] No such file or directory: '" + program + "'";
        return result;
    }
    // Lets the default handling go on.
    static CommandResult pass() {
        CommandResult result;
        result.exit_code = -999;
        return result;
    }

private:
    static CommandResult from_queue(std::deque<std::string>& queue, const std::string& fallback) {
        std::string value = fallback;
        if (!queue.empty()) {
            value = queue.front();
            queue.pop_front();
        }
        if (value == "FAIL") return exit_status(1);
        return output(value + "\n");
    }
};

// A test on a machine that calls itself a Mac, every command answered by the fake runner.
struct MacTest : ::testing::Test {
    fakes::TempHome home;
    FakeCommandRunner runner;
    FreshController controller;
    void SetUp() override { common::set_system_name_for_test("Darwin"); }
    void TearDown() override { common::set_system_name_for_test(std::nullopt); }
};

}  // namespace vantu::desktop::testing
