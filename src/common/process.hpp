#pragma once
// Child processes over fork/exec with pipes, time-outs and process-group kill.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Declared apart, and here for the callers that know them from this header.
#include "common/exit_watch.hpp"
#include "common/process_groups.hpp"
#include "common/program_lookup.hpp"

namespace vantu::common {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] looked up in PATH
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env_set;  // added to / replacing the inherited environment
    std::vector<std::string> env_unset;
    std::optional<std::string> input;       // fed to stdin while output is read; stdin is /dev/null when absent
    bool merge_stderr = false;              // stderr into stdout
    std::optional<double> timeout_seconds;  // kill the whole process group when reached
    bool interruptible = false;             // a pending user interrupt (or, off the interrupt thread, the
                                            // thread's cancellation) kills the group and throws UserInterrupt
    bool discard_output = false;            // stdout and stderr go to /dev/null (nothing to drain)
    bool use_terminal = false;              // ChildProcess only: stdin, stdout and stderr stay ours and
                                            // the child stays in our process group (a full-screen program)
    // Descriptors handed to the child at fixed numbers: child number -> our descriptor.
    // The caller keeps (and closes) its own descriptors.
    std::map<int, int> child_fds;
    bool tracked = false;  // listed in tracked_groups() until its exit is collected
    // run_process only: when set, each stream's bytes go here as they are read
    // instead of gathering in ProcessResult, so a huge output costs no memory.
    std::function<void(std::string_view)> stdout_sink;
    std::function<void(std::string_view)> stderr_sink;  // not used with merge_stderr
};

struct ProcessResult {
    int exit_code = -1;  // the exit status, or minus the signal number
    std::string out;
    std::string err;
    bool timed_out = false;
    bool spawn_failed = false;  // the program could not be started; `err` says why
                                // ("[Errno 2] No such file or directory: 'prog'")
    int spawn_errno = 0;        // why it could not be started (ENOENT: no such program)
};

// Runs to the end (or the time-out). The child leads a new process group, so a
// time-out kills grandchildren that hold the pipes open as well. Once the child
// has exited, output is read for a short grace time more; if something it
// started still holds the pipes then, its group is killed and the call returns
// what was read, instead of waiting for the pipes to close.
ProcessResult run_process(const ProcessOptions& options);
// The operating system's name as uname reports it ("Linux", "Darwin"), or the
// name a test set in its place.
std::string system_name();
// Tests stand in another system's name; nullopt goes back to uname's.
void set_system_name_for_test(std::optional<std::string> name);

// Starts argv[0] (looked up in PATH) with its standard streams on /dev/null, in
// a session of its own, and does not wait for it; a background thread reaps it.
// False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);
// argv of `/bin/sh -c command`.
std::vector<std::string> shell_argv(const std::string& command);

// A child that keeps running in the background; its output is read by the caller
// from the (blocking) descriptors. `input`, when given, is written by a helper
// thread; `timeout_seconds` and `interruptible` do not apply here.
class ChildProcess {
public:
    // Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const ProcessOptions& options);
    ~ChildProcess();  // closes the pipes; does not kill
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }  // -1 when merged or discarded
    // Non-blocking: the exit code when the child has ended.
    std::optional<int> poll();
    int wait();
    // Whether the exit has been collected (by poll, wait or terminate).
    bool collected() const { return exit_code_.has_value(); }
    // Signals the whole process group.
    void signal_group(int signo);
    // SIGTERM to the group, then SIGKILL after `grace_seconds`; returns the exit code.
    int terminate(double grace_seconds = 2.0);

private:
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> exit_code_;
    bool tracked_ = false;
    void record_exit(int code);
};

// The groups of children started with `tracked` whose exit is not collected yet:
// what the program ends before it goes when a signal ends it.
std::vector<int> tracked_groups();

}  // namespace vantu::common
