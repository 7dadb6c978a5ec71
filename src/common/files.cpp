#include "common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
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
#include <sys/xattr.h>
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

// Creates a new file from `pattern`, its six X before the last `suffix_length`
// characters replaced by random letters or digits, with `mode` less the umask.
// Never opens a file that was there: -1 with errno set when none can be made.
int make_temp(std::string& pattern, std::size_t suffix_length, mode_t mode) {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int kAttempts = 100;
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
    const std::size_t at = pattern.size() - suffix_length - 6;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        for (std::size_t i = 0; i < 6; ++i) pattern[at + i] = kLetters[letter(random)];
        const int fd = ::open(pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes `content` to a new file made from `temp_template` (its last
// `suffix_length` characters kept after the random part), then renames it over
// `path`; the temporary file is removed on every failure, and errors name `path`.
// Without `flush_now` the flushes are handed to the background flusher.
void write_through_temp(const fs::path& path, const std::string& content, unsigned mode, std::string temp,
                        std::size_t suffix_length, bool flush_now = true) {
    const int fd = make_temp(temp, suffix_length, 0600);
    if (fd < 0) throw os_error(path, errno);
    try {
        // The mode is set before any byte is written, so a secret never sits in a
        // file others may read.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw os_error(path, errno);
        write_all(fd, content, path);
        if (flush_now && ::fsync(fd) != 0) throw os_error(path, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw os_error(path, error);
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

// ".<name>.tmp.XXXXXX" beside `path`.
std::string hidden_temp_name(const fs::path& path) {
    return (path.parent_path() / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
}

// The same, its folder made first.
std::string hidden_temp_beside(const fs::path& path) {
    ensure_parent(path);
    return hidden_temp_name(path);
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

// The name of the file whose replacement a temporary file of write_file_atomic's
// form ("." + target + ".tmp." + six characters) was; nullopt for another name.
std::optional<std::string_view> replaced_by_temp(std::string_view name) {
    constexpr std::string_view middle = ".tmp.";
    if (name.size() < 1 + middle.size() + 6 || name.front() != '.') return std::nullopt;
    if (!is_temp_suffix(name.substr(name.size() - 6))) return std::nullopt;
    const std::string_view rest = name.substr(0, name.size() - 6);
    if (!rest.ends_with(middle)) return std::nullopt;
    return rest.substr(1, rest.size() - 1 - middle.size());
}

}  // namespace

void remove_replacement_leftovers(const fs::path& dir, const std::vector<std::string>& endings) {
    std::string kind = "atomic";
    for (const std::string& ending : endings) kind += "\n" + ending;
    sweep_leftovers(dir, kind, [&](std::string_view name) {
        const std::optional<std::string_view> target = replaced_by_temp(name);
        return target && std::any_of(endings.begin(), endings.end(), [&](const std::string& ending) {
                   return target->size() > ending.size() && target->ends_with(ending);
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

namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMostLinksFollowed = 40;

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// The file `path` leads to: its symbolic links followed to the last one's
// target, which need not exist yet.
fs::path final_target(const fs::path& path) {
    fs::path file = path;
    for (int followed = 0;; ++followed) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
        if (followed == kMostLinksFollowed) throw os_error(path, ELOOP);
        std::error_code error;
        const fs::path target = fs::read_symlink(file, error);
        if (error) throw os_error(path, error.value());
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
}

// The regular file at `target` as it is now, nullopt when there is none yet.
std::optional<struct stat> replaceable_file(const fs::path& target, const fs::path& shown) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw os_error(shown, errno);
    }
    if (S_ISDIR(st.st_mode)) throw os_error(shown, EISDIR);
    if (!S_ISREG(st.st_mode)) throw NotARegularFileError(shown);
    return st;
}

// FileReplacement's temporary files of `file` that a kill left behind.
void remove_replacement_leftovers_of(const fs::path& file, std::string_view suffix) {
    const std::string name = file.filename().string();
    sweep_leftovers(folder_of(file), "user\n" + name + "\n" + std::string(suffix), [&](std::string_view entry) {
        if (!entry.ends_with(suffix)) return false;
        entry.remove_suffix(suffix.size());
        return replaced_by_temp(entry) == name;
    });
}

// Whether a new file renamed over `old` would differ from it in more than its
// bytes whatever we do, or the rename is not ours to make: another name of the
// same file would keep the old bytes, the file would change owner, or the folder
// is sticky (shared with others, whose names we leave alone).
bool stays_in_place(const struct stat& old, const fs::path& target) {
    if (old.st_nlink > 1 || old.st_uid != ::geteuid()) return true;
    struct stat folder {};
    return ::stat(folder_of(target).c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) != 0;
}

// A list or value read through a call that tells its size when given no room.
std::optional<std::string> sized_read(const std::function<ssize_t(char*, std::size_t)>& read) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const ssize_t got = read(bytes.data(), bytes.size());
    if (got < 0) return std::nullopt;  // ERANGE too: it grew meanwhile
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

using Attributes = std::map<std::string, std::string>;

// The extended attributes of a file with their values, an ACL among them; empty
// where the file system has none, nullopt when they cannot be read.
std::optional<Attributes> extended_attributes(const fs::path& file) {
    const char* path = file.c_str();
    const std::optional<std::string> names =
        sized_read([&](char* buffer, std::size_t size) { return ::llistxattr(path, buffer, size); });
    if (!names) return errno == ENOTSUP ? std::optional<Attributes>(Attributes{}) : std::nullopt;
    Attributes found;
    for (std::size_t at = 0; at < names->size();) {
        const std::string name(names->c_str() + at);
        at += name.size() + 1;
        const std::optional<std::string> value =
            sized_read([&](char* buffer, std::size_t size) { return ::lgetxattr(path, name.c_str(), buffer, size); });
        if (!value) return std::nullopt;
        found.emplace(name, *value);
    }
    return found;
}

// The permission bits a write into the file leaves: as the kernel does for a
// writer without the right to keep them, new contents lose set-user-ID, and
// set-group-ID where the group may run the file.
mode_t bits_after_writing(mode_t mode) {
    mode_t bits = mode & 07777;
    if (::geteuid() == 0) return bits;
    bits &= ~static_cast<mode_t>(S_ISUID);
    if (bits & S_IXGRP) bits &= ~static_cast<mode_t>(S_ISGID);
    return bits;
}

// Gives the new file the old one's group and permission bits; false when it
// cannot carry them, or when its extended attributes (an ACL among them) would
// not be the old one's.
bool takes_on(const struct stat& old, const fs::path& target, int temp_fd, const fs::path& temp) {
    struct stat now {};
    if (::fstat(temp_fd, &now) != 0) return false;
    // The group before the mode: a change of group clears the set-group-ID bit.
    if (now.st_gid != old.st_gid && ::fchown(temp_fd, static_cast<uid_t>(-1), old.st_gid) != 0) return false;
    const mode_t bits = bits_after_writing(old.st_mode);
    if (::fchmod(temp_fd, bits) != 0 || ::fstat(temp_fd, &now) != 0 || (now.st_mode & 07777) != bits) return false;
    const std::optional<Attributes> old_attributes = extended_attributes(target);
    return old_attributes && old_attributes == extended_attributes(temp);
}

// Reserves the blocks `size` bytes need before any is written, so a full disk
// fails the write while the file still holds its old bytes. A file system that
// cannot reserve is written without.
void reserve(int fd, off_t old_size, std::size_t size, const fs::path& shown) {
    if (size == 0) return;
    const off_t length = static_cast<off_t>(size);
    int result = 0;
    while ((result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length)) != 0 && errno == EINTR) {}
    if (result == 0) return;
    const int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS) return;
    // What a failed reservation took past the old end is given back.
    if (length > old_size) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old_size, length - old_size);
    throw os_error(shown, error);
}

// Writes `content` over the file's own bytes, then cuts the file to its length
// (cut first, the blocks reserved past its end would go with it). With `create`
// the file is made first, as a plain create makes it, and removed again when the
// write fails.
void write_in_place(const fs::path& target, std::string_view content, const fs::path& shown, bool create = false) {
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(target.c_str(), flags, 0666);
    if (fd < 0) throw os_error(shown, errno);
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw os_error(shown, errno);
        if (!S_ISREG(st.st_mode)) throw NotARegularFileError(shown);
        reserve(fd, st.st_size, content.size(), shown);
        if (const int error = write_fully(fd, content)) throw os_error(shown, error);
        if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) throw os_error(shown, errno);
    } catch (...) {
        ::close(fd);
        if (create) ::unlink(target.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        if (create) ::unlink(target.c_str());
        throw os_error(shown, error);
    }
}

}  // namespace

FileReplacement::FileReplacement(const fs::path& path, std::string_view temp_suffix)
    : path_(path), target_(final_target(path)), old_(replaceable_file(target_, path)) {
    remove_replacement_leftovers_of(target_, temp_suffix);
    std::string temp = hidden_temp_name(target_) + std::string(temp_suffix);
    // A new file is made as a plain create makes it; one that replaces another
    // stays private until it takes on the old one's mode.
    temp_fd_ = make_temp(temp, temp_suffix.size(), old_ ? 0600 : 0666);
    if (temp_fd_ < 0) {
        temp_error_ = errno;
        return;
    }
    temp_ = temp;
}

FileReplacement::~FileReplacement() {
    if (temp_fd_ >= 0) ::close(temp_fd_);
    if (!temp_.empty() && !renamed_) ::unlink(temp_.c_str());
}

const fs::path& FileReplacement::temp_path() const {
    if (temp_.empty()) throw os_error(path_, temp_error_);
    return temp_;
}

bool FileReplacement::renaming_keeps_the_file(int temp_fd) const {
    return !old_ || (!stays_in_place(*old_, target_) && takes_on(*old_, target_, temp_fd, temp_));
}

void FileReplacement::refuse_unwritable() const {
    // A file we may not write is not replaced either, as a write to it would be refused.
    if (old_ && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) throw os_error(path_, errno);
}

void FileReplacement::write(std::string_view content) {
    refuse_unwritable();
    // Where no temporary file can be made beside it (a folder we may not write
    // in, a name too long to take the temporary name's additions), the file
    // itself may still be written, or created.
    if (temp_.empty()) return write_in_place(target_, content, path_, !old_);
    if (!renaming_keeps_the_file(temp_fd_)) return write_in_place(target_, content, path_);
    if (const int error = write_fully(temp_fd_, content)) throw os_error(path_, error);
    rename_into_place([&] { write_in_place(target_, content, path_); });
}

void FileReplacement::commit() {
    temp_path();  // throws when there is none
    // The program may have put a new file in the temporary one's place: the file
    // there now is what goes in place.
    ::close(std::exchange(temp_fd_, -1));
    temp_fd_ = ::open(temp_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (temp_fd_ < 0) throw os_error(path_, errno);
    old_ = replaceable_file(target_, path_);  // as the program's run left it
    refuse_unwritable();
    const auto in_place = [&] {
        const std::optional<std::string> bytes = read_file(temp_);
        if (!bytes) throw os_error(path_, EIO);
        write_in_place(target_, *bytes, path_);
    };
    if (!renaming_keeps_the_file(temp_fd_)) return in_place();
    rename_into_place(in_place);
}

void FileReplacement::rename_into_place(const std::function<void()>& write_in_place_instead) {
    if (::fsync(temp_fd_) != 0) throw os_error(path_, errno);
    if (::close(std::exchange(temp_fd_, -1)) != 0) throw os_error(path_, errno);
    // Rename over the old file so a crash leaves either the old or the new one.
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
        renamed_ = true;
        sync_dir(folder_of(target_));
        return;
    }
    const int error = errno;
    // A file mounted over another is written, never renamed over.
    if (!old_ || error != EBUSY) throw os_error(path_, error);
    write_in_place_instead();
}

void replace_user_file(const fs::path& path, std::string_view content) { FileReplacement(path).write(content); }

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
