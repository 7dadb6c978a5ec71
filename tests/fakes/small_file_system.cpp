/*
 * Mounts a tmpfs of the given size over a fresh temporary folder, or records why it could not, and
 * fills it by appending to one file until even a single byte fails.
 */
#include "fakes/small_file_system.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "common/fd_write.hpp"

namespace vantu::fakes {

SmallFileSystem::SmallFileSystem(std::size_t megabytes) : dir_("vantu-small-fs") {
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        refusal_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
}

SmallFileSystem::~SmallFileSystem() {
    // Runs before dir_ is destroyed, so TempDir removes a plain folder and not a mount point.
    if (refusal_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

// Call only while refusal() is empty; otherwise path() is a plain folder and the host's own file
// system fills.
void SmallFileSystem::fill() const {
    const std::string filler_path = (path() / "filler").string();
    const int fd = ::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + filler_path + ": " + std::strerror(errno));
    // Smaller and smaller pieces, down to one byte, until not even that fits.
    for (std::size_t piece = 1 << 20; piece > 0; piece /= 2) {
        const std::string bytes(piece, 'f');
        while (common::write_fully(fd, bytes) == 0) {}
    }
    ::close(fd);
}

}  // namespace vantu::fakes
