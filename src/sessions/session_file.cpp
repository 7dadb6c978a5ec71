#include "sessions/session_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text_file.hpp"
#include "sessions/damaged_files.hpp"
#include "sessions/torn_tail.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFileMode = 0600;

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

// What a read of a session file from its start to its end finds.
struct LineScan {
    std::size_t lines = 0;           // every line, a damaged one and a last one without its line break too
    bool ends_with_break = true;     // no last line without its line break (true for an empty file)
    off_t last_line_start = 0;       // where the last line without its line break begins (else the size)
    bool last_line_damaged = false;  // that last line holds a NUL byte or is past the largest line
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// What a scan of a file of `lines` whole lines, `size` bytes, finds.
LineScan ended_lines(std::size_t lines, off_t size) {
    LineScan scan;
    scan.lines = lines;
    scan.last_line_start = size;
    return scan;
}

struct KnownFile {
    FileIdentity identity;
    LineScan scan;
};

// A read of a whole file in pieces of at most this size: a long session is never
// held at once, and a short one gets a buffer its own size.
constexpr std::size_t kPieceBytes = 1u << 20;
constexpr std::size_t kLeastPieceBytes = 4096;  // a file still growing is read in no smaller steps

std::size_t read_buffer_size(std::uint64_t file_size) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(file_size, kLeastPieceBytes, kPieceBytes));
}

std::string read_range(int fd, off_t offset, std::size_t length, const fs::path& file) {
    common::ReadAt read = common::read_at(fd, static_cast<std::uint64_t>(offset), length);
    if (read.error != 0) throw common::os_error(file, read.error);
    return std::move(read.bytes);
}

// Where the next of a few stop bytes lies in one piece, from a rising place on:
// each byte's next place is looked for once with memchr and kept until it is
// passed, so a piece is gone through once per stop byte whatever its lines.
class StopFinder {
public:
    static constexpr std::string_view kStops{"\n\r\0", 3};

    explicit StopFinder(std::string_view piece) : piece_(piece) {}

    // The first of the first `stops` bytes of kStops at or after `at`, or npos.
    std::size_t next(std::size_t at, std::size_t stops) {
        std::size_t first = piece_.size();
        for (std::size_t i = 0; i < stops; ++i) {
            if (!known_[i] || next_[i] < at) {
                const void* found = std::memchr(piece_.data() + at, kStops[i], piece_.size() - at);
                next_[i] = found == nullptr ? piece_.size()
                                            : static_cast<std::size_t>(static_cast<const char*>(found) - piece_.data());
                known_[i] = true;
            }
            first = std::min(first, next_[i]);
        }
        return first == piece_.size() ? std::string_view::npos : first;
    }

private:
    std::string_view piece_;
    std::array<std::size_t, kStops.size()> next_{};
    std::array<bool, kStops.size()> known_{};
};

// Reads the lines of the open file from its start to its end, as a text reader
// splits them (LF, CR LF and a lone CR end a line). A line that fits in the
// piece just read is handed over where it lies; a longer one is read again whole
// once its end is found. A damaged line is only read through to its line break,
// a hole of a sparse file leapt over, so it costs no memory however long.
class LineScanner {
public:
    // With `interruptible`, the user's interrupt ends the read between pieces.
    LineScanner(int fd, const fs::path& file, const LineReader* visit, bool interruptible)
        : fd_(fd), file_(file), visit_(visit), interruptible_(interruptible) {}

    LineScan run() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw common::os_error(file_, errno);
        const std::size_t size = read_buffer_size(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
        // Left unfilled: zeroing a large buffer costs more than a small session's read.
        const std::unique_ptr<char[]> buffer(new char[size]);
        for (;;) {
            if (interruptible_) common::check_own_interrupt();
            if (damaged_ && !leap_hole()) break;
            const ssize_t n = ::read(fd_, buffer.get(), size);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                throw common::os_error(file_, errno);
            }
            if (!take(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return scan_;
        }
        if (line_start_ < offset_) {  // a last line without its line break
            scan_.ends_with_break = false;
            scan_.last_line_damaged = damaged_;
            scan_.last_line_start = line_start_;
            visit_line(line_start_, offset_, {});
        } else {
            scan_.last_line_start = offset_;
        }
        return scan_;
    }

private:
    // False once the reader wants no more.
    bool take(std::string_view piece) {
        const off_t piece_start = offset_;
        offset_ += static_cast<off_t>(piece.size());
        std::size_t at = 0;
        if (after_cr_ && piece.front() == '\n') {  // the LF of a CR LF cut between two pieces
            at = 1;
            ++line_start_;
        }
        after_cr_ = false;
        StopFinder stops(piece);
        // A damaged line is read only for its line break; any other for a NUL byte too.
        for (std::size_t end; (end = stops.next(at, damaged_ ? 2 : 3)) != std::string_view::npos;) {
            at = end + 1;
            if (piece[end] == '\0') {
                damaged_ = true;
                continue;
            }
            const off_t line_end = piece_start + static_cast<off_t>(end);
            if (line_end - line_start_ > static_cast<off_t>(kLargestLineBytes)) damaged_ = true;
            const auto begins = static_cast<std::size_t>(std::max<off_t>(line_start_ - piece_start, 0));
            if (!visit_line(line_start_, line_end, piece.substr(0, end).substr(begins))) return false;
            if (piece[end] == '\r') {
                if (at == piece.size()) after_cr_ = true;
                else if (piece[at] == '\n') ++at;
            }
            line_start_ = piece_start + static_cast<off_t>(at);
        }
        if (offset_ - line_start_ > static_cast<off_t>(kLargestLineBytes)) damaged_ = true;
        return true;
    }

    // Within a damaged line, the read goes on where the file next holds data: a
    // hole holds NUL bytes alone, so no line break. False when only a hole is left.
    bool leap_hole() {
        const off_t data = ::lseek(fd_, offset_, SEEK_DATA);
        if (data >= 0) {
            offset_ = data;
            return true;
        }
        if (errno != ENXIO) return true;  // a file system that cannot tell holes: read on
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) throw common::os_error(file_, errno);
        offset_ = std::max(offset_, end);
        return false;
    }

    // The line [start, end); `in_piece` is its part in the piece just read.
    // False when the reader wants no more.
    bool visit_line(off_t start, off_t end, std::string_view in_piece) {
        ++scan_.lines;
        const bool damaged = std::exchange(damaged_, false);
        if (visit_ == nullptr) return true;
        if (damaged) return (*visit_)(kDamagedLine);
        if (static_cast<off_t>(in_piece.size()) == end - start) return (*visit_)(in_piece);
        const std::string line = read_range(fd_, start, static_cast<std::size_t>(end - start), file_);
        return (*visit_)(line);
    }

    int fd_;
    const fs::path& file_;
    const LineReader* visit_;
    bool interruptible_;
    LineScan scan_;
    off_t offset_ = 0;      // of the next piece
    off_t line_start_ = 0;  // of the line being read
    bool after_cr_ = false;
    bool damaged_ = false;  // the line being read is damaged
};

LineScan scan_open_file(int fd, const fs::path& file, const LineReader* visit, bool interruptible = false) {
    return LineScanner(fd, file, visit, interruptible).run();
}

// Scans the file at `file`; throws when it cannot be read.
LineScan scan_file(const fs::path& file, const LineReader* visit) {
    const int fd = common::open_regular_file(file);
    if (fd < 0) throw common::os_error(file, errno);
    const common::FileDescriptor open_file(fd);
    return scan_open_file(fd, file, visit);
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

// Reads and counts the file as it is now, as far as its tail; nullopt when it
// does not exist.
std::optional<KnownFile> recount(const fs::path& file) {
    for (int attempt = 0;; ++attempt) {
        const auto before = identity_of(file);
        if (!before) {
            cache().forget(file);
            return std::nullopt;
        }
        KnownFile known{*before, scan_file(file, nullptr)};
        const auto after = identity_of(file);
        // A file that changed while it was read is read again; a writer that
        // never stops gets the last reading, uncached.
        if (after && *after == *before) {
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

bool needs_mending(const LineScan& scan) { return !scan.ends_with_break; }

// The scan of the open file: the one kept for it when it is still the file that
// was scanned, so a long session is not read again to be mended; else a new one,
// which the user's interrupt ends.
LineScan scan_to_mend(int fd, const fs::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw common::os_error(file, errno);
    const FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    if (const auto known = cache().lookup(file, identity)) return known->scan;
    return scan_open_file(fd, file, nullptr, true);
}

// What a cut-off last line was, for the warning that says where it went.
std::string cut_line_text(const LineScan& scan) {
    if (!scan.last_line_damaged) return "was cut short by an append that never finished";
    return "had no line break and holds no records (NUL bytes, or more bytes than vantu writes on a line)";
}

// A last line without its line break is cut off and kept in "<file>.torn" (or
// the next usable name), so the file holds only whole lines and the bytes are
// not lost: an append that never finished, a run of NUL bytes a crash left, a
// run of bytes that never ended. A last line that is a whole record only lacks
// its line break: true, so the next append ends it first.
bool end_is_whole_record(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw common::os_error(file, errno);
    const common::FileDescriptor open_file(fd);
    // The lock append_file takes too: no append of another process is cut off.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    const LineScan scan = scan_to_mend(fd, file);
    if (!needs_mending(scan)) return false;  // mended since it was looked at
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw common::os_error(file, errno);
    const off_t cut = scan.last_line_start;
    if (!scan.last_line_damaged) {
        // Within the largest line, or it would be damaged.
        const std::string last = read_range(fd, cut, static_cast<std::size_t>(st.st_size - cut), file);
        bool parsed = false;
        if (common::try_parse_json(last, &parsed).is_object() && parsed) return true;
    }

    // Kept before the cut, so a crash in between loses nothing; an interrupt
    // while it is kept leaves the file as it is.
    const fs::path torn = keep_torn_bytes(file, fd, cut, st.st_size);
    if (::ftruncate(fd, cut) != 0) throw common::os_error(file, errno);
    warn_once(file, "⚠ The last line of " + file.string() + " " + cut_line_text(scan) + "; its " +
                        std::to_string(st.st_size - cut) + " bytes were moved to " + torn.string() + ".");
    return false;
}

}  // namespace

std::size_t count_session_lines(const fs::path& file) {
    const auto state = current_state(file);
    return state ? state->scan.lines : 0;
}

void append_session_line(const fs::path& file, std::string line) {
    std::optional<KnownFile> before = current_state(file);
    bool end_last_line = false;
    if (before && needs_mending(before->scan)) {
        end_last_line = end_is_whole_record(file);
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
        cache().store(file, KnownFile{*after, ended_lines((before ? before->scan.lines : 0) + 1, after->size)});
    } else {
        cache().forget(file);
    }
}

void replace_session_file(const fs::path& file, const std::string& content, std::size_t line_count) {
    common::write_file_atomic(file, content, kFileMode);
    if (const auto identity = identity_of(file); identity && identity->size == static_cast<off_t>(content.size())) {
        cache().store(file, KnownFile{*identity, ended_lines(line_count, identity->size)});
    } else {
        cache().forget(file);
    }
}

void for_each_session_line(const fs::path& file, const LineVisitor& visit) {
    read_session_lines_while(file, [&](std::string_view line) {
        visit(line);
        return true;
    });
}

void read_session_lines_while(const fs::path& file, const LineReader& visit) {
    std::error_code exists_error;
    // A folder in the file's place holds no records; the next save keeps it aside.
    if (!fs::exists(file, exists_error) || fs::is_directory(file, exists_error)) return;
    scan_file(file, &visit);
}

std::vector<std::string> read_session_lines(const fs::path& file) {
    std::vector<std::string> lines;
    for_each_session_line(file, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

}  // namespace vantu::sessions
