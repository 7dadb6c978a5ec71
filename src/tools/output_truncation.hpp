#pragma once
// Cutting long command output to its first and last lines under a size header.
// Sizes count code points; lines are the pieces between "\n" characters. Each
// kept line is itself cut to kMaxLineChars, so a cut text is bounded whatever
// its shape.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::tools {

inline constexpr std::size_t MAX_BYTES = 10240;
inline constexpr std::size_t MAX_LINES = 256;
inline constexpr std::size_t HEAD_LINES = 128;
inline constexpr std::size_t TAIL_LINES = 128;
// Characters kept of each line of a cut text, so one enormous line cannot pass whole.
inline constexpr std::size_t kMaxLineChars = 2000;

bool should_truncate(std::string_view content, std::size_t max_bytes = MAX_BYTES, std::size_t max_lines = MAX_LINES);
std::string truncate_output(std::string_view content, std::size_t max_bytes = MAX_BYTES,
                            std::size_t max_lines = MAX_LINES);
// Cuts the text members "output", "stdout", "stderr", "content", "error" and
// "result" of a tool result in place; returns the same record.
nlohmann::ordered_json& truncate_tool_result(nlohmann::ordered_json& result);
// "<lines> lines, <size>" with the size in B, KB or MB.
std::string format_large_output_summary(std::string_view content);

}  // namespace vantu::tools
