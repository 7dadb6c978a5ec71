#include "fakes/file_size_limit.hpp"

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd_write.hpp"

namespace vantu::fakes {

std::optional<std::string> run_with_file_size_limit(off_t limit_bytes, const std::function<void()>& work) {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::close(report[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(limit_bytes), static_cast<rlim_t>(limit_bytes)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        int status = 0;
        try {
            work();
        } catch (const std::exception& failure) {
            common::write_fully(report[1], failure.what());
            status = 1;
        } catch (...) {
            common::write_fully(report[1], "an exception of no known type");
            status = 1;
        }
        ::_exit(status);
    }
    ::close(report[1]);
    std::string thrown;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        thrown.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status)) throw std::runtime_error("the child died of signal " + std::to_string(WTERMSIG(status)));
    switch (WEXITSTATUS(status)) {
        case 0:
            return std::nullopt;
        case 1:
            return thrown;
        default:
            throw std::runtime_error("the child could not set its file size limit");
    }
}

}  // namespace vantu::fakes
