#pragma once
// Files: the data folder, whole-file reads, replace-by-rename writes and advisory locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "common/os_error.hpp"

namespace vantu::common {

std::filesystem::path home_dir();    // $HOME, else the password database
std::filesystem::path vantu_home();  // home_dir() / ".vantu" (not created)

std::optional<std::string> read_file(const std::filesystem::path& path);
// Creates the folder and its parents with `mode` where missing. vantu_home() and
// every folder below it are created 0700 whatever `mode` says: they hold
// credentials and conversations.
void ensure_dir(const std::filesystem::path& dir, unsigned mode = 0755);
// Writes a temp file in the same folder, fsyncs it and renames it over `path`,
// so a crash leaves either the old or the new file. The file gets exactly `mode`
// (set before the content is written); missing parent folders are created.
// Throws std::runtime_error ("[Errno N] text: 'path'").
void write_file_atomic(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
// The same write-then-rename for a file that can be rebuilt from others (an
// index, a session list): the caller does not wait for the disk, a background
// thread flushes the file and its folder right after. Until then a power cut
// leaves the old file (a rename over it waits for the new data on ext4), or,
// for a file that is new, at worst an empty one that its reader rebuilds.
void write_rebuildable_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
// Waits until every flush write_rebuildable_file handed over is done (tests, exit).
void wait_for_pending_flushes();
// The same write-then-rename, for files whose folder must already exist: the
// temporary file is "<random>.tmp" beside `path` and no folder is created.
void replace_file(const std::filesystem::path& path, const std::string& content, unsigned mode);
// A process killed while it replaced a file leaves its temporary file behind:
// write_file_atomic's "." + name + ".tmp.XXXXXX" and replace_file's stem +
// "-XXXXXX.tmp" (XXXXXX: six letters or digits). These remove such files once they
// are older than an hour (a younger one may belong to a write running now in
// another process), sweeping each folder once per process.
// write_file_atomic's, in `dir`, of the files whose names end with one of `endings`:
void remove_replacement_leftovers(const std::filesystem::path& dir, const std::vector<std::string>& endings);
// replace_file's, of `file`:
void remove_replace_file_leftovers(const std::filesystem::path& file);

// A FIFO, device or socket where a user's file was to be replaced: writing one is
// no file edit, and renaming over it would take it away.
class NotARegularFileError : public std::runtime_error {
public:
    explicit NotARegularFileError(const std::filesystem::path& path)
        : std::runtime_error("Not a regular file: " + path.string()) {}
};

// A user's file (one the model asked to write, not one of ours) replaced whole or
// not at all. The new bytes go to a temporary file in the folder of the file (of
// the last target when the path is a symbolic link, which stays a link), named as
// write_file_atomic names its own ("." + name + ".tmp.XXXXXX" + suffix), flushed to
// disk and renamed over the file: a failure or a kill leaves the old file as it was,
// and a failure leaves no temporary file. Leftovers of killed replacements of the
// same file, older than an hour, are removed when it is replaced again.
// The replaced file keeps its permission bits and group; a new file gets 0666 less
// the umask, as a plain create would; a file we may not write is refused (EACCES),
// as a write to it would be. Where a rename would change what the file is or
// cannot be done (other hard links, another owner, extended attributes or an ACL
// the new file would not carry, a sticky folder, a file mounted over, no temporary
// file possible beside it: a folder we may not write in, a name too long), the new
// size is first reserved on disk and the bytes are then written in place: a full
// disk leaves the file as it was, a kill during that write does not, and a file
// system that cannot reserve is written without. (A new file that cannot have a
// temporary one is created and written directly, and removed if that fails.)
// Every error names `path` as the caller gave it, never the temporary file: an
// OsError, or NotARegularFileError for a FIFO, device or socket, which is never
// replaced; a folder at the path fails with EISDIR.
class FileReplacement {
public:
    explicit FileReplacement(const std::filesystem::path& path, std::string_view temp_suffix = {});
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes `content` the file's bytes.
    void write(std::string_view content);

    // For a program that writes the new file itself: the temporary file to write,
    // then commit() to put its bytes in place. Throws when none could be made.
    const std::filesystem::path& temp_path() const;
    void commit();

private:
    void refuse_unwritable() const;
    bool renaming_keeps_the_file(int temp_fd) const;
    void rename_into_place(const std::function<void()>& write_in_place_instead);

    std::filesystem::path path_;    // as the caller named it
    std::filesystem::path target_;  // the file itself, links followed
    std::optional<struct ::stat> old_;
    std::filesystem::path temp_;
    int temp_fd_ = -1;
    int temp_error_ = 0;  // why no temporary file could be made
    bool renamed_ = false;
};

void replace_user_file(const std::filesystem::path& path, std::string_view content);

// Appends bytes with O_APPEND, creating the file (and missing parent folders)
// with `mode`. A symbolic link in the file's place is never written through: the
// append fails with an OsError of ELOOP. An append that fails, or writes only part of `content`, is cut
// back to the file's length before it, so the file never ends in a torn record.
// Throws std::runtime_error.
void append_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);

// Writes every byte to the descriptor, retrying short writes; throws os_error.
void write_all(int fd, const std::string& content, const std::filesystem::path& path);

// Reads up to `length` bytes from `offset` of the descriptor, retrying short
// reads; fewer where the file ends first. The error number when a read fails.
struct ReadAt {
    std::string bytes;
    int error = 0;
};
ReadAt read_at(int fd, std::uint64_t offset, std::size_t length);

// An open descriptor, closed with the object.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// An exclusive advisory lock (flock) on a lock file, held for the object's life
// and released when the process ends in any way. A missing lock file is created
// with `mode` (0600 unless said); a symbolic link in its place is replaced by a
// regular file, never followed. A lock file that another process moves or
// replaces while we wait is opened anew, so the lock held is on the file the
// path names.
// The constructor waits for the lock; it throws std::runtime_error when the lock
// file cannot be opened.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lock_path, unsigned mode = 0600);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    enum class Mode { Exclusive, Shared };
    // Takes the lock without waiting: nullptr when another holder keeps it (a
    // shared lock is kept from only by an exclusive one). With `create` false a
    // missing lock file counts as free and gives nullptr with *missing set.
    // Throws std::runtime_error when the lock file cannot be opened.
    static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& lock_path, Mode mode = Mode::Exclusive,
                                                 bool create = true, bool* missing = nullptr);

    // The open lock file, for a holder that records something in it.
    int fd() const { return fd_; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vantu::common
