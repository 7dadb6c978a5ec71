#include "common/file_update_lock.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.hpp"
#include "common/interrupt.hpp"
#include "common/os_error.hpp"

namespace vantu::common {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How often a wait looks at the user's interrupt.
constexpr std::chrono::milliseconds kInterruptCheck{100};

// A blocking flock made on a thread of its own, so that its caller can stop
// waiting: the thread tells it is done through a pipe.
struct LockWait {
    int done[2] = {-1, -1};
    std::atomic<int> error{0};
    LockWait() = default;
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;
    ~LockWait() {
        for (const int fd : done)
            if (fd >= 0) ::close(fd);
    }
};

void start_waiting(const std::shared_ptr<LockWait>& wait, int copy) {
    std::thread([wait, copy] {
        int error = 0;
        while (::flock(copy, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        wait->error = error;
        // The lock belongs to the open file, which the caller's descriptor keeps
        // open; a caller that gave up has closed its own, and closing this one
        // lets the lock go again.
        ::close(copy);
        const char byte = 1;
        [[maybe_unused]] const ssize_t told = ::write(wait->done[1], &byte, 1);
    }).detach();
}

// Locks `fd` before `deadline`: true when locked, false when the file system
// does not lock. A blocking wait is woken as soon as the holder lets go, so a
// process that edits again and again cannot keep another from its turn.
bool lock_before(int fd, Clock::time_point deadline, const fs::path& shown, std::chrono::milliseconds most) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        auto wait = std::make_shared<LockWait>();
        if (::pipe2(wait->done, O_CLOEXEC) != 0) throw os_error(shown, errno);
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) throw os_error(shown, errno);
        start_waiting(wait, copy);
        const bool interruptible = on_interrupt_thread();
        for (;;) {
            if (interruptible) check_interrupt();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw UpdateLockTimeout(shown, std::chrono::ceil<std::chrono::seconds>(most));
            }
            pollfd done{wait->done[0], POLLIN, 0};
            if (::poll(&done, 1, static_cast<int>(std::min(left, kInterruptCheck).count())) > 0) break;
        }
        return wait->error == 0;
    }
    return true;
}

// Whether `path` still names the open file `fd`.
bool still_names(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

UpdateLockTimeout::UpdateLockTimeout(const fs::path& shown, std::chrono::seconds waited)
    : std::runtime_error("Another vantu process kept " + shown.string() + " locked for its own change for " +
                         std::to_string(waited.count()) + " s: the file was not changed; try again") {}

FileUpdateLock::FileUpdateLock(const fs::path& file, const fs::path& shown, std::chrono::milliseconds most) {
    const auto deadline = Clock::now() + most;
    for (;;) {
        const int fd = open_regular_file(file);
        if (fd < 0) return;
        struct stat st {};
        bool locked = false;
        try {
            locked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_before(fd, deadline, shown, most);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (!locked) {
            ::close(fd);
            return;
        }
        if (still_names(fd, file)) {
            fd_ = fd;
            return;
        }
        ::close(fd);
        if (Clock::now() >= deadline) throw UpdateLockTimeout(shown, std::chrono::ceil<std::chrono::seconds>(most));
    }
}

FileUpdateLock::~FileUpdateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

}  // namespace vantu::common
