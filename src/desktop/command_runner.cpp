/*
 * Runs command-line tools as child processes and turns the way they ended into a CommandResult. A
 * run goes through the runner that command_runner() picks at that call: the one a test set, else
 * the real one. The real one reports a missing program, a time limit or a non-zero exit in the
 * result's outcome and code, not by throwing. run_checked is the strict path: it throws
 * CommandFailed, whose text describe_failed_run builds from the same run and result.
 */
#include "desktop/command_runner.hpp"

#include <atomic>
#include <cerrno>

#include "common/process.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "ui/terminal.hpp"

namespace vantu::desktop {

namespace {

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    return line;
}

class RealRunner final : public CommandRunner {
public:
    CommandResult run(const CommandRun& run) override {
        common::ProcessOptions options;
        options.argv = run.argv;
        options.timeout_seconds = run.time_limit;
        options.interruptible = true;
        // Printing below reads done.out alone, so the child's error text has to be merged into it
        // to be shown.
        options.merge_stderr = run.output == CommandRun::Output::Printed;
        const common::ProcessResult done = common::run_process(options);
        CommandResult result;
        // Tested first, because a child that did not start has no exit code or output to report.
        if (done.spawn_failed) {
            result.outcome =
                done.spawn_errno == ENOENT ? CommandResult::Outcome::NotFound : CommandResult::Outcome::StartFailed;
            result.start_error = done.err;
            return result;
        }
        result.outcome = done.timed_out ? CommandResult::Outcome::TimedOut : CommandResult::Outcome::Exited;
        result.exit_code = done.exit_code;
        switch (run.output) {
            case CommandRun::Output::Printed:
                if (!done.out.empty()) ui::print_out(common::terminal_safe(done.out));
                break;
            case CommandRun::Output::Captured:
                result.out = done.out;
                result.err = done.err;
                break;
            case CommandRun::Output::Discarded:
                break;
        }
        return result;
    }
};

std::atomic<CommandRunner*> g_test_runner{nullptr};

}  // namespace

std::string describe_failed_run(const CommandRun& run, const CommandResult& result) {
    const std::string line = command_line(run.argv);
    switch (result.outcome) {
        case CommandResult::Outcome::NotFound:
        case CommandResult::Outcome::StartFailed:
            return result.start_error;
        case CommandResult::Outcome::TimedOut:
            return "Command '" + line + "' did not end within its time limit";
        case CommandResult::Outcome::Exited:
            break;
    }
    return "Command '" + line + "' returned non-zero exit status " + std::to_string(result.exit_code) + ".";
}

CommandFailed::CommandFailed(const CommandRun& run, CommandResult result)
    : std::runtime_error(describe_failed_run(run, result)), result_(std::move(result)) {}

CommandRunner& command_runner() {
    // Never deleted, so the reference handed out stays good even while static objects are
    // destroyed at exit.
    static RealRunner* real = new RealRunner();
    CommandRunner* test = g_test_runner.load();
    return test ? *test : *real;
}

void set_command_runner_for_test(CommandRunner* runner) { g_test_runner = runner; }

CommandResult run_checked(const CommandRun& run) {
    CommandResult result = command_runner().run(run);
    if (!result.succeeded()) throw CommandFailed(run, result);
    return result;
}

}  // namespace vantu::desktop
