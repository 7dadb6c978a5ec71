#pragma once
// Files: the data folder, replace-by-rename writes and advisory locks (reads: common/file_reader.hpp).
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

// Creates the folder and its parents with `mode` where missing. vantu_home() and
// every folder below it are created 0700 whatever `mode` says: they hold
// credentials and conversations.
void ensure_dir(const std::filesystem::path& dir, unsigned mode = 0755);
// Writes a TempFile in the same folder (common/temp_files.hpp, whose sweep
// removes what killed writers left), fsyncs it and renames it over `path`,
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
// The same write-then-rename, for files whose folder must already exist: no
// folder is created, and the temporary file's name ends in ".tmp".
void replace_file(const std::filesystem::path& path, const std::string& content, unsigned mode);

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
// The lock file is opened without waiting and only a regular file is kept.
// The constructor waits for the lock; it throws std::runtime_error when the lock
// file cannot be opened: an OsError of EISDIR for a folder at its name, ENXIO for
// a FIFO, device or socket (common::not_regular_file).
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
