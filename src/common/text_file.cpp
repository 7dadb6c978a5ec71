#include "common/text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantu::common {

namespace {

std::string describe_errno(int err, const std::filesystem::path& path) {
    return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

}  // namespace

std::optional<std::string> read_file_or_error(const std::filesystem::path& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = describe_errno(errno, path);
        return std::nullopt;
    }
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            if (error) *error = describe_errno(err, path);
            return std::nullopt;
        }
    }
    ::close(fd);
    return data;
}

std::string universal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Whole runs between carriage returns are copied at once: large files are
    // mostly runs.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t cr = text.find('\r', start);
        if (cr == std::string_view::npos) {
            out.append(text.substr(start));
            break;
        }
        out.append(text.substr(start, cr - start));
        out.push_back('\n');
        start = cr + 1;
        if (start < text.size() && text[start] == '\n') ++start;
    }
    return out;
}

}  // namespace vantu::common
