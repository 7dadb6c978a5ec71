#include "sessions/session_lock.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "sessions/damaged_files.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;
using common::FileLock;

namespace {

// A look at the lock (holder()) holds it shared for an instant; a claim made in
// that instant is tried again for a while before it counts as refused.
constexpr int kClaimAttempts = 20;
constexpr auto kClaimPause = std::chrono::milliseconds(10);
// A holder that is gone may have left its lock to a child it forked that has not
// yet started its program (which closes the lock file): such a lock goes within
// milliseconds, so the claim waits for it this long before it counts as refused.
constexpr auto kDeadHolderWait = std::chrono::seconds(1);
constexpr auto kDeadHolderPause = std::chrono::milliseconds(10);
// The holder writes its pid just after it takes the lock.
constexpr int kPidReadAttempts = 50;
constexpr auto kPidReadPause = std::chrono::milliseconds(10);
// A pid and its line break take far less; a longer lock file names nobody.
constexpr std::size_t kPidTextBytes = 64;

void record_pid(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return;  // the pid only words the refusal message
    const char* data = text.data();
    std::size_t left = text.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, data, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::optional<pid_t> pid_in(const fs::path& lock_file) {
    const auto text = common::read_file(lock_file, kPidTextBytes);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    try {
        std::size_t used = 0;
        const long pid = std::stol(*text, &used);
        if (pid > 0 && used + 1 == text->size()) return static_cast<pid_t>(pid);
    } catch (const std::exception&) {}
    return std::nullopt;
}

pid_t holder_pid(const fs::path& lock_file) {
    for (int attempt = 0; attempt < kPidReadAttempts; ++attempt) {
        if (const auto pid = pid_in(lock_file)) return *pid;
        std::this_thread::sleep_for(kPidReadPause);
    }
    return 0;
}

// Whether the process is still there to hold anything: a zombie has closed its
// files already.
bool is_running(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == EPERM;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::optional<std::string> text = common::read_file(path, common::kProcFileBytes);
    if (!text) return errno != ENOENT;  // cannot tell: taken as running
    const std::string_view stat(*text);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
    const char state = stat[name_end + 2];
    return state != 'Z' && state != 'X';
}

// Takes the lock file without waiting; a folder, FIFO, device or socket in its
// place is kept aside first.
std::unique_ptr<FileLock> try_lock(const fs::path& lock_file, FileLock::Mode mode) {
    try {
        return FileLock::try_acquire(lock_file, mode);
    } catch (const common::OsError& error) {
        if (!common::not_regular_file(error.error()) || !keep_folder_aside(lock_file)) throw;
    }
    return FileLock::try_acquire(lock_file, mode);
}

// Takes the session when it is free or only looked at; nullptr while another
// process holds it.
std::unique_ptr<FileLock> claim(const fs::path& lock_file) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (auto lock = try_lock(lock_file, FileLock::Mode::Exclusive)) {
            record_pid(lock->fd());
            return lock;
        }
        // Held shared means someone only looked; held exclusive means another vantu.
        if (!try_lock(lock_file, FileLock::Mode::Shared)) break;
        std::this_thread::sleep_for(kClaimPause);
    }
    return nullptr;
}

}  // namespace

SessionLock::SessionLock(std::unique_ptr<FileLock> lock) : lock_(std::move(lock)) {}

SessionLock::~SessionLock() = default;

std::unique_ptr<SessionLock> SessionLock::acquire(const fs::path& lock_file, pid_t* holder) {
    std::unique_ptr<FileLock> lock = claim(lock_file);
    if (!lock) {
        pid_t named = holder_pid(lock_file);
        const auto deadline = std::chrono::steady_clock::now() + kDeadHolderWait;
        while (named > 0 && !is_running(named) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kDeadHolderPause);
            if ((lock = claim(lock_file))) break;
            named = pid_in(lock_file).value_or(named);  // a new holder names itself
        }
        if (!lock) {
            if (holder != nullptr) *holder = named;
            return nullptr;
        }
    }
    return std::unique_ptr<SessionLock>(new SessionLock(std::move(lock)));
}

std::optional<pid_t> SessionLock::holder(const fs::path& lock_file) {
    bool missing = false;
    try {
        if (FileLock::try_acquire(lock_file, FileLock::Mode::Shared, false, &missing) || missing) return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;  // a lock that cannot be looked at is left to the claim to find out
    }
    return holder_pid(lock_file);
}

std::string open_elsewhere_text(pid_t holder) {
    return "This session is open in another vantu (pid " + (holder > 0 ? std::to_string(holder) : "?") + ")";
}

}  // namespace vantu::sessions
