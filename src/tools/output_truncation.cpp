#include "tools/output_truncation.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace vantu::tools {
namespace {

std::size_t line_count(std::string_view content) {
    return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
}

}  // namespace

bool should_truncate(std::string_view content, std::size_t max_bytes, std::size_t max_lines) {
    if (content.empty()) return false;
    return common::cp_length(content) > max_bytes || line_count(content) > max_lines;
}

std::string truncate_output(std::string_view content, std::size_t max_bytes, std::size_t max_lines) {
    if (content.empty()) return std::string(content);
    std::size_t total_bytes = common::cp_length(content);
    auto lines = common::split_lines_lf(content);
    std::size_t total_lines = lines.size();
    if (total_bytes <= max_bytes && total_lines <= max_lines) return std::string(content);

    std::size_t head = std::min(HEAD_LINES, total_lines);
    std::size_t tail = std::min(TAIL_LINES, total_lines - head);
    std::size_t omitted = total_lines - head - tail;

    std::vector<std::string> parts;
    parts.reserve(head + tail + 5);
    parts.push_back("[Output: " + std::to_string(total_lines) + " lines, " + std::to_string(total_bytes) +
                    " bytes - truncated for context]");
    parts.emplace_back();
    parts.insert(parts.end(), lines.begin(), lines.begin() + static_cast<long>(head));
    parts.emplace_back();
    parts.push_back("... +" + std::to_string(omitted) + " lines omitted ...");
    parts.emplace_back();
    parts.insert(parts.end(), lines.end() - static_cast<long>(tail), lines.end());
    return common::join(parts, "\n");
}

nlohmann::ordered_json& truncate_tool_result(nlohmann::ordered_json& result) {
    static const char* const output_fields[] = {"output", "stdout", "stderr", "content", "error", "result"};
    if (!result.is_object()) return result;
    for (const char* field : output_fields) {
        auto it = result.find(field);
        if (it != result.end() && it->is_string()) *it = truncate_output(it->get_ref<const std::string&>());
    }
    return result;
}

std::string format_large_output_summary(std::string_view content) {
    std::size_t lines = line_count(content);
    std::size_t bytes_count = common::cp_length(content);
    char size[64];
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
