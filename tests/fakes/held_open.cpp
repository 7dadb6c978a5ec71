/*
 * Forks a child that opens the file and then blocks reading a pipe, which keeps the file open in
 * another process. One pipe brings back the child's one-byte verdict; the other carries no data,
 * only the end-of-file that lets the child exit once end() closes it.
 */
#include "fakes/held_open.hpp"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantu::fakes {

HeldOpen::HeldOpen(const std::filesystem::path& file, int flags) {
    int opened[2];
    int release[2];
    if (::pipe2(opened, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
        ::close(opened[0]);
        ::close(release[1]);
        const int fd = ::open(file.c_str(), flags);
        const char told = fd >= 0 ? 'y' : 'n';
        [[maybe_unused]] const ssize_t sent = ::write(opened[1], &told, 1);
        char byte = 0;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(opened[1]);
    ::close(release[0]);
    release_ = release[1];
    // Stays 'n' when the child ends without writing, since read then returns 0 and leaves the byte
    // alone.
    char told = 'n';
    while (::read(opened[0], &told, 1) < 0 && errno == EINTR) {}
    ::close(opened[0]);
    if (child_ < 0 || told != 'y') {
        // A constructor that throws gets no destructor call, so the child is reaped here.
        end();
        throw std::runtime_error("the holder could not open " + file.string());
    }
}

HeldOpen::~HeldOpen() { end(); }

void HeldOpen::end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    int status = 0;
    if (child_ > 0)
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
    child_ = -1;
}

}  // namespace vantu::fakes
