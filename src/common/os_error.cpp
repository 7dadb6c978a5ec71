/*
 * Builds the message of a failed system call in layers: the errno text, then the name after it,
 * then an exception carrying text and number.
 */
#include "common/os_error.hpp"

#include <cstring>

namespace vantu::common {

std::string errno_text(int error) { return "[Errno " + std::to_string(error) + "] " + std::strerror(error); }

std::string os_error_text(int error, const std::string& name) { return errno_text(error) + ": '" + name + "'"; }

OsError os_error(const std::filesystem::path& path, int error) {
    return OsError(os_error_text(error, path.string()), error);
}

}  // namespace vantu::common
