#pragma once
// The familiar texts of a failed system call: "[Errno 2] No such file or directory"
// and, naming what it was about, "[Errno 2] No such file or directory: 'path'".
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vantu::common {

// "[Errno N] <strerror(N)>"
std::string errno_text(int error);
// "[Errno N] <strerror(N)>: 'name'"
std::string os_error_text(int error, const std::string& name);
// The same text as an exception, for callers that throw it.
std::runtime_error os_error(const std::filesystem::path& path, int error);

}  // namespace vantu::common
