/*
 * Carries one stop signal in three forms: an atomic flag for loops, a pipe that turns readable for
 * poll(), and SIGKILL to the registered process groups. Each thread finds its own signal through a
 * thread-local pointer that CancellationScope sets and restores.
 */
#include "common/cancellation.hpp"

#include <algorithm>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/interrupt.hpp"

namespace vantu::common {

namespace {

thread_local std::shared_ptr<Cancellation> t_cancellation;

void kill_group(int pgid) {
    if (pgid > 1) ::kill(-pgid, SIGKILL);  // never "every process" or init's group
}

}  // namespace

Cancellation::Cancellation() {
    int fds[2];
    // Without a pipe both descriptors stay -1, and the flag and the kills still work.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
}

Cancellation::~Cancellation() {
    for (int fd : {read_fd_, write_fd_})
        if (fd >= 0) ::close(fd);
}

void Cancellation::cancel() {
    std::vector<int> groups;
    {
        std::lock_guard lock(mutex_);
        // Flag and list are handled under one lock, so a group added at the same moment is either
        // in this copy or refused by add_group(), which then kills it itself.
        if (cancelled_.exchange(true)) return;
        groups = groups_;
    }
    if (write_fd_ >= 0) {
        const char byte = 1;
        // Never read: the pipe stays readable from now on.
        [[maybe_unused]] ssize_t n = ::write(write_fd_, &byte, 1);
    }
    for (int pgid : groups) kill_group(pgid);
}

bool Cancellation::add_group(int pgid) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load()) {
            groups_.push_back(pgid);
            return true;
        }
    }
    kill_group(pgid);
    return false;
}

void Cancellation::remove_group(int pgid) {
    std::lock_guard lock(mutex_);
    // Once a group is gone the system can reuse its number, and a later cancel() would kill
    // strangers.
    groups_.erase(std::remove(groups_.begin(), groups_.end(), pgid), groups_.end());
}

const std::shared_ptr<Cancellation>& thread_cancellation() { return t_cancellation; }

bool thread_cancelled() { return t_cancellation && t_cancellation->cancelled(); }

void check_cancellation() {
    if (thread_cancelled()) throw UserInterrupt{};
}

CancellationScope::CancellationScope(std::shared_ptr<Cancellation> cancellation)
    : previous_(std::exchange(t_cancellation, std::move(cancellation))) {}

// Scopes nest, the outer cancellation coming back here; a scope must end on the thread that made
// it, because the pointer is thread-local.
CancellationScope::~CancellationScope() { t_cancellation = std::move(previous_); }

}  // namespace vantu::common
