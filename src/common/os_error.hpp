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
// A failed system call as an exception: its text, and its number for callers
// that tell one failure from another.
class OsError : public std::runtime_error {
public:
    OsError(const std::string& text, int error) : std::runtime_error(text), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

// The same text as an exception, for callers that throw it.
OsError os_error(const std::filesystem::path& path, int error);

}  // namespace vantu::common
