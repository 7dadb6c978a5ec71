#pragma once
// Whole-file reads that say why they failed, and universal newlines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::common {

// The file's bytes, or nullopt with the system's description of the fault in
// *error ("No such file or directory: '/a/b'").
std::optional<std::string> read_file_or_error(const std::filesystem::path& path, std::string* error);

// CR LF and lone CR become LF.
std::string universal_newlines(std::string_view text);

}  // namespace vantu::common
