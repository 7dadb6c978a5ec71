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

namespace vantu::sessions {

// Lines of the file as a text reader sees them: LF, CR LF and a lone CR end a
// line, an empty line counts, and a last line without its line break counts too.
// 0 for a missing file.
std::size_t count_session_lines(const std::filesystem::path& file);

// Appends `line` (one record, without its line feed) and a line feed, creating
// the file with mode 0600 when missing. A last line left without its line break
// (an append cut short by a crash) is ended first when it is one whole record;
// otherwise it is cut off and its bytes appended to "<file>.torn" (the next free
// "<file>.torn.N" where that name is not a regular file or is one we may not
// append to, up to 99), with a warning, so the file keeps only whole lines. The
// caller holds the store's lock.
// Throws std::runtime_error when the file cannot be written.
void append_session_line(const std::filesystem::path& file, std::string line);

// Replaces the file by `content` (`line_count` lines, each ended) through a new
// file renamed over the old one, mode 0600.
void replace_session_file(const std::filesystem::path& file, const std::string& content, std::size_t line_count);

// The lines of the file split as count_session_lines counts them, without their
// line breaks, handed to `visit` in order as the file is read, so a long session
// is never held whole. Throws std::runtime_error when the file exists but cannot
// be read; nothing for a missing file or a folder in its place.
void for_each_session_line(const std::filesystem::path& file, const std::function<void(std::string_view line)>& visit);
// The same lines as a list.
std::vector<std::string> read_session_lines(const std::filesystem::path& file);

}  // namespace vantu::sessions
