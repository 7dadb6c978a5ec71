#pragma once
// Files: the data folder, whole-file reads, replace-by-rename writes and advisory locks.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantu::common {

namespace fs = std::filesystem;

fs::path home_dir();     // $HOME, else the password database
fs::path vantu_home();   // home_dir() / ".vantu" (not created)

std::optional<std::string> read_file(const fs::path& path);
// Creates the folder and its parents with `mode` where missing.
void ensure_dir(const fs::path& dir, unsigned mode = 0755);
// Writes a temp file in the same folder, fsyncs it and renames it over `path`,
// so a crash leaves either the old or the new file. The file gets exactly `mode`
// (set before the content is written); missing parent folders are created.
// Throws std::runtime_error ("[Errno N] text: 'path'").
void write_file_atomic(const fs::path& path, const std::string& content, unsigned mode = 0644);
// Appends bytes with O_APPEND, creating the file (and missing parent folders)
// with `mode`. Throws std::runtime_error.
void append_file(const fs::path& path, const std::string& content, unsigned mode = 0644);

// The familiar "[Errno 2] No such file or directory: 'path'" error.
std::runtime_error os_error(const fs::path& path, int error);
// Writes every byte to the descriptor, retrying short writes; throws os_error.
void write_all(int fd, const std::string& content, const fs::path& path);

// An exclusive advisory lock (flock) on a lock file, held for the object's life.
// The constructor waits for the lock; it throws std::runtime_error when the lock
// file cannot be opened. A missing lock file is created with `mode`.
class FileLock {
public:
    explicit FileLock(const fs::path& lock_path, unsigned mode = 0644);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
private:
    int fd_ = -1;
};

}  // namespace vantu::common
