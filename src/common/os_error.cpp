#include "common/os_error.hpp"

#include <cstring>

namespace vantu::common {

std::string errno_text(int error) { return "[Errno " + std::to_string(error) + "] " + std::strerror(error); }

std::string os_error_text(int error, const std::string& name) { return errno_text(error) + ": '" + name + "'"; }

std::runtime_error os_error(const std::filesystem::path& path, int error) {
    return std::runtime_error(os_error_text(error, path.string()));
}

}  // namespace vantu::common
