#pragma once
// Session files on disk: one JSON record per line, appended to and counted.
//
// The number of lines of a session file is asked for after every saved message.
// Counting it from disk each time would make a long session's saves grow with its
// length, so the count is kept per file as it is appended to, and trusted only
// while the file is the one we last saw (same inode, size and change time);
// anything else that touched the file makes the next count read it again.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_reader.hpp"
#include "llm/service_error.hpp"

namespace vantu::sessions {

// The largest line saving writes: one reply (llm::kMaxReplyBytes of text and
// tool-call arguments) and what a tool's result may add to it, read's 50 MiB of
// a file's text being the largest any tool returns (grep's records stop at
// 32 MiB, a fetched page at 10 MiB, a command's output at far less).
inline constexpr std::size_t kLargestToolResultBytes = common::kWholeTextReadBytes;
inline constexpr std::size_t kLargestLineBytes = llm::kMaxReplyBytes + kLargestToolResultBytes;

// A damaged line: one holding a NUL byte (JSON text never holds one raw) or
// longer than kLargestLineBytes. It is never a record, so it is neither held nor
// handed to a reader: the reader gets kDamagedLine in its place (a lone NUL byte,
// which no record's text holds), and the lines after it are read on. Reading
// past one costs no memory, and leaps over the holes of a sparse file.
inline constexpr std::string_view kDamagedLine("\0", 1);

using LineVisitor = std::function<void(std::string_view line)>;
// The same, false when no more lines are wanted.
using LineReader = std::function<bool(std::string_view line)>;

// Lines of the file as a text reader sees them: LF, CR LF and a lone CR end a
// line, an empty line counts, a damaged one too, and a last line without its
// line break counts too. 0 for a missing file.
std::size_t count_session_lines(const std::filesystem::path& file);

// Appends `line` (one record, without its line feed, at most kLargestLineBytes)
// and a line feed, creating the file with mode 0600 when missing. A last line
// left without its line break (an append cut short by a crash, a run of NUL
// bytes a crash left, a run of bytes that never ended) is cut off first unless
// it is one whole record, which is ended instead; what is cut off goes to
// "<file>.torn" or the next usable name (keep_torn_bytes), with a warning, so
// the file keeps only whole lines. A damaged line that has its line break stays
// where it is. The caller holds the store's lock.
// Throws std::runtime_error when the file cannot be written, and
// common::UserInterrupt when the user interrupts the setting aside: the file is
// then left as it was, uncut and not appended to.
void append_session_line(const std::filesystem::path& file, std::string line);

// Replaces the file by `content` (`line_count` lines, each ended) through a new
// file renamed over the old one, mode 0600.
void replace_session_file(const std::filesystem::path& file, const std::string& content, std::size_t line_count);

// The lines of the file split as count_session_lines counts them, without their
// line breaks (kDamagedLine for a damaged one), handed to `visit` in order as
// the file is read, so a long session is never held whole. Throws
// std::runtime_error when the file exists but cannot be read; nothing for a
// missing file or a folder in its place.
void for_each_session_line(const std::filesystem::path& file, const LineVisitor& visit);
// The same, stopping once `visit` returns false.
void read_session_lines_while(const std::filesystem::path& file, const LineReader& visit);
// The same lines as a list.
std::vector<std::string> read_session_lines(const std::filesystem::path& file);

}  // namespace vantu::sessions
