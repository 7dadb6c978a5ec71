#include "common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_write.hpp"
#include "common/file_reader.hpp"
#include "common/temp_files.hpp"

namespace vantu::common {

namespace fs = std::filesystem;

void write_all(int fd, const std::string& content, const fs::path& path) {
    if (const int error = write_fully(fd, content)) throw os_error(path, error);
}

ReadAt read_at(int fd, std::uint64_t offset, std::size_t length) {
    ReadAt read;
    read.bytes.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, read.bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read.error = errno;
            break;
        }
        if (n == 0) break;  // the file ends first
        done += static_cast<std::size_t>(n);
    }
    read.bytes.resize(done);
    return read;
}

FileDescriptor::~FileDescriptor() { ::close(fd_); }

namespace {

void ensure_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) ensure_dir(parent);
}

constexpr unsigned kPrivateFolderMode = 0700;
constexpr mode_t kLockFileMode = 0600;

bool is_in_vantu_home(const fs::path& dir) {
    const fs::path home = vantu_home().lexically_normal();
    const fs::path folder = dir.lexically_normal();
    return std::mismatch(home.begin(), home.end(), folder.begin(), folder.end()).first == home.end();
}

// A few tries are enough: each one only loses to another process that replaced
// the same link or moved the same lock file at that very moment.
constexpr int kLockOpenAttempts = 8;

// Keeps the lock file open when it is a regular file; anything else at its name
// (a FIFO, a terminal, a device, a socket) is closed again, never written (a
// holder's pid) nor waited on: -1 with errno ENXIO, EISDIR for a folder.
int only_regular_lock(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
}

// Opens the lock file without following a link in its place, without waiting and
// never as the controlling terminal. With `create`, a link there is replaced by a
// regular file, so a lock never writes (its holder's pid) into whatever the link
// leads to.
int open_lock_file(const fs::path& lock_path, bool create, mode_t mode = kLockFileMode) {
    if (create) ensure_parent(lock_path);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    for (int attempt = 1;; ++attempt) {
        const int fd = only_regular_lock(::open(lock_path.c_str(), flags, mode));
        if (fd >= 0 || errno != ELOOP || !create || attempt >= kLockOpenAttempts) return fd;
        struct stat st {};
        if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(lock_path.c_str());
    }
}

// Whether the locked file is still the one the path names: between our open and
// our lock another process may have replaced a link there or moved the file.
bool still_in_place(int fd, const fs::path& lock_path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

fs::path vantu_home() { return home_dir() / ".vantu"; }

void ensure_dir(const fs::path& dir, unsigned mode) {
    // A path no folder call takes fails before anything is made; below that
    // length the missing folders are found by a loop, as a path from outside
    // may have thousands of parts.
    if (dir.native().size() >= PATH_MAX) throw os_error(dir, ENAMETOOLONG);
    std::vector<fs::path> missing;  // deepest first
    for (fs::path at = dir; !at.empty();) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            throw os_error(at, ENOTDIR);
        }
        fs::path parent = at.parent_path();
        missing.push_back(std::move(at));
        if (parent == missing.back()) break;
        at = std::move(parent);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        const unsigned own_mode = is_in_vantu_home(*folder) ? kPrivateFolderMode : mode;
        if (::mkdir(folder->c_str(), static_cast<mode_t>(own_mode)) != 0 && errno != EEXIST) {
            throw os_error(*folder, errno);
        }
    }
}

namespace {

class Flusher;
Flusher& flusher();

// Flushes files written by write_rebuildable_file, one at a time, off the caller's thread.
class Flusher {
public:
    Flusher() {
        // A forked child (a test's writer process) has no flusher thread: it starts
        // its own, and the lock is held across the fork so it never inherits a held one.
        ::pthread_atfork([] { flusher().mutex_.lock(); }, [] { flusher().mutex_.unlock(); },
                         [] {
                             Flusher& self = flusher();
                             self.running_ = false;
                             self.waiting_.clear();  // the parent flushes what it wrote
                             self.mutex_.unlock();
                         });
    }
    void hand_over(const fs::path& path) {
        std::lock_guard lock(mutex_);
        if (std::find(waiting_.begin(), waiting_.end(), path) == waiting_.end()) waiting_.push_back(path);
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !running_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!waiting_.empty()) {
            const fs::path path = waiting_.front();
            waiting_.pop_front();
            lock.unlock();
            // The file as it is now: a later write of it is flushed by this as well.
            const int fd = open_regular_file(path, false);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
            sync_folder(path.parent_path());
            lock.lock();
        }
        running_ = false;
        idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<fs::path> waiting_;
    bool running_ = false;
};

Flusher& flusher() {
    static auto* one = new Flusher;  // never destroyed: its thread may outlive main
    return *one;
}

// Writes `content` to a TempFile beside `path` (`suffix` after its random
// part), then renames it over `path`; the temporary file is removed on every
// failure, and errors name `path`. Without `flush_now` the flushes are handed to
// the background flusher.
void write_through_temp(const fs::path& path, const std::string& content, unsigned mode, std::string_view suffix,
                        bool flush_now = true) {
    TempFile temp(path, suffix, 0600);
    if (!temp.made()) throw os_error(path, temp.error());
    // The mode is set before any byte is written, so a secret never sits in a
    // file others may read.
    if (::fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) throw os_error(path, errno);
    write_all(temp.fd(), content, path);
    if (flush_now && ::fsync(temp.fd()) != 0) throw os_error(path, errno);
    // Rename over the old file so a crash leaves either the old or the new one.
    if (const int error = temp.rename_over(path)) throw os_error(path, error);
    if (flush_now) {
        sync_folder(path.parent_path());
    } else {
        flusher().hand_over(path);
    }
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::string& content, unsigned mode) {
    ensure_parent(path);
    write_through_temp(path, content, mode, {});
}

void write_rebuildable_file(const fs::path& path, const std::string& content, unsigned mode) {
    ensure_parent(path);
    write_through_temp(path, content, mode, {}, false);
}

void wait_for_pending_flushes() { flusher().wait_idle(); }

void replace_file(const fs::path& path, const std::string& content, unsigned mode) {
    write_through_temp(path, content, mode, ".tmp");
}

void append_file(const fs::path& path, const std::string& content, unsigned mode) {
    ensure_parent(path);
    // Never through a link: what the link leads to is not ours to write.
    // Nor into a FIFO or a device, which would keep us waiting: only a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                          static_cast<mode_t>(mode));
    if (fd < 0) throw os_error(path, errno == ENXIO || errno == EWOULDBLOCK ? ENXIO : errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        throw os_error(path, ENXIO);
    }
    // Held on the file itself while it is written, so cutting back a failed append
    // can never take away a record another process appended meanwhile.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        const int error = errno;
        ::close(fd);
        throw os_error(path, error);
    }
    if (const int error = write_fully(fd, content)) {
        // A full disk or a size limit may have taken part of the record: the file
        // goes back to its length before, so no torn record is ever read later.
        [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
        ::close(fd);
        throw os_error(path, error);
    }
    ::close(fd);
}

FileLock::FileLock(const fs::path& lock_path, unsigned mode) {
    for (int attempt = 1;; ++attempt) {
        fd_ = open_lock_file(lock_path, true, mode);
        if (fd_ < 0) throw os_error(lock_path, errno);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd_);
            throw os_error(lock_path, error);
        }
        if (attempt >= kLockOpenAttempts || still_in_place(fd_, lock_path)) return;
        ::close(fd_);
    }
}

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& lock_path, Mode mode, bool create, bool* missing) {
    if (missing != nullptr) *missing = false;
    for (int attempt = 1;; ++attempt) {
        const int fd = open_lock_file(lock_path, create);
        if (fd < 0) {
            if (!create && errno == ENOENT) {
                if (missing != nullptr) *missing = true;
                return nullptr;
            }
            throw os_error(lock_path, errno);
        }
        const int operation = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
        while (::flock(fd, operation) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return nullptr;
            throw os_error(lock_path, error);
        }
        if (attempt >= kLockOpenAttempts || still_in_place(fd, lock_path))
            return std::unique_ptr<FileLock>(new FileLock(fd));
        ::close(fd);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace vantu::common
