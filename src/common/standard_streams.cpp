#include "common/standard_streams.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vantu::common {

void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, the lower ones being open by now.
        // Without /dev/null nothing better can go there, and the number stays free.
        [[maybe_unused]] const int opened = ::open("/dev/null", O_RDWR);
    }
}

}  // namespace vantu::common
