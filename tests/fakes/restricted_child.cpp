/*
 * Runs work in a forked child that first gives up some rights, and carries the text of a thrown
 * exception back through a pipe. The exit code tells the parent which outcome it was: 0 for
 * finished, 1 for thrown, anything else for a failed restriction.
 */
#include "fakes/restricted_child.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd_write.hpp"

namespace vantu::fakes {

std::optional<std::string> run_restricted(const std::function<bool()>& restrict, const std::function<void()>& work) {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::close(report[0]);
        // Code 3 lies outside 0 and 1, so the parent's default case turns it into an exception.
        if (!restrict()) ::_exit(3);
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
    // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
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
            throw std::runtime_error("the child could not restrict itself");
    }
}

std::optional<std::string> run_unprivileged(const std::function<void()>& work) {
    return run_restricted(
        [] {
            // Groups go first and the user id last, since after setuid the process may no longer
            // change its groups. A process that is not root changes nothing.
            return ::geteuid() != 0 ||
                   (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
        },
        work);
}

}  // namespace vantu::fakes
