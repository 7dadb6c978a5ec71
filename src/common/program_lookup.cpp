/*
 * Walks the colon-separated entries of PATH in order and returns the first candidate that may be
 * executed and is not a folder, since the execute bit on a folder passes access() too.
 */
#include "common/program_lookup.hpp"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vantu::common {

std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string value = path ? path : "";
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = value.find(':', start);
        const std::string dir = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry means the current folder: "/bin::/usr/bin" tries /bin, then ".", then
        // /usr/bin.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat info {};
        if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            return candidate;
        }
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

}  // namespace vantu::common
