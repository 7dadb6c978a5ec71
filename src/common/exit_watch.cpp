/*
 * Waits on a separate thread for a process's end or the watch's destruction, whichever comes
 * first. The thread polls a wake pipe together with a process descriptor, or without one asks
 * waitid every 50 ms; the destructor writes to the pipe and joins before closing it.
 */
#include "common/exit_watch.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantu::common {

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

ExitWatch::ExitWatch(int pid, std::function<void()> on_exit) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    thread_ = std::thread([this, pid, on_exit = std::move(on_exit)] { watch(pid, on_exit); });
}

ExitWatch::~ExitWatch() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
    for (int fd : wake_) ::close(fd);
}

void ExitWatch::watch(int pid, const std::function<void()>& on_exit) {
    int pidfd = open_pidfd(pid);
    // Without a process descriptor, ask now and then; WNOWAIT leaves the exit to collect.
    auto ended = [pid] {
        siginfo_t info{};
        // ECHILD, meaning no such child is left to wait for, counts as ended.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        // With WNOHANG a child still running also gives 0, but leaves si_pid at zero.
        return info.si_pid == pid;
    };
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 50);
        if (n < 0 && errno != EINTR) break;
        // Looked at first, so a watch being destroyed makes no call even if the process has ended
        // too.
        if (fds[0].revents != 0) break;
        if (pidfd >= 0 ? fds[1].revents != 0 : ended()) {
            on_exit();
            break;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
}

}  // namespace vantu::common
