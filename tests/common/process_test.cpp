/*
 * Runs real shell commands through run_process, which blocks and returns a finished result, and
 * through ChildProcess, which leaves reading, waiting and ending to its owner. The checks compare
 * exact output and exit status, where death by a signal shows as the negative signal number.
 * Several tests start a background sleep of 30 seconds and print its pid, then look in /proc to
 * learn whether it was killed or spared. The interrupt flag is shared by the whole test process,
 * so the tests that depend on it set or clear it first.
 */
#include "common/process.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Fills in argv alone; a test that needs input, a time-out or merged output sets it on the
// returned copy.
ProcessOptions sh(const std::string& command) {
    ProcessOptions options;
    options.argv = shell_argv(command);
    return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// A process is gone when /proc no longer lists it or it is an unreaped zombie.
bool process_gone(pid_t pid) { return !fakes::process_alive(pid); }

// Polls (never a fixed sleep) until the process is gone or ten seconds passed.
bool becomes_gone(pid_t pid) {
    // The pids passed here are often grandchildren, which this process cannot wait for, so /proc
    // is the way to see them end. A process that is already gone gives true at once.
    const auto start = std::chrono::steady_clock::now();
    while (!process_gone(pid)) {
        if (seconds_since(start) > 10) return false;
        std::this_thread::yield();
    }
    return true;
}

// Returns at end of file, which comes only when the last holder of the write end has closed it. A
// background job that kept the pipe would block this call. A read error also ends the loop and
// yields what came before it.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

using fakes::TempDir;

TEST(RunProcess, OutputStreamsAndExitStatus) {
    struct Case {
        std::string command;
        bool merge;
        std::string out, err;
        int exit_code;
    };
    // The merged row expects a, b, c in the order written, which holds only if both streams go
    // into one pipe. In the kill rows the shell signals itself, so SIGTERM, number 15, is expected
    // as -15.
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", false, "out\n", "err\n", 3},
        {"echo a; echo b >&2; echo c", true, "a\nb\nc\n", "", 0},
        {"printf 'no newline'", false, "no newline", "", 0},
        {"kill -TERM $$", false, "", "", -SIGTERM},
        {"kill -KILL $$", false, "", "", -SIGKILL},
        {"cat", false, "", "", 0},  // stdin is /dev/null without input
    };
    for (const auto& c : cases) {
        ProcessOptions options = sh(c.command);
        options.merge_stderr = c.merge;
        const ProcessResult result = run_process(options);
        EXPECT_EQ(result.out, c.out) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
        EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
        EXPECT_FALSE(result.timed_out);
        EXPECT_FALSE(result.spawn_failed);
    }
}

TEST(RunProcess, FeedsBigInputWhileReadingBigOutputOnBothStreams) {
    std::string input;
    for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";  // ~2.3 MB
    // cat echoes the input while 3 MB go to stderr at the same time: a helper
    // that wrote all input before reading would deadlock here.
    ProcessOptions options = sh("head -c 3000000 /dev/zero | tr '\\0' x >&2 & cat; wait");
    options.input = input;
    const ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.size(), input.size());
    // Compared inside EXPECT_TRUE, a mismatch does not print two strings of over 2 MB.
    EXPECT_TRUE(result.out == input);
    EXPECT_EQ(result.err, std::string(3000000, 'x'));
}

TEST(RunProcess, ChildThatStopsReadingInputDoesNotBreakTheCall) {
    ProcessOptions options = sh("head -c 5; echo; exit 0");
    // Five million bytes do not fit in a pipe, so the parent is still writing when the shell exits
    // and meets a pipe without a reader. That must neither fail the call nor kill the parent
    // through SIGPIPE.
    options.input = std::string(5000000, 'y');
    const ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "yyyyy\n");
}

TEST(RunProcess, ChildRestoresDefaultSigpipe) {
    install_signal_handlers();  // the parent ignores SIGPIPE
    // An ignored signal stays ignored across exec. Unless the child resets it, yes would get a
    // write error and complain on stderr instead of ending silently once head has left.
    const ProcessResult result = run_process(sh("yes | head -n 2"));
    EXPECT_EQ(result.out, "y\ny\n");
    EXPECT_EQ(result.err, "");  // no "Broken pipe" complaint from yes
    EXPECT_EQ(result.exit_code, 0);
}

TEST(RunProcess, TimeOutKillsTheWholeGroupAndKeepsEarlierOutput) {
    // The ignored TERM is inherited by the sleep too, so only SIGKILL can end either of them. The
    // second line printed is the pid of the sleep.
    ProcessOptions options = sh("trap '' TERM; echo before; sleep 30 & echo $!; wait");
    options.timeout_seconds = 0.5;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process(options);
    EXPECT_LT(seconds_since(start), 20.0);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -SIGKILL);
    ASSERT_EQ(result.out.rfind("before\n", 0), 0u) << result.out;
    // "before\n" is 7 characters long, so the pid starts at index 7; the assertion above makes
    // sure that the prefix is there.
    const pid_t grandchild = std::stoi(result.out.substr(7));
    EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(RunProcess, GrandchildHoldingThePipesDoesNotHangTheCall) {
    // Without a time-out, the call ends when the direct child exits.
    const auto start = std::chrono::steady_clock::now();
    // The sleep inherits both pipes, so waiting for end of file would take 30 seconds.
    const ProcessResult result = run_process(sh("sleep 30 & echo $!; echo done >&2"));
    EXPECT_LT(seconds_since(start), 20.0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "done\n");
    // becomes_gone gives up after ten seconds, so after a prompt return a pass means that the
    // sleep was killed and did not just run out.
    EXPECT_TRUE(becomes_gone(std::stoi(result.out)));
}

TEST(RunProcess, BackgroundJobWithItsOwnOutputKeepsRunning) {
    // A job that let go of our pipes is not ours to kill. The shell waits until
    // the job's output points elsewhere, so the test does not race the job.
    const ProcessResult result =
        run_process(sh("sleep 30 >/dev/null 2>&1 & job=$!; "
                       "until [ \"$(readlink /proc/$job/fd/1)\" = /dev/null ]; do :; done; echo $job"));
    const pid_t job = std::stoi(result.out);
    // Checked before the test kills the job itself, as otherwise it would linger for the rest of
    // its 30 seconds.
    EXPECT_FALSE(process_gone(job));
    ::kill(job, SIGKILL);
    EXPECT_TRUE(becomes_gone(job));
}

TEST(RunProcess, ChildLeadsItsOwnProcessGroup) {
    // The fifth field of /proc/<pid>/stat is the process group, and $$ is the shell's own pid.
    const ProcessResult result = run_process(sh("echo $$ $(cut -d' ' -f5 /proc/$$/stat)"));
    std::istringstream fields(result.out);
    long pid = 0, pgid = 0;
    fields >> pid >> pgid;
    EXPECT_EQ(pid, pgid);
    // With a group apart from the test's, a signal to the child's group cannot hit the test
    // program.
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(RunProcess, EnvironmentWorkingFolderAndPathLookup) {
    TempDir dir;
    const fs::path tool = dir.path() / "vantu-test-tool";
    // ${HOME-unset} prints "unset" only when HOME is absent; an empty HOME would print nothing.
    write_file_atomic(tool, "#!/bin/sh\necho \"tool:$FOO:${HOME-unset}:$(pwd)\"\n", 0755);

    ProcessOptions options;
    options.argv = {"vantu-test-tool"};
    // The tool exists only in the temporary folder, so finding it shows that the lookup uses the
    // PATH given to the child, not the parent's.
    options.env_set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"FOO", "bar baz"}};
    options.env_unset = {"HOME"};
    options.cwd = "/tmp";
    const ProcessResult result = run_process(options);
    EXPECT_FALSE(result.spawn_failed) << result.err;
    EXPECT_EQ(result.out, "tool:bar baz:unset:/tmp\n");
}

TEST(RunProcess, ProgramsThatCannotStartAreReported) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "plain";
    write_file_atomic(not_executable, "#!/bin/sh\n", 0644);
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> cwd;
        std::string err;
    };
    // The quoted name tells which step failed. In the last row /bin/true is not blamed; the
    // missing working folder is.
    const Case cases[] = {
        {{"/nonexistent/prog"}, std::nullopt, "[Errno 2] No such file or directory: '/nonexistent/prog'"},
        {{"vantu-no-such-command-xyz", "arg"},
         std::nullopt,
         "[Errno 2] No such file or directory: 'vantu-no-such-command-xyz'"},
        {{not_executable.string()}, std::nullopt, "[Errno 13] Permission denied: '" + not_executable.string() + "'"},
        {{"/bin/true"}, "/nonexistent/dir", "[Errno 2] No such file or directory: '/nonexistent/dir'"},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.argv = c.argv;
        options.cwd = c.cwd;
        const ProcessResult result = run_process(options);
        EXPECT_TRUE(result.spawn_failed) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    // An empty argv is an error of the caller and throws, unlike a program that cannot be started,
    // which is reported in the result.
    ProcessOptions empty;
    EXPECT_THROW(run_process(empty), std::invalid_argument);
}

TEST(RunProcess, InterruptKillsTheGroupAndThrows) {
    install_signal_handlers();
    // A flag left over from another test could make run_process throw before the pid file is
    // written, and the thread below would then spin forever.
    clear_interrupt();
    TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    ProcessOptions options = sh("sleep 30 & echo $! > " + pid_file.string() + "; wait");
    options.interruptible = true;

    // The shell creates the file empty before echo fills it, so the thread waits for the newline,
    // not just for the file; value_or covers the time before it exists.
    std::thread interrupter([&] {
        // Interrupt once the grandchild is known to be running.
        while (read_file(pid_file, kStoreFileBytes).value_or("").find('\n') == std::string::npos)
            std::this_thread::yield();
        ::kill(::getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_process(options), UserInterrupt);
    interrupter.join();
    EXPECT_LT(seconds_since(start), 20.0);
    // Throwing UserInterrupt uses up the pending flag, so a later call does not throw for the same
    // Ctrl-C.
    EXPECT_FALSE(interrupt_pending());
    EXPECT_TRUE(becomes_gone(std::stoi(*read_file(pid_file, kStoreFileBytes))));
}

TEST(RunProcess, PendingInterruptIsLeftAloneWhenNotInterruptible) {
    clear_interrupt();
    // Sets the flag before any child runs: the first call must ignore and keep it, the second must
    // throw because of it and clear it.
    request_interrupt();
    const ProcessResult result = run_process(sh("echo hi"));
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_TRUE(interrupt_pending());
    ProcessOptions options = sh("echo never");
    options.interruptible = true;
    EXPECT_THROW(run_process(options), UserInterrupt);
    EXPECT_FALSE(interrupt_pending());
}

TEST(ChildProcessTest, RunsInTheBackgroundAndReportsItsExit) {
    ProcessOptions options = sh("cat; echo err >&2; exit 4");
    options.input = "from stdin";
    ChildProcess child(options);
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(read_all(child.stdout_fd()), "from stdin");
    // Reading one stream to its end before the other works here because "err\n" fits easily in the
    // pipe; large output on stderr could stall the child.
    EXPECT_EQ(read_all(child.stderr_fd()), "err\n");
    EXPECT_EQ(child.wait(), 4);
    // The exit was already collected by wait, so poll has to answer from the remembered status.
    EXPECT_EQ(child.poll(), 4);
}

// The watch sees the process end although a child of it still holds its output,
// leaves the exit to its owner, and says nothing once destroyed.
TEST(ExitWatchTest, SeesTheProcessEndNotItsPipes) {
    ProcessOptions options = sh("sleep 30 & echo started; exit 3");
    ChildProcess child(options);
    std::mutex mutex;
    std::condition_variable called_cv;
    int calls = 0;
    {
        // The callback may run on another thread, hence the lock around calls. The predicate also
        // catches a call made before the wait begins.
        ExitWatch watch(child.pid(), [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            called_cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(called_cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
    }
    // Read without the lock, which relies on the watch making no more calls once its scope has
    // ended.
    EXPECT_EQ(calls, 1);
    pollfd output{child.stdout_fd(), POLLIN, 0};
    // The shell wrote its line before it exited, so the data is already there and a zero time-out
    // is enough.
    ASSERT_EQ(::poll(&output, 1, 0), 1);
    char line[8];
    ASSERT_EQ(::read(child.stdout_fd(), line, sizeof line), 8);  // "started\n"; the pipe stays open
    EXPECT_EQ(::poll(&output, 1, 0), 0) << "the background sleep holds the output";
    EXPECT_EQ(child.wait(), 3);
    // Meant for the background sleep, which stays in the group after its leader has been
    // collected.
    child.signal_group(SIGKILL);

    ChildProcess running(sh("exec sleep 30"));
    {
        // Destroyed while the process still runs, so the end caused by terminate below must leave
        // calls at 1.
        ExitWatch watch(running.pid(), [&] { ++calls; });
    }
    EXPECT_EQ(running.terminate(10), -SIGTERM);
    EXPECT_EQ(calls, 1);
}

TEST(ChildProcessTest, MergedOutputHasNoStderrDescriptor) {
    ProcessOptions options = sh("echo a; echo b >&2");
    options.merge_stderr = true;
    ChildProcess child(options);
    EXPECT_EQ(child.stderr_fd(), -1);
    EXPECT_EQ(read_all(child.stdout_fd()), "a\nb\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcessTest, TerminateEscalatesToKillForAChildIgnoringTerm) {
    ProcessOptions options = sh("trap '' TERM; echo ready; while :; do sleep 1; done");
    ChildProcess child(options);
    char buf[6];
    // Without this wait, TERM could arrive before the trap is set and end the shell with -SIGTERM.
    ASSERT_EQ(::read(child.stdout_fd(), buf, sizeof buf), 6);  // the trap is in place
    EXPECT_EQ(child.poll(), std::nullopt);
    // The argument is the grace period in seconds between TERM and KILL.
    EXPECT_EQ(child.terminate(0.2), -SIGKILL);
}

TEST(ChildProcessTest, TerminateEndsAPoliteChildWithTerm) {
    // exec makes sleep the direct child, so the status is its own and no shell stands in between.
    ChildProcess child(sh("exec sleep 30"));
    EXPECT_EQ(child.terminate(10), -SIGTERM);
}

TEST(ChildProcessTest, HandsDescriptorsAtFixedNumbers) {
    // The child reads fd 3 and answers on fd 4; nothing else of ours leaks in.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    ProcessOptions options = sh("read line <&3; echo \"got $line\" >&4; ls /proc/self/fd | sort -n | tr '\\n' ' ' >&4");
    // Pairs the number the child sees with the descriptor open here.
    options.child_fds = {{3, to_child[0]}, {4, from_child[1]}};
    options.discard_output = true;
    ChildProcess child(options);
    ::close(to_child[0]);
    ::close(from_child[1]);
    EXPECT_EQ(child.stdout_fd(), -1);
    EXPECT_EQ(child.stderr_fd(), -1);
    ASSERT_EQ(::write(to_child[1], "ping\n", 5), 5);
    ::close(to_child[1]);
    // End of file can come only because our copy of from_child[1] was closed above; otherwise this
    // read would never return.
    const std::string answer = read_all(from_child[0]);
    ::close(from_child[0]);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(answer.substr(0, answer.find('\n')), "got ping");
    // Only the standard three, the two handed ones and ls's own directory handle.
    const std::string listing = answer.substr(answer.find('\n') + 1);
    EXPECT_EQ(listing.substr(0, 10), "0 1 2 3 4 ") << listing;
    // The first five numbers take 10 characters, leaving 3 for one more number of up to two digits
    // and its space. A second extra descriptor, as in "5 6 ", would make 14.
    EXPECT_LE(listing.size(), 13u) << listing;
}

TEST(ChildProcessTest, DiscardedOutputNeedsNoDraining) {
    // 4 MB written with nobody reading would stall on a pipe.
    ProcessOptions options = sh("head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; exit 3");
    options.discard_output = true;
    ChildProcess child(options);
    EXPECT_EQ(child.wait(), 3);
    const ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "");
}

// A name with spaces and parentheses, as a program may have, does not shift the
// fields read after it; a process that ended keeps its start until collected.
TEST(ProcessStatTest, StateGroupAndStartOfAProcessWhateverItsName) {
    fakes::TempDir dir;
    const fs::path program = dir.path() / "a) b (c";
    // The process takes its name from the file, so its stat line reads "(a) b (c)". Splitting at
    // spaces or at the first closing parenthesis would misread the fields that follow.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    ProcessOptions options;
    options.argv = {program.string(), "30"};
    options.discard_output = true;
    ChildProcess child(options);
    const std::optional<ProcessStat> mine = process_stat(::getpid());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->pgrp, ::getpgrp());
    std::optional<ProcessStat> running;
    for (int i = 0; i < 500 && !(running = process_stat(child.pid())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->pgrp, child.pid());  // it leads its own group
    // Equality is allowed because ticks are coarse and both processes may have started within the
    // same one.
    EXPECT_GE(running->start_ticks, mine->start_ticks);
    EXPECT_NE(running->state, 'Z');

    ::kill(child.pid(), SIGKILL);
    std::optional<ProcessStat> ended;
    // Nobody has waited for the child yet, so it stays a zombie and the loop, up to 500 rounds of
    // 10 ms, cannot miss that state.
    for (int i = 0; i < 500; ++i) {
        ended = process_stat(child.pid());
        if (ended && ended->state == 'Z') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, 'Z');
    EXPECT_EQ(ended->start_ticks, running->start_ticks);
    child.wait();
    // Once wait has collected the child, its /proc entry is gone and there is nothing left to
    // read.
    EXPECT_FALSE(process_stat(child.pid()));
    EXPECT_FALSE(process_stat(0));
    EXPECT_FALSE(process_stat(-1));
}

// A constructor has no result to carry spawn_failed, so the failure that run_process reports there
// arrives as an exception.
TEST(ChildProcessTest, FailingToStartThrows) {
    ProcessOptions options;
    options.argv = {"/nonexistent/prog"};
    EXPECT_THROW(ChildProcess child(options), std::runtime_error);
}

}  // namespace
}  // namespace vantu::common
