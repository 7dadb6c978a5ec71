/*
 * Shortens long tool output by keeping lines from its start and end around a note of how many were
 * dropped. Text within both limits passes through unchanged. Sizes come from cp_length, so they
 * count characters rather than storage bytes, even where a name or message says bytes. Line
 * counting and the two line walkers share one idea of a line, which keeps the head, tail and
 * omitted figures consistent.
 */
#include "tools/output_truncation.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace vantu::tools {
namespace {

// Counts separators plus one, so "a\nb\n" has three lines, the last one empty. The walkers below
// split the same way.
std::size_t line_count(std::string_view content) {
    return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
}

}  // namespace

bool should_truncate(std::string_view content, std::size_t max_bytes, std::size_t max_lines) {
    if (content.empty()) return false;
    return common::cp_length(content) > max_bytes || line_count(content) > max_lines;
}

namespace {

// The line itself, or its first kMaxLineChars characters and a note of the rest.
std::string cut_line(std::string_view line) {
    // A line of no more bytes than the limit has no more characters either.
    if (line.size() <= kMaxLineChars) return std::string(line);
    const std::size_t length = common::cp_length(line);
    if (length <= kMaxLineChars) return std::string(line);
    return common::cp_prefix(line, kMaxLineChars) + " \u2026 [" + std::to_string(length - kMaxLineChars) +
           " characters omitted]";
}

// The first `count` lines, walked forward without splitting the rest.
std::vector<std::string_view> first_lines(std::string_view content, std::size_t count) {
    // The views point into content, so they must not outlive it.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (lines.size() < count) {
        const std::size_t end = content.find('\n', start);
        lines.push_back(content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        // After a final newline, start equals the size; substr accepts that and yields the empty
        // last line.
        start = end + 1;
    }
    return lines;
}

// The last `count` lines in order, walked backward.
std::vector<std::string_view> last_lines(std::string_view content, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t end = content.size();
    while (lines.size() < count) {
        // At end 0, end - 1 would wrap round and rfind would search the whole text again. The text
        // then starts with a newline, and its first line is empty.
        const std::size_t newline = end == 0 ? std::string_view::npos : content.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        lines.push_back(content.substr(start, end - start));
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace

std::string truncate_output(std::string_view content, std::size_t max_bytes, std::size_t max_lines) {
    if (content.empty()) return std::string(content);
    const std::size_t total_bytes = common::cp_length(content);
    const std::size_t total_lines = line_count(content);
    if (total_bytes <= max_bytes && total_lines <= max_lines) return std::string(content);

    const std::size_t head = std::min(HEAD_LINES, total_lines);
    // The tail draws only on lines the head left over, so no line appears twice and the
    // subtraction below cannot wrap. If the limits were 40 and 10, 45 lines would give head 40,
    // tail 5 and omitted 0.
    const std::size_t tail = std::min(TAIL_LINES, total_lines - head);
    const std::size_t omitted = total_lines - head - tail;

    std::string out = "[Output: " + std::to_string(total_lines) + " lines, " + std::to_string(total_bytes) +
                      " bytes - truncated for context]\n";
    for (std::string_view line : first_lines(content, head)) out += "\n" + cut_line(line);
    out += "\n\n... +" + std::to_string(omitted) + " lines omitted ...\n";
    if (tail > 0) {
        for (std::string_view line : last_lines(content, tail)) out += "\n" + cut_line(line);
    }
    return out;
}

nlohmann::ordered_json& truncate_tool_result(nlohmann::ordered_json& result) {
    static const char* const output_fields[] = {"output", "stdout", "stderr", "content", "error", "result"};
    if (!result.is_object()) return result;
    for (const char* field : output_fields) {
        auto it = result.find(field);
        // Only string values directly under these keys are replaced, in place; nested objects and
        // arrays stay as they are.
        if (it != result.end() && it->is_string()) *it = truncate_output(it->get_ref<const std::string&>());
    }
    return result;
}

std::string format_large_output_summary(std::string_view content) {
    std::size_t lines = line_count(content);
    std::size_t bytes_count = common::cp_length(content);
    char size[64];
    // Units step by 1024 and keep one decimal: 1536 gives "1.5KB", while 1023 stays "1023B".
    if (bytes_count >= 1048576) {
        std::snprintf(size, sizeof size, "%.1fMB", static_cast<double>(bytes_count) / 1048576.0);
    } else if (bytes_count >= 1024) {
        std::snprintf(size, sizeof size, "%.1fKB", static_cast<double>(bytes_count) / 1024.0);
    } else {
        std::snprintf(size, sizeof size, "%zuB", bytes_count);
    }
    return std::to_string(lines) + " lines, " + size;
}

}  // namespace vantu::tools
