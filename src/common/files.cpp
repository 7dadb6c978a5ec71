#include "common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_write.hpp"
#include "common/process_wide.hpp"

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

// Syncs the folder so the rename itself survives a crash.
void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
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

// Opens the lock file without following a link in its place. With `create`, a
// link there is replaced by a regular file, so a lock never writes (its holder's
// pid) into whatever the link leads to.
int open_lock_file(const fs::path& lock_path, bool create, mode_t mode = kLockFileMode) {
    if (create) ensure_parent(lock_path);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    for (int attempt = 1;; ++attempt) {
        const int fd = ::open(lock_path.c_str(), flags, mode);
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

std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;  // e.g. a directory
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

void ensure_dir(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw os_error(dir, ENOTDIR);
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) ensure_dir(parent, mode);
    const unsigned own_mode = is_in_vantu_home(dir) ? kPrivateFolderMode : mode;
    if (::mkdir(dir.c_str(), static_cast<mode_t>(own_mode)) != 0 && errno != EEXIST) {
        throw os_error(dir, errno);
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
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
            sync_dir(path.parent_path());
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

// Writes `content` to a new file made from `temp_template` (its last
// `suffix_length` characters kept after the random part), then renames it over
// `path`; the temporary file is removed on every failure. Without `flush_now`
// the flushes are handed to the background flusher.
void write_through_temp(const fs::path& path, const std::string& content, unsigned mode, std::string temp,
                        int suffix_length, bool flush_now = true) {
    const int fd = ::mkostemps(temp.data(), suffix_length, O_CLOEXEC);
    if (fd < 0) throw os_error(path, errno);
    try {
        // The mode is set before any byte is written, so a secret never sits in a
        // file others may read.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw os_error(temp, errno);
        write_all(fd, content, temp);
        if (flush_now && ::fsync(fd) != 0) throw os_error(temp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw os_error(temp, error);
    }
    // Rename over the old file so a crash leaves either the old or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw os_error(path, error);
    }
    if (flush_now) {
        sync_dir(path.parent_path());
    } else {
        flusher().hand_over(path);
    }
}

}  // namespace

namespace {

// ".<name>.tmp.XXXXXX" beside `path`, its folder made first.
std::string hidden_temp_beside(const fs::path& path) {
    ensure_parent(path);
    return (path.parent_path() / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::string& content, unsigned mode) {
    write_through_temp(path, content, mode, hidden_temp_beside(path), 0);
}

void write_rebuildable_file(const fs::path& path, const std::string& content, unsigned mode) {
    write_through_temp(path, content, mode, hidden_temp_beside(path), 0, false);
}

void wait_for_pending_flushes() { flusher().wait_idle(); }

void replace_file(const fs::path& path, const std::string& content, unsigned mode) {
    write_through_temp(path, content, mode, (path.parent_path() / (path.stem().string() + "-XXXXXX.tmp")).string(), 4);
}

namespace {

// The six characters mkstemp puts in place of XXXXXX.
bool is_temp_suffix(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// Removes the regular files of `dir` that `is_leftover` names and that are older
// than an hour, the first time a process asks for `dir` and `kind`.
void sweep_leftovers(const fs::path& dir, const std::string& kind,
                     const std::function<bool(std::string_view name)>& is_leftover) {
    auto& swept = process_wide<std::set<std::pair<std::string, std::string>>, struct SweptFolders>();
    if (!swept.with([&](auto& done) { return done.emplace(dir.string(), kind).second; })) return;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_leftover(it->path().filename().native())) continue;
        std::error_code file_error;
        if (!it->is_regular_file(file_error)) continue;
        const auto written = fs::last_write_time(it->path(), file_error);
        if (!file_error && written < cutoff) fs::remove(it->path(), file_error);
    }
}

}  // namespace

void remove_replacement_leftovers(const fs::path& dir, const std::vector<std::string>& endings) {
    std::string kind = "atomic";
    for (const std::string& ending : endings) kind += "\n" + ending;
    sweep_leftovers(dir, kind, [&](std::string_view name) {
        // "." + target + ".tmp." + six characters
        constexpr std::string_view middle = ".tmp.";
        if (name.size() < 1 + middle.size() + 6 || name.front() != '.') return false;
        if (!is_temp_suffix(name.substr(name.size() - 6))) return false;
        const std::string_view rest = name.substr(0, name.size() - 6);
        if (!rest.ends_with(middle)) return false;
        const std::string_view target = rest.substr(1, rest.size() - 1 - middle.size());
        return std::any_of(endings.begin(), endings.end(), [&](const std::string& ending) {
            return target.size() > ending.size() && target.ends_with(ending);
        });
    });
}

void remove_replace_file_leftovers(const fs::path& file) {
    const std::string stem = file.stem().string();
    sweep_leftovers(file.parent_path(), "replace\n" + stem, [&](std::string_view name) {
        // stem + "-" + six characters + ".tmp"
        constexpr std::string_view tail = ".tmp";
        if (name.size() != stem.size() + 1 + 6 + tail.size()) return false;
        return name.starts_with(stem) && name[stem.size()] == '-' && is_temp_suffix(name.substr(stem.size() + 1, 6)) &&
               name.ends_with(tail);
    });
}

void append_file(const fs::path& path, const std::string& content, unsigned mode) {
    ensure_parent(path);
    // Never through a link: what the link leads to is not ours to write.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) throw os_error(path, errno);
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
