#include "common/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/cancellation.hpp"
#include "common/exit_watch.hpp"
#include "common/fd_write.hpp"
#include "common/interrupt.hpp"
#include "common/os_error.hpp"
#include "common/process_wide.hpp"

extern char** environ;

namespace vantu::common {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long output may still arrive after the child exited. A background job
// that redirects its output lets go of our pipes within this time and keeps
// running; one that still holds them then is killed with the child's group.
constexpr std::chrono::duration<double> kExitGrace{0.25};

// Groups of tracked children, from their start until their exit is collected.
Guarded<std::vector<int>>& tracked_slot() { return process_wide<std::vector<int>, struct TrackedGroups>(); }
void track_group(int pgid) {
    tracked_slot().with([pgid](std::vector<int>& groups) { groups.push_back(pgid); });
}
void untrack_group(int pgid) {
    tracked_slot().with([pgid](std::vector<int>& groups) {
        groups.erase(std::remove(groups.begin(), groups.end(), pgid), groups.end());
    });
}

// What the child reports through the exec-status pipe when it cannot start.
struct ExecFailure {
    int stage;  // 0: chdir, 1: exec
    int error;
};

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A close-on-exec pipe whose ends sit above 2, so dup2 onto 0..2 never clobbers one.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= 2) {
            const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
}

void set_nonblocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Everything the child needs, built before fork: after fork only
// async-signal-safe calls are allowed.
struct LaunchPlan {
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    std::vector<std::string> candidates;  // executable paths to try in order
};

LaunchPlan make_plan(const ProcessOptions& options) {
    LaunchPlan plan;
    plan.argv_storage = options.argv;
    for (auto& arg : plan.argv_storage) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);

    std::string path_value = "/bin:/usr/bin";
    bool path_seen = false;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string item = *entry;
        const std::string name = item.substr(0, item.find('='));
        if (options.env_set.count(name) ||
            std::find(options.env_unset.begin(), options.env_unset.end(), name) != options.env_unset.end()) {
            continue;
        }
        if (name == "PATH") {
            path_value = item.substr(5);
            path_seen = true;
        }
        plan.env_storage.push_back(item);
    }
    for (const auto& [name, value] : options.env_set) {
        plan.env_storage.push_back(name + "=" + value);
        if (name == "PATH") {
            path_value = value;
            path_seen = true;
        }
    }
    if (!path_seen &&
        std::find(options.env_unset.begin(), options.env_unset.end(), "PATH") != options.env_unset.end()) {
        path_value = "/bin:/usr/bin";
    }
    for (auto& item : plan.env_storage) plan.envp.push_back(item.data());
    plan.envp.push_back(nullptr);

    // The program is looked up in the PATH the child will have.
    const std::string& program = options.argv[0];
    if (program.find('/') != std::string::npos) {
        plan.candidates.push_back(program);
    } else {
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = path_value.find(':', start);
            std::string dir = path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            plan.candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return plan;
}

[[noreturn]] void child_fail(int report_fd, int stage, int error) {
    const ExecFailure failure{stage, error};
    [[maybe_unused]] ssize_t n = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// Puts each handed descriptor at its fixed number in the child. Every source is
// first copied above all target numbers (the report pipe too), so no dup2 onto a
// target clobbers a source not yet placed. Answers where the report pipe now is.
int hand_over_fds(const std::map<int, int>& child_fds, int report_fd) {
    if (child_fds.empty()) return report_fd;
    const int above = child_fds.rbegin()->first + 1;
    report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, above);
    int lifted[64];
    std::size_t count = 0;
    for (const auto& entry : child_fds) {
        if (count == 64) break;
        lifted[count++] = ::fcntl(entry.second, F_DUPFD_CLOEXEC, above);
    }
    count = 0;
    for (const auto& entry : child_fds) {
        if (count == 64) break;
        ::dup2(lifted[count++], entry.first);  // the copy at the target is inherited: dup2 clears close-on-exec
    }
    return report_fd;
}

[[noreturn]] void run_child(const LaunchPlan& plan, const ProcessOptions& options, int in_fd, int out_fd, int err_fd,
                            int report_fd) {
    // Its own process group, so a time-out can kill everything it starts.
    if (!options.use_terminal) ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (!options.use_terminal) {
        if (in_fd < 0) in_fd = ::open("/dev/null", O_RDONLY);
        if (options.discard_output) out_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd < 0 ? out_fd : err_fd, 2);
    }

    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) child_fail(report_fd, 0, errno);
#ifdef SYS_close_range
    // Descriptors other threads opened without close-on-exec stay out of the child.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    report_fd = hand_over_fds(options.child_fds, report_fd);
    int saved_error = 0;
    for (const auto& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        if (errno != ENOENT && errno != ENOTDIR && saved_error == 0) saved_error = errno;
    }
    child_fail(report_fd, 1, saved_error != 0 ? saved_error : errno);
}

struct Spawned {
    pid_t pid = -1;
    int in_fd = -1;  // parent's write end, -1 without input
    int out_fd = -1;
    int err_fd = -1;    // -1 when merged
    std::string error;  // set when the program could not start
    int error_number = 0;
};

Spawned spawn(const ProcessOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("empty argv");
    ignore_sigpipe_once();
    const LaunchPlan plan = make_plan(options);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
    if (options.input) make_pipe(in_pipe);
    const bool own_output = !options.discard_output && !options.use_terminal;
    if (own_output) make_pipe(out_pipe);
    if (!options.merge_stderr && own_output) make_pipe(err_pipe);
    make_pipe(report_pipe);

    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan, options, in_pipe[0], out_pipe[1], err_pipe[1], report_pipe[1]);

    const int fork_error = errno;
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(report_pipe[1]);
    Spawned spawned;
    if (pid < 0) {
        for (int* fd : {&in_pipe[1], &out_pipe[0], &err_pipe[0], &report_pipe[0]}) close_fd(*fd);
        spawned.error = std::string("fork: ") + std::strerror(fork_error);
        spawned.error_number = fork_error;
        return spawned;
    }
    if (!options.use_terminal) ::setpgid(pid, pid);  // also here, so the group exists before we ever signal it

    ExecFailure failure{};
    ssize_t got;
    do {
        got = ::read(report_pipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close_fd(report_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        for (int* fd : {&in_pipe[1], &out_pipe[0], &err_pipe[0]}) close_fd(*fd);
        spawned.error = os_error_text(failure.error, failure.stage == 0 ? *options.cwd : options.argv[0]);
        spawned.error_number = failure.error;
        return spawned;
    }
    spawned.pid = pid;
    spawned.in_fd = in_pipe[1];
    spawned.out_fd = out_pipe[0];
    spawned.err_fd = err_pipe[0];
    return spawned;
}

void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

// Reads what is there without waiting; closes the descriptor at end of file.
// Bytes go to `consumer` when it is set, else they gather in `sink`.
void drain(int& fd, std::string& sink, const std::function<void(std::string_view)>& consumer = nullptr) {
    char buf[65536];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (consumer) consumer(std::string_view(buf, static_cast<std::size_t>(n)));
            else sink.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            close_fd(fd);
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) close_fd(fd);
            return;
        }
    }
}

// Feeds as much input as the pipe takes; closes it when all is written or the
// child stopped reading.
void feed(int& fd, const std::string& input, std::size_t& offset) {
    while (fd >= 0 && offset < input.size()) {
        const ssize_t n = ::write(fd, input.data() + offset, std::min<std::size_t>(input.size() - offset, 65536));
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            close_fd(fd);  // EPIPE: the child closed its end
        }
    }
    if (fd >= 0 && offset >= input.size()) close_fd(fd);
}

bool reap(pid_t pid, int& exit_code, bool block) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid) {
            exit_code = exit_code_of(status);
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

class Runner {
public:
    Runner(const ProcessOptions& options, Spawned spawned) : options_(options), s_(std::move(spawned)) {
        set_nonblocking(s_.in_fd);
        set_nonblocking(s_.out_fd);
        set_nonblocking(s_.err_fd);
        pidfd_ = open_pidfd(s_.pid);
        if (options_.timeout_seconds) {
            deadline_ =
                SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                         std::chrono::duration<double>(std::max(0.0, *options_.timeout_seconds)));
        }
    }
    ~Runner() {
        for (int* fd : {&s_.in_fd, &s_.out_fd, &s_.err_fd, &pidfd_}) close_fd(*fd);
    }

    ProcessResult run() {
        feed(s_.in_fd, input(), input_offset_);
        for (;;) {
            if (interruptible_ && interrupt_pending()) stop_for_interrupt();
            if (cancellation_ && cancellation_->cancelled()) stop_for_interrupt();
            const auto now = SteadyClock::now();
            if (exited_) {
                if (s_.out_fd < 0 && s_.err_fd < 0) return result_;
                if (!grace_end_) {
                    grace_end_ = now + std::chrono::duration_cast<SteadyClock::duration>(kExitGrace);
                    if (deadline_) grace_end_ = std::min(*grace_end_, *deadline_);
                }
                if (now >= *grace_end_) return finish_with_pipes_held();
            } else if (deadline_ && now >= *deadline_) {
                return finish_timed_out();
            }
            wait_for_events();
        }
    }

private:
    const ProcessOptions& options_;
    const bool interruptible_ = options_.interruptible && on_interrupt_thread();
    // Off the interrupt thread, the thread's cancellation stops the command as Ctrl+C does.
    const std::shared_ptr<Cancellation> cancellation_ =
        options_.interruptible && !interruptible_ ? thread_cancellation() : nullptr;
    Spawned s_;
    int pidfd_ = -1;
    std::optional<SteadyClock::time_point> deadline_;
    std::optional<SteadyClock::time_point> grace_end_;
    std::size_t input_offset_ = 0;
    bool exited_ = false;
    ProcessResult result_;

    const std::string& input() const {
        static const std::string empty;
        return options_.input ? *options_.input : empty;
    }
    std::string& err_sink() { return options_.merge_stderr ? result_.out : result_.err; }
    const std::function<void(std::string_view)>& err_consumer() const {
        return options_.merge_stderr ? options_.stdout_sink : options_.stderr_sink;
    }
    void drain_outputs() {
        drain(s_.out_fd, result_.out, options_.stdout_sink);
        drain(s_.err_fd, err_sink(), err_consumer());
    }

    void wait_for_events() {
        std::vector<pollfd> fds;
        auto watch = [&](int fd, short events) {
            if (fd >= 0) fds.push_back({fd, events, 0});
        };
        watch(s_.in_fd, POLLOUT);
        watch(s_.out_fd, POLLIN);
        watch(s_.err_fd, POLLIN);
        watch(pidfd_, POLLIN);
        if (interruptible_) watch(interrupt_fd(), POLLIN);
        if (cancellation_) watch(cancellation_->fd(), POLLIN);

        int timeout = (pidfd_ < 0 && !exited_) ? 20 : -1;  // without a pidfd, look for the exit now and then
        for (const auto& until : {deadline_, grace_end_}) {
            if (!until) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
            const int left_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000000));
            timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        feed(s_.in_fd, input(), input_offset_);
        drain_outputs();
        if (!exited_ && reap(s_.pid, result_.exit_code, false)) {
            exited_ = true;
            close_fd(s_.in_fd);
            close_fd(pidfd_);  // stays readable once the child is gone
        }
    }

    // The child has exited but something it started still holds the pipes:
    // end its group rather than wait for it, and keep what was written so far.
    ProcessResult finish_with_pipes_held() {
        drain_outputs();
        kill_group(s_.pid);
        drain_outputs();
        return result_;
    }

    ProcessResult finish_timed_out() {
        kill_group(s_.pid);
        close_fd(s_.in_fd);
        drain_outputs();
        if (!exited_) reap(s_.pid, result_.exit_code, true);
        exited_ = true;
        result_.timed_out = true;
        return result_;
    }

    [[noreturn]] void stop_for_interrupt() {
        kill_group(s_.pid);
        if (!exited_) reap(s_.pid, result_.exit_code, true);
        exited_ = true;
        if (interruptible_) check_interrupt();
        throw UserInterrupt{};
    }
};

// Waits up to `seconds` for the child to end; true when it did.
bool wait_for_exit(pid_t pid, double seconds, int& exit_code) {
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::max(0.0, seconds)));
    int pidfd = open_pidfd(pid);
    bool done = false;
    while (!(done = reap(pid, exit_code, false))) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) break;
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    close_fd(pidfd);
    return done;
}

void write_input_in_background(int fd, std::string input) {
    std::thread([fd, input = std::move(input)] {
        write_fully(fd, input);  // a child that stops reading just gets less
        ::close(fd);
    }).detach();
}

}  // namespace

namespace {

// Lists a command's group with the thread's cancellation while it runs, so
// cancelling ends it at once wherever its thread is.
class CancellableGroup {
public:
    CancellableGroup(const ProcessOptions& options, int group)
        : cancellation_(options.interruptible && !options.use_terminal ? thread_cancellation() : nullptr),
          group_(group) {
        if (cancellation_) cancellation_->add_group(group_);
    }
    ~CancellableGroup() {
        if (cancellation_) cancellation_->remove_group(group_);
    }
    CancellableGroup(const CancellableGroup&) = delete;
    CancellableGroup& operator=(const CancellableGroup&) = delete;

private:
    std::shared_ptr<Cancellation> cancellation_;
    int group_;
};

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
    // A cancelled thread starts no command.
    if (options.interruptible) check_cancellation();
    Spawned spawned = spawn(options);
    if (spawned.pid < 0) {
        ProcessResult failed;
        failed.spawn_failed = true;
        failed.err = spawned.error;
        failed.spawn_errno = spawned.error_number;
        return failed;
    }
    const int group = spawned.pid;
    const CancellableGroup cancellable(options, group);
    if (!options.tracked) return Runner(options, std::move(spawned)).run();
    track_group(group);
    struct Untrack {
        int group;
        ~Untrack() { untrack_group(group); }
    } untrack{group};
    return Runner(options, std::move(spawned)).run();
}

std::vector<std::string> shell_argv(const std::string& command) { return {"/bin/sh", "-c", command}; }

namespace {
Guarded<std::optional<std::string>>& system_name_override() {
    return process_wide<std::optional<std::string>, struct SystemNameOverride>();
}
}  // namespace

std::string system_name() {
    if (std::optional<std::string> name = system_name_override().get()) return *name;
    struct utsname info {};
    if (::uname(&info) != 0) return "";
    return info.sysname;
}

void set_system_name_for_test(std::optional<std::string> name) { system_name_override().set(std::move(name)); }

ChildProcess::ChildProcess(const ProcessOptions& options) {
    Spawned spawned = spawn(options);
    if (spawned.pid < 0) throw std::runtime_error(spawned.error);
    pid_ = spawned.pid;
    out_fd_ = spawned.out_fd;
    err_fd_ = spawned.err_fd;
    tracked_ = options.tracked;
    if (tracked_) track_group(pid_);
    if (spawned.in_fd >= 0) write_input_in_background(spawned.in_fd, *options.input);
}

ChildProcess::~ChildProcess() {
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (tracked_) untrack_group(pid_);
    if (!exit_code_ && !poll()) {
        // Still running: reap it whenever it ends so it never lingers as a zombie.
        std::thread([pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
}

std::optional<int> ChildProcess::poll() {
    if (!exit_code_) {
        int code = 0;
        if (reap(pid_, code, false)) record_exit(code);
    }
    return exit_code_;
}

int ChildProcess::wait() {
    if (!exit_code_) {
        int code = -1;
        reap(pid_, code, true);
        record_exit(code);
    }
    return *exit_code_;
}

void ChildProcess::record_exit(int code) {
    exit_code_ = code;
    if (tracked_) untrack_group(pid_);
    tracked_ = false;
}

void ChildProcess::signal_group(int signo) { ::kill(-pid_, signo); }

int ChildProcess::terminate(double grace_seconds) {
    signal_group(SIGTERM);
    if (!exit_code_) {
        int code = 0;
        if (wait_for_exit(pid_, grace_seconds, code)) record_exit(code);
    }
    signal_group(SIGKILL);  // whatever is left of the group
    return wait();
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the user's Ctrl+C in our terminal is not meant for it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}

std::vector<int> tracked_groups() { return tracked_slot().get(); }

}  // namespace vantu::common
