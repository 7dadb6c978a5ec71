#include "sessions/torn_tail.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/os_error.hpp"
#include "common/set_aside.hpp"
#include "common/temp_files.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;
// The tail is copied a piece at a time.
constexpr std::size_t kPieceBytes = 1u << 20;
// A block of NUL bytes this long is not written: the kept file is left with a hole there.
constexpr std::size_t kBlockBytes = 4096;
// The copy is put on disk this much at a time, so that the sync before the cut
// is short, and the user's interrupt never waits for a whole tail to be written.
constexpr off_t kSyncBytes = off_t{32} << 20;

// A file vantu made for its torn bytes: a regular file of this user with no
// other name. A hard link to a user's file, or a file someone else put there,
// must never get the bytes appended.
bool made_by_us(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid(); }

// Opens `torn` to add to it, or -1 when the name is to be stepped past. Throws
// for a failure that no other name would escape.
int open_torn(const fs::path& torn) {
    struct stat seen {};
    const bool taken = ::lstat(torn.c_str(), &seen) == 0;
    if (taken && !made_by_us(seen)) return -1;
    const int fd = ::open(torn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, kFileMode);
    if (fd < 0) {
        // Taken since it was looked at by a folder, a link or a FIFO, or a file
        // not ours to write; a free name that cannot be made is the folder's failure.
        const int code = errno;
        const bool forbidden_file = taken && (code == EACCES || code == EPERM);
        if (code == ELOOP || code == EISDIR || code == ENXIO || code == EWOULDBLOCK || forbidden_file) return -1;
        throw common::os_error(torn, code);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !made_by_us(opened)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void write_at(int fd, const char* bytes, std::size_t length, off_t offset, const fs::path& torn) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, bytes, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw common::os_error(torn, errno);
        bytes += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
}

bool all_nul(const char* bytes, std::size_t length) {
    static const std::array<char, kBlockBytes> kNul{};
    return std::memcmp(bytes, kNul.data(), length) == 0;
}

// Writes `length` bytes at `offset`, leaving out every block of NUL bytes: the
// file is made long enough afterwards, so what is not written reads as NUL.
void write_leaving_holes(int fd, const char* bytes, std::size_t length, off_t offset, const fs::path& torn) {
    std::size_t run = 0;  // start of the blocks waiting to be written
    for (std::size_t at = 0; at < length; at += kBlockBytes) {
        const std::size_t block = std::min(kBlockBytes, length - at);
        if (!all_nul(bytes + at, block)) continue;
        if (at > run) write_at(fd, bytes + run, at - run, offset + static_cast<off_t>(run), torn);
        run = at + block;
    }
    if (length > run) write_at(fd, bytes + run, length - run, offset + static_cast<off_t>(run), torn);
}

// Where the next data of `source` at or after `at` begins; `to` when only a hole is left.
off_t next_data(int source, off_t at, off_t to) {
    const off_t data = ::lseek(source, at, SEEK_DATA);
    if (data >= 0) return std::min(data, to);
    return errno == ENXIO ? to : at;  // a file system that cannot tell holes: all of it is data
}

off_t hole_after(int source, off_t data, off_t to) {
    const off_t hole = ::lseek(source, data, SEEK_HOLE);
    return hole < 0 ? to : std::min(hole, to);
}

// Copies [from, to) of `source` to `target` from `base` on: only the parts that
// hold data are read, and their blocks of NUL bytes are not written. The user's
// interrupt ends the copy between pieces, and the copy reaches the disk as it goes.
void copy_leaving_holes(int source, off_t from, off_t to, int target, off_t base, const fs::path& file,
                        const fs::path& torn) {
    const std::unique_ptr<char[]> buffer(new char[kPieceBytes]);
    off_t unsynced = 0;
    for (off_t at = next_data(source, from, to); at < to; at = next_data(source, at, to)) {
        const off_t hole = hole_after(source, at, to);
        while (at < hole) {
            common::check_own_interrupt();
            const auto wanted = static_cast<std::size_t>(std::min<off_t>(hole - at, kPieceBytes));
            const ssize_t n = ::pread(source, buffer.get(), wanted, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw common::os_error(file, errno);
            if (n == 0) return;  // cut short meanwhile: the length set after says the rest is NUL
            write_leaving_holes(target, buffer.get(), static_cast<std::size_t>(n), base + (at - from), torn);
            at += n;
            if ((unsynced += n) >= kSyncBytes) {
                if (::fdatasync(target) != 0) throw common::os_error(torn, errno);
                unsynced = 0;
            }
        }
    }
}

// The user's interrupt part-way: the kept file goes back to `size` bytes, as
// after a full disk. Freeing the blocks of a long copy takes a while (a fifth of
// a second for a few hundred megabytes where the disk is told of each freed
// block), so it is done on a thread of its own, which holds the file's lock (on
// a copy of the descriptor) until it is done: the interrupt is answered at once,
// and no later save adds to the file before it is cut back.
void take_back_meanwhile(int fd, off_t size) {
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, size);
        return;
    }
    try {
        std::thread([held, size] {
            [[maybe_unused]] const int cut = ::ftruncate(held, size);
            ::close(held);
        }).detach();
    } catch (const std::system_error&) {  // no thread to be had
        [[maybe_unused]] const int cut = ::ftruncate(held, size);
        ::close(held);
    }
}

// Adds [from, to) of `source` at the end of the open `torn` file.
void append_range(int fd, int source, off_t from, off_t to, const fs::path& file, const fs::path& torn) {
    // The lock common::append_file takes: no other append to the kept file is overwritten.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat before {};
    if (::fstat(fd, &before) != 0) throw common::os_error(torn, errno);
    try {
        copy_leaving_holes(source, from, to, fd, before.st_size, file, torn);
        if (::ftruncate(fd, before.st_size + (to - from)) != 0) throw common::os_error(torn, errno);
        // On disk before the caller cuts them from the session file, which may
        // reach the disk first otherwise.
        if (::fsync(fd) != 0) throw common::os_error(torn, errno);
    } catch (const common::UserInterrupt&) {
        take_back_meanwhile(fd, before.st_size);
        throw;
    } catch (...) {
        // A full disk part-way: the kept file goes back to what it held.
        [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
        throw;
    }
}

}  // namespace

fs::path keep_torn_bytes(const fs::path& file, int source, off_t from, off_t to) {
    // Names tried before the save gives up: ".torn", ".torn.1", ...
    for (unsigned long number = 0; number < common::kAsideNames; ++number) {
        const fs::path torn = common::numbered_name(file, ".torn", number);
        const int fd = open_torn(torn);
        if (fd < 0) continue;
        const common::FileDescriptor open_file(fd);
        append_range(fd, source, from, to, file, torn);
        common::sync_folder(torn.parent_path());  // its name too, when it is new
        return torn;
    }
    throw std::runtime_error("no free name to keep the cut-off end of '" + file.string() + "' under (tried '" +
                             file.string() + ".torn' and " + std::to_string(common::kAsideNames - 1) + " more)");
}

}  // namespace vantu::sessions
