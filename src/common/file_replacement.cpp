#include "common/file_replacement.hpp"

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/fd_write.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/os_error.hpp"
#include "common/temp_files.hpp"

namespace vantu::common {

namespace fs = std::filesystem;

namespace {

// The file a program wrote for us (a rendered PDF) is read whole to be written in
// place: no more than this.
constexpr std::size_t kProgramOutputBytes = 1u << 30;

// The kernel's own limit on links followed in one path.
constexpr int kMostLinksFollowed = 40;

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
// (cut first, the blocks reserved past its end would go with it) and flushes it
// to disk. With `create` the file is made first, as a plain create makes it, and
// removed again when the write fails. `*touched` is set once the first byte may
// have been written.
void write_in_place(const fs::path& target, std::string_view content, const fs::path& shown, bool create = false,
                    bool* touched = nullptr) {
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(target.c_str(), flags, 0666);
    if (fd < 0) throw os_error(shown, errno);
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw os_error(shown, errno);
        if (!S_ISREG(st.st_mode)) throw NotARegularFileError(shown);
        reserve(fd, st.st_size, content.size(), shown);
        if (touched != nullptr) *touched = true;
        if (const int error = write_fully(fd, content)) throw os_error(shown, error);
        if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) throw os_error(shown, errno);
        if (::fsync(fd) != 0) throw os_error(shown, errno);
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

// Whether two looks at a file see the same file with the same bytes, as far as
// its size and times tell.
bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void ignore_signal(int) {}

// A process that holds a lease is sent SIGIO when another one opens the file,
// and SIGIO ends a process by default: it is caught and dropped instead (a
// handler, not SIG_IGN, so the programs we start still get the default).
void keep_lease_breaks_harmless() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction quiet {};
        quiet.sa_handler = ignore_signal;
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = SA_RESTART;
        ::sigaction(SIGIO, &quiet, nullptr);
    });
}

// Whether another process has the file open for writing, told by a read lease,
// which the kernel grants only while no descriptor of the file is open for
// writing (ours included: we hold none while taking it) and which an open for
// writing breaks. Readers never wait for it; an open for writing waits until it
// is let go: held across the rename, nobody opens the old file for writing
// between the look and the rename. Where no lease can be had for another reason
// (a file system without leases, a file we may not read), nobody is known to
// write it.
class WrittenElsewhere {
public:
    explicit WrittenElsewhere(const fs::path& file) {
        keep_lease_breaks_harmless();
        fd_ = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
            leased_ = true;
        } else {
            held_elsewhere_ = errno == EAGAIN;
        }
    }
    ~WrittenElsewhere() {
        if (leased_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        if (fd_ >= 0) ::close(fd_);
    }
    WrittenElsewhere(const WrittenElsewhere&) = delete;
    WrittenElsewhere& operator=(const WrittenElsewhere&) = delete;

    // True also when someone opened the file for writing since the lease was
    // taken: the kernel then asks us to give the lease up, and it reads F_UNLCK.
    bool now() const { return held_elsewhere_ || (leased_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK); }

    // The file looked at; -1 when it could not be opened.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool leased_ = false;
    bool held_elsewhere_ = false;
};

}  // namespace

FileReplacement::FileReplacement(const fs::path& path, std::string_view temp_suffix)
    : path_(path),
      target_(final_target(path)),
      old_(replaceable_file(target_, path)),
      // A new file is made as a plain create makes it; one that replaces another
      // stays private until it takes on the old one's mode.
      temp_(target_, temp_suffix, old_ ? 0600 : 0666) {}

const fs::path& FileReplacement::temp_path() const {
    if (!temp_.made()) throw os_error(path_, temp_.error());
    return temp_.path();
}

bool FileReplacement::renaming_keeps_the_file() const {
    return !old_ || (!stays_in_place(*old_, target_) && takes_on(*old_, target_, temp_.fd(), temp_.path()));
}

void FileReplacement::refuse_unwritable() const {
    // A file we may not write is not replaced either, as a write to it would be refused.
    if (old_ && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) throw os_error(path_, errno);
}

void FileReplacement::expect_unchanged_since(const struct ::stat& read) { read_as_ = read; }

void FileReplacement::check_unchanged(int fd) const {
    if (!read_as_) return;
    struct stat now {};
    struct stat named {};
    const bool looked = (fd >= 0 ? ::fstat(fd, &now) : ::stat(target_.c_str(), &now)) == 0;
    if (!looked || ::stat(target_.c_str(), &named) != 0 || named.st_dev != now.st_dev || named.st_ino != now.st_ino ||
        !same_state(now, *read_as_)) {
        throw FileChangedError(path_);
    }
}

fs::path kept_copy_name(const fs::path& target, int number) {
    const std::string name = "." + target.filename().string() + ".vantu-new";
    return target.parent_path() / (number > 1 ? name + "-" + std::to_string(number) : name);
}

namespace {

// Names tried for the kept copy before the write gives up: each is a copy a
// killed write left, which only the user may judge.
constexpr int kKeptCopyNames = 100;

}  // namespace

fs::path FileReplacement::keep_temp_beside() {
    for (int number = 1; number <= kKeptCopyNames; ++number) {
        const fs::path kept = kept_copy_name(target_, number);
        const int error = temp_.rename_to_free_name(kept);
        if (error == 0) return kept;
        if (error != EEXIST) throw os_error(path_, error);
    }
    throw os_error(path_, EEXIST);
}

void FileReplacement::flush_temp() const {
    // A descriptor closed already was flushed before a rename that failed.
    if (temp_.fd() >= 0 && ::fsync(temp_.fd()) != 0) throw os_error(path_, errno);
}

void FileReplacement::write_in_place_kept(std::string_view content) {
    // The temporary file, which holds the whole new text, is flushed to disk and
    // waits under a name no sweep takes until the file written in place is too.
    flush_temp();
    const fs::path kept = keep_temp_beside();
    sync_folder(folder_of(target_));
    bool touched = false;
    try {
        check_own_interrupt();  // the file is still as it was
        // Looked at last, so a program appending meanwhile has the least time
        // to append a line this write would take away.
        check_unchanged(-1);
        write_in_place(target_, content, path_, false, &touched);
    } catch (...) {
        // A file left as it was needs no copy; one the write may have reached keeps it.
        if (!touched) ::unlink(kept.c_str());
        throw;
    }
    ::unlink(kept.c_str());
}

void FileReplacement::write(std::string_view content) {
    // A file read and since removed is not made anew from what was read.
    if (read_as_ && !old_) throw FileChangedError(path_);
    refuse_unwritable();
    // Where no temporary file can be made beside it (a folder we may not write
    // in, a name too long to take the temporary name's additions), the file
    // itself may still be written, or created, with no copy of the new text.
    if (!temp_.made()) {
        check_own_interrupt();
        if (old_) check_unchanged(-1);
        return write_in_place(target_, content, path_, !old_);
    }
    if (const int error = write_fully(temp_.fd(), content)) throw os_error(path_, error);
    const auto in_place = [&] { write_in_place_kept(content); };
    if (!renaming_keeps_the_file()) return in_place();
    rename_into_place(in_place);
}

void FileReplacement::commit() {
    temp_path();  // throws when there is none
    // The program may have put a new file in the temporary one's place: the file
    // there now is what goes in place.
    if (const int error = temp_.reopen()) throw os_error(path_, error);
    old_ = replaceable_file(target_, path_);  // as the program's run left it
    refuse_unwritable();
    const auto in_place = [&] {
        const std::optional<std::string> bytes = read_file(temp_.path(), kProgramOutputBytes);
        if (!bytes) throw os_error(path_, EIO);
        write_in_place_kept(*bytes);
    };
    if (!renaming_keeps_the_file()) return in_place();
    rename_into_place(in_place);
}

void FileReplacement::rename_into_place(const std::function<void()>& write_in_place_instead) {
    std::optional<WrittenElsewhere> written_elsewhere;
    if (old_) written_elsewhere.emplace(target_);
    if (written_elsewhere) {
        // A file another program writes keeps its inode, so that program's
        // writes stay in it.
        if (written_elsewhere->now()) {
            written_elsewhere.reset();
            return write_in_place_instead();
        }
        // Flushed before the last look: a program that saves by renaming its own
        // file over this one during the flush is seen, not overwritten.
        flush_temp();
        check_unchanged(written_elsewhere->fd());
        // Read back last: an open for writing since the lease was granted waits
        // for it, and the new file is written in place for its sake.
        if (written_elsewhere->now()) {
            written_elsewhere.reset();
            return write_in_place_instead();
        }
    }
    if (!written_elsewhere) flush_temp();
    // The flush took the time: a Ctrl+C heard meanwhile still finds the file as it was.
    check_own_interrupt();
    // Rename over the old file so a crash leaves either the old or the new one.
    const int error = temp_.rename_over(target_);
    written_elsewhere.reset();
    if (error == 0) return sync_folder(folder_of(target_));
    // A file mounted over another is written, never renamed over.
    if (!old_ || error != EBUSY) throw os_error(path_, error);
    write_in_place_instead();
}

void replace_user_file(const fs::path& path, std::string_view content, const struct ::stat* unchanged_since) {
    FileReplacement replacement(path);
    if (unchanged_since != nullptr) replacement.expect_unchanged_since(*unchanged_since);
    replacement.write(content);
}

}  // namespace vantu::common
