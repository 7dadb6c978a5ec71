#include "common/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/files.hpp"
#include "common/interrupt.hpp"

namespace vantu::common {

namespace fs = std::filesystem;

namespace {

// A whole read takes the file this much at a time, and this much past its size.
constexpr std::size_t kPieceBytes = 1u << 20;
constexpr std::size_t kProbeBytes = 64u << 10;

// Keeps `fd` when it is a regular file; else closes it and gives -1 with errno
// EISDIR (a folder) or ENXIO (anything else).
int only_regular(int fd, struct stat* st) {
    if (fd < 0) return -1;
    struct stat own {};
    struct stat& status = st != nullptr ? *st : own;
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    }
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

int open_flags(bool follow_links) {
    return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
}

std::size_t reported_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) : 0;
}

// Reads from `fd`'s offset until its end or `count` bytes, whichever comes first.
// Up to the size the file reports it reads in large pieces, past it (the read
// that finds the end, a file that grew or tells no size) in small ones: the buffer
// holds the file and one small piece, and is never doubled for the last read.
FileBytes read_count(int fd, std::size_t count, std::size_t expected) {
    FileBytes read;
    read.bytes.reserve(std::min(expected, count) + std::min(count, kProbeBytes));
    while (read.bytes.size() < count) {
        const std::size_t size = read.bytes.size();
        const std::size_t piece = size < expected ? std::min(expected - size, kPieceBytes) : kProbeBytes;
        const long n = read_piece(fd, read.bytes, std::min(count - size, piece));
        if (n > 0) continue;
        if (n < 0) read = {{}, errno};
        break;
    }
    return read;
}

}  // namespace

int open_regular_file(const fs::path& path, bool follow_links) {
    return only_regular(::open(path.c_str(), open_flags(follow_links)), nullptr);
}

int open_regular_file_at(int dir_fd, const char* name, bool follow_links, struct stat* st) {
    return only_regular(::openat(dir_fd, name, open_flags(follow_links)), st);
}

bool not_regular_file(int error) { return error == EISDIR || error == ENXIO; }

long read_piece(int fd, std::string& out, std::size_t limit) {
    const std::size_t old_size = out.size();
    out.resize(old_size + limit);
    const long n = read_piece(fd, out.data() + old_size, limit);
    const int error = errno;
    out.resize(old_size + static_cast<std::size_t>(std::max(n, 0L)));
    errno = error;
    return n;
}

long read_piece(int fd, char* data, std::size_t limit) {
    for (;;) {
        const ssize_t n = ::read(fd, data, limit);
        if (n < 0 && (errno == EINTR || errno == EAGAIN) && wait_to_read(fd)) continue;
        return static_cast<long>(n);
    }
}

FileBytes read_regular_file(const fs::path& path, std::size_t max_bytes) {
    const int fd = open_regular_file(path);
    if (fd < 0) return {{}, errno};
    const FileDescriptor open_file(fd);
    const std::size_t expected = reported_size(fd);
    if (expected > max_bytes) return {{}, EFBIG};
    // One byte past the bound tells a file that holds more than it reported.
    FileBytes read = read_count(fd, max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1, expected);
    if (read.error == 0 && read.bytes.size() > max_bytes) return {{}, EFBIG};
    return read;
}

FileBytes read_file_end(const fs::path& path, std::size_t max_bytes) {
    const int fd = open_regular_file(path);
    if (fd < 0) return {{}, errno};
    const FileDescriptor open_file(fd);
    const std::size_t size = reported_size(fd);
    const std::size_t start = size - std::min(size, max_bytes);
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return {{}, errno};
    return read_count(fd, max_bytes, size - start);
}

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    FileBytes read = read_regular_file(path, max_bytes);
    if (read.error != 0) {
        errno = read.error;
        return std::nullopt;
    }
    return std::move(read.bytes);
}

}  // namespace vantu::common
