#pragma once
// The macOS command-line tools (cliclick, osascript, screencapture,
// system_profiler) are started through this runner: an argument list, never a
// shell. Tests put a recording fake in its place.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantu::desktop {

struct CommandRun {
    std::vector<std::string> argv;
    // Printed: the child's output is shown to the user (through the output gate)
    // once it ends. Captured: kept in the result. Discarded: dropped.
    enum class Output { Printed, Captured, Discarded } output = Output::Printed;
    std::optional<double> time_limit;  // seconds; the child's group is killed when reached
};

struct CommandResult {
    enum class Outcome { Exited, NotFound, StartFailed, TimedOut } outcome = Outcome::Exited;
    int exit_code = 0;
    std::string out;
    std::string err;
    std::string start_error;  // why it could not start

    bool succeeded() const { return outcome == Outcome::Exited && exit_code == 0; }
};

// The text of a run that did not succeed: it names the command line and its
// exit status (or why it did not run to the end).
std::string describe_failed_run(const CommandRun& run, const CommandResult& result);

// A run that did not succeed, thrown by the callers that treat it as a failure.
class CommandFailed : public std::runtime_error {
public:
    CommandFailed(const CommandRun& run, CommandResult result);
    const CommandResult& result() const { return result_; }

private:
    CommandResult result_;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Waits for the child to end (or the time limit). The user's interrupt ends
    // the child and passes through as UserInterrupt.
    virtual CommandResult run(const CommandRun& run) = 0;
};

// The process's runner: the real one unless a test set another.
CommandRunner& command_runner();
// Tests hand in their fake (nullptr: back to the real runner).
void set_command_runner_for_test(CommandRunner* runner);

// Runs `run` and throws CommandFailed unless it succeeded.
CommandResult run_checked(const CommandRun& run);

}  // namespace vantu::desktop
