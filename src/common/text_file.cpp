#include "common/text_file.hpp"

#include <cstring>

#include "common/file_reader.hpp"
#include "common/utf8.hpp"

namespace vantu::common {

namespace {

std::string describe_errno(int err, const std::filesystem::path& path) {
    return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

}  // namespace

std::optional<std::string> read_file_or_error(const std::filesystem::path& path, std::size_t max_bytes,
                                              std::string* error) {
    FileBytes read = read_regular_file(path, max_bytes);
    if (read.error == 0) return std::move(read.bytes);
    if (error) *error = describe_errno(read.error, path);
    return std::nullopt;
}

namespace {

// Calls `piece(text, ended)` for each run of `text` up to one of `breaks`, a CR LF
// counting as one break; `ended` is false for a last run without a break.
template <typename Piece>
void for_each_run(std::string_view text, const char* breaks, Piece&& piece) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of(breaks, start);
        if (end == std::string_view::npos) {
            piece(text.substr(start), false);
            return;
        }
        piece(text.substr(start, end - start), true);
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
}

}  // namespace

std::string universal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Whole runs between carriage returns are copied at once: large files are
    // mostly runs.
    for_each_run(text, "\r", [&out](std::string_view run, bool ended) {
        out.append(run);
        if (ended) out.push_back('\n');
    });
    return out;
}

std::vector<std::string> split_universal_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_run(text, "\r\n", [&lines](std::string_view line, bool) { lines.emplace_back(line); });
    return lines;
}

std::size_t count_lines(std::string_view text) {
    std::size_t count = 0;
    std::size_t end = 0;
    for (LineBreak found; (found = next_line_break(text, end)).pos != std::string_view::npos;) {
        end = found.pos + found.length;
        ++count;
    }
    return count + (end < text.size() ? 1 : 0);
}

}  // namespace vantu::common
