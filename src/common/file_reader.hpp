#pragma once
// The one way in for the bytes of a file vantu did not write this very moment: a
// session or store file, a settings file, a path a tool or the model names, a
// media file. A file is opened without waiting (for a FIFO's writer, a device)
// and never as the controlling terminal, only a regular file is taken, no more
// than the caller's bound is read, and a read that has to wait for data ends at
// the user's interrupt (common/interrupt.hpp).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantu::common {

// Bounds of the callers, in bytes: a file past its bound is refused (EFBIG), never
// read whole.
inline constexpr std::size_t kSettingsFileBytes = 16u << 20;  // settings, credentials, small records
inline constexpr std::size_t kStoreFileBytes = 256u << 20;    // the store's own files, memory, input history
inline constexpr std::size_t kProcFileBytes = 1u << 20;       // a /proc file
// The most of a file the tools read whole as text (larger files go in line
// ranges), and so the largest text any tool puts in its result.
inline constexpr std::size_t kWholeTextReadBytes = 50u << 20;

// Opens `path` to read it: O_NONBLOCK and O_NOCTTY, so neither a FIFO without a
// writer nor a terminal keeps us or becomes ours; with `follow_links` false a link
// in its place is refused (ELOOP). Only a regular file is kept. The descriptor
// stays non-blocking, for read_piece to hear the user's interrupt while a file
// such as /proc/kmsg has nothing to give yet. -1 with errno set: EISDIR for a
// folder, ENXIO for a FIFO, device or socket (not_regular_file()).
int open_regular_file(const std::filesystem::path& path, bool follow_links = true);
// The same for `name` in the folder open as `dir_fd`; `st` (when given) gets the
// file's status as it was opened.
int open_regular_file_at(int dir_fd, const char* name, bool follow_links, struct stat* st = nullptr);

// Whether an error number of open_regular_file (or of a lock file's open) means
// something other than a regular file stands at the name: a folder, a FIFO, a
// device or a socket.
bool not_regular_file(int error);

// Appends at most `limit` bytes from `fd` (opened by open_regular_file) to `out`:
// the count read, 0 at the end of the file, -1 with errno set when the read fails.
// A read that finds nothing yet waits for data; on the conversation's thread the
// user's interrupt ends that wait with UserInterrupt.
long read_piece(int fd, std::string& out, std::size_t limit);
// The same into `data`, which has room for `limit` bytes.
long read_piece(int fd, char* data, std::size_t limit);

// A whole read: the bytes, or the error number that ended it (EFBIG when the file
// holds more than the bound).
struct FileBytes {
    std::string bytes;
    int error = 0;
};
// The whole regular file at `path`, read in pieces, no more than `max_bytes`.
FileBytes read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// The last `max_bytes` bytes of the regular file at `path` (all of a shorter one).
FileBytes read_file_end(const std::filesystem::path& path, std::size_t max_bytes);
// read_regular_file's bytes, or nullopt with errno set.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vantu::common
