#pragma once
// Whole-file reads that say why they failed, and universal newlines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {

// The file's bytes (read through common/file_reader.hpp, no more than
// `max_bytes`), or nullopt with the system's description of the fault in *error
// ("No such file or directory: '/a/b'", "File too large: '/a/b'").
std::optional<std::string> read_file_or_error(const std::filesystem::path& path, std::size_t max_bytes,
                                              std::string* error);

// CR LF and lone CR become LF.
std::string universal_newlines(std::string_view text);
// The lines of the text without their breaks: LF, CR LF and a lone CR end a line,
// an empty line counts, and a last line without its break counts too.
std::vector<std::string> split_universal_lines(std::string_view text);
// The lines of valid UTF-8 text as next_line_break (common/utf8.hpp) ends them,
// a last piece without a break included.
std::size_t count_lines(std::string_view text);

}  // namespace vantu::common
