/*
 * Sets the file-size cap, soft and hard alike, in the setup step handed to run_restricted ahead of
 * the work; a failed setrlimit makes that step return false.
 */
#include "fakes/file_size_limit.hpp"

#include <csignal>

#include <sys/resource.h>

#include "fakes/restricted_child.hpp"

namespace vantu::fakes {

std::optional<std::string> run_with_file_size_limit(off_t limit_bytes, const std::function<void()>& work) {
    return run_restricted(
        [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(limit_bytes), static_cast<rlim_t>(limit_bytes)};
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        work);
}

}  // namespace vantu::fakes
