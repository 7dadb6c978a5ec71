/*
 * Loops over write(2), dropping what each call took from the front of the view until it is empty
 * or a call fails for good.
 */
#include "common/fd_write.hpp"

#include <cerrno>

#include <unistd.h>

namespace vantu::common {

int write_fully(int fd, std::string_view bytes, WhenBusy when_busy) noexcept {
    const int saved_errno = errno;
    int failure = 0;
    // Empty input makes no write at all and returns 0.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && when_busy == WhenBusy::Retry && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        failure = n < 0 ? errno : EIO;
        break;
    }
    errno = saved_errno;
    return failure;
}

}  // namespace vantu::common
