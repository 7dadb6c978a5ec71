#include "sessions/session_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text_file.hpp"
#include "sessions/damaged_files.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFileMode = 0600;
// Names tried for a torn tail before the save gives up: ".torn", ".torn.1", ...
constexpr unsigned long kTornNames = 100;

// What tells this file apart from what it was: a replacement changes the inode,
// an append the size, and a rewrite in place of the same size its change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t changed_seconds = 0;
    long changed_nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct KnownFile {
    FileIdentity identity;
    std::size_t lines = 0;
    bool ends_with_break = true;  // an empty file counts as ended
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Counts {
    std::size_t lines = 0;
    bool ends_with_break = true;
};

// Counts lines as a text reader sees them, from pieces of a file in order.
class LineCounter {
public:
    void feed(std::string_view piece) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '\n' && after_cr_) {
                after_cr_ = false;  // the LF of a CR LF, counted with its CR
                continue;
            }
            after_cr_ = c == '\r';
            if (c == '\n' || c == '\r') ++counts_.lines;
        }
        if (!piece.empty()) last_ = piece.back();
    }
    Counts counts() const {
        Counts counts = counts_;
        if (last_) {
            counts.ends_with_break = *last_ == '\n' || *last_ == '\r';
            if (!counts.ends_with_break) ++counts.lines;
        }
        return counts;
    }

private:
    Counts counts_;
    bool after_cr_ = false;
    std::optional<char> last_;
};

// A read of a whole file in pieces of at most this size: a long session is never
// held at once, and a short one gets a buffer its own size.
constexpr std::size_t kPieceBytes = 1u << 20;
constexpr std::size_t kLeastPieceBytes = 4096;  // a file still growing is read in no smaller steps

std::size_t read_buffer_size(std::uint64_t file_size) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(file_size, kLeastPieceBytes, kPieceBytes));
}

// Hands the file's bytes to `piece` a block at a time, in order, so no whole copy
// of a long session is held. Throws std::runtime_error when it cannot be read.
void read_in_pieces(const fs::path& file, const std::function<void(std::string_view)>& piece) {
    const auto fail = [&](int error) {
        throw std::runtime_error(std::string(std::strerror(error)) + ": '" + file.string() + "'");
    };
    const int fd = common::open_regular_file(file);
    if (fd < 0) fail(errno);
    const common::FileDescriptor open_file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    const std::size_t size = read_buffer_size(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
    // Left unfilled: zeroing a large buffer costs more than a small session's read.
    const std::unique_ptr<char[]> buffer(new char[size]);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), size);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        piece(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
}

// Counts of the files this process has counted or written, by path.
class LineCountCache {
public:
    std::optional<KnownFile> lookup(const fs::path& file, const FileIdentity& identity) {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(file.string());
        if (it == files_.end() || !(it->second.identity == identity)) return std::nullopt;
        return it->second;
    }
    void store(const fs::path& file, const KnownFile& known) {
        std::lock_guard lock(mutex_);
        files_[file.string()] = known;
    }
    void forget(const fs::path& file) {
        std::lock_guard lock(mutex_);
        files_.erase(file.string());
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, KnownFile> files_;
};

LineCountCache& cache() {
    static LineCountCache* const instance = new LineCountCache();
    return *instance;
}

// Reads and counts the file as it is now; nullopt when it does not exist.
std::optional<KnownFile> recount(const fs::path& file) {
    for (int attempt = 0;; ++attempt) {
        const auto before = identity_of(file);
        if (!before) {
            cache().forget(file);
            return std::nullopt;
        }
        LineCounter counter;
        off_t read = 0;
        read_in_pieces(file, [&](std::string_view piece) {
            counter.feed(piece);
            read += static_cast<off_t>(piece.size());
        });
        const auto after = identity_of(file);
        // A file that changed while it was read is read again; a writer that
        // never stops gets the last reading, uncached.
        const bool settled = after && *after == *before && read == before->size;
        const Counts counts = counter.counts();
        KnownFile known{*before, counts.lines, counts.ends_with_break};
        if (settled) {
            cache().store(file, known);
            return known;
        }
        if (attempt >= 3) return known;
    }
}

std::optional<KnownFile> current_state(const fs::path& file) {
    const auto identity = identity_of(file);
    if (!identity) {
        cache().forget(file);
        return std::nullopt;
    }
    if (auto known = cache().lookup(file, *identity)) return known;
    return recount(file);
}

std::string read_range(int fd, off_t offset, std::size_t length, const fs::path& file) {
    common::ReadAt read = common::read_at(fd, static_cast<std::uint64_t>(offset), length);
    if (read.error != 0) throw common::os_error(file, read.error);
    return std::move(read.bytes);
}

// Where the last line begins: just past the last line break, read backwards from
// the end so a long session costs only its last line.
off_t last_line_start(int fd, off_t size, const fs::path& file) {
    constexpr off_t kBlock = 64 * 1024;
    for (off_t end = size; end > 0;) {
        const off_t start = std::max<off_t>(0, end - kBlock);
        const std::string block = read_range(fd, start, static_cast<std::size_t>(end - start), file);
        if (const std::size_t at = block.find_last_of("\r\n"); at != std::string::npos) {
            return start + static_cast<off_t>(at) + 1;
        }
        end = start;
    }
    return 0;
}

// Appends `tail` to "<file>.torn", or, where that name is taken by anything but
// a regular file (a folder, a link, a FIFO) or by a file we may not append to
// (another user's, an immutable one), to the first of "<file>.torn.1",
// "<file>.torn.2", ... that takes it. Returns the file used. Any other failure
// (a read-only file system, a full disk) reaches the caller, and so does running
// out of names.
fs::path keep_torn_bytes(const fs::path& file, const std::string& tail) {
    for (unsigned long number = 0; number < kTornNames; ++number) {
        fs::path torn = file;
        torn += number == 0 ? std::string(".torn") : ".torn." + std::to_string(number);
        struct stat st {};
        const bool taken = ::lstat(torn.c_str(), &st) == 0;
        if (taken && !S_ISREG(st.st_mode)) continue;
        try {
            common::append_file(torn, tail, kFileMode);
            return torn;
        } catch (const common::OsError& error) {
            // Taken by a folder or a link since it was looked at, or a file not ours
            // to write; a free name that cannot be made is the folder's failure.
            const int code = error.error();
            const bool forbidden_file = taken && (code == EACCES || code == EPERM);
            if (code != ELOOP && code != EISDIR && !forbidden_file) throw;
        }
    }
    throw std::runtime_error("no free name to keep the cut-off end of '" + file.string() + "' under (tried '" +
                             file.string() + ".torn' and " + std::to_string(kTornNames - 1) + " more)");
}

// A last line without its line break is an append that never finished. A whole
// record only lacks its line break: true, so the next append ends it first.
// Anything else is cut off the file and kept in "<file>.torn" (or the next free
// name), so the file holds only whole lines and the bytes are not lost.
bool last_line_is_whole_record(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw common::os_error(file, errno);
    const common::FileDescriptor open_file(fd);
    // The lock append_file takes too: no append of another process is cut off.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw common::os_error(file, errno);
    const off_t start = last_line_start(fd, st.st_size, file);
    if (start == st.st_size) return false;  // ended since it was looked at
    const std::string tail = read_range(fd, start, static_cast<std::size_t>(st.st_size - start), file);
    bool parsed = false;
    if (common::try_parse_json(tail, &parsed).is_object() && parsed) return true;

    // Kept before the cut, so a crash in between loses nothing.
    const fs::path torn = keep_torn_bytes(file, tail);
    if (::ftruncate(fd, start) != 0) throw common::os_error(file, errno);
    warn_once(file, "⚠ The last line of " + file.string() + " was cut short by an append that never finished; its " +
                        std::to_string(tail.size()) + " bytes were moved to " + torn.string() + ".");
    return false;
}

}  // namespace

std::size_t count_session_lines(const fs::path& file) {
    const auto state = current_state(file);
    return state ? state->lines : 0;
}

void append_session_line(const fs::path& file, std::string line) {
    std::optional<KnownFile> before = current_state(file);
    bool end_last_line = false;
    if (before && !before->ends_with_break) {
        end_last_line = last_line_is_whole_record(file);
        if (!end_last_line) before = current_state(file);
    }
    // The line goes out as it is, a large one not copied.
    if (end_last_line) line.insert(line.begin(), '\n');
    line += '\n';
    const std::string& text = line;
    common::append_file(file, text, kFileMode);

    const auto after = identity_of(file);
    const FileIdentity start = before ? before->identity : FileIdentity{};
    const bool only_ours = after && (!before || (after->device == start.device && after->inode == start.inode)) &&
                           after->size == start.size + static_cast<off_t>(text.size());
    if (only_ours) {
        // A last line ended here was already counted; ending it adds no line.
        cache().store(file, KnownFile{*after, (before ? before->lines : 0) + 1, true});
    } else {
        cache().forget(file);
    }
}

void replace_session_file(const fs::path& file, const std::string& content, std::size_t line_count) {
    common::write_file_atomic(file, content, kFileMode);
    if (const auto identity = identity_of(file); identity && identity->size == static_cast<off_t>(content.size())) {
        cache().store(file, KnownFile{*identity, line_count, true});
    } else {
        cache().forget(file);
    }
}

void for_each_session_line(const fs::path& file, const std::function<void(std::string_view line)>& visit) {
    std::error_code exists_error;
    // A folder in the file's place holds no records; the next save keeps it aside.
    if (!fs::exists(file, exists_error) || fs::is_directory(file, exists_error)) return;
    std::string open_line;  // a line begun in an earlier piece
    bool after_cr = false;  // the last piece ended with a CR, whose LF may begin this one
    read_in_pieces(file, [&](std::string_view piece) {
        std::size_t start = after_cr && !piece.empty() && piece.front() == '\n' ? 1 : 0;
        after_cr = false;
        for (;;) {
            const std::size_t end = piece.find_first_of("\r\n", start);
            if (end == std::string_view::npos) {
                open_line.append(piece.substr(start));
                return;
            }
            if (open_line.empty()) {
                visit(piece.substr(start, end - start));
            } else {
                open_line.append(piece.substr(start, end - start));
                visit(open_line);
                open_line.clear();
            }
            start = end + 1;
            if (piece[end] == '\r') {
                if (start == piece.size()) after_cr = true;
                else if (piece[start] == '\n') ++start;
            }
        }
    });
    if (!open_line.empty()) visit(open_line);
}

std::vector<std::string> read_session_lines(const fs::path& file) {
    std::vector<std::string> lines;
    for_each_session_line(file, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

}  // namespace vantu::sessions
