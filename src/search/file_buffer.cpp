#include "search/file_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_reader.hpp"

namespace vantu::search {

int FileBuffer::open_regular(int dir_fd, const char* name, bool follow_links, std::size_t& size) {
    struct stat st {};
    const int fd = common::open_regular_file_at(dir_fd, name, follow_links, &st);
    if (fd >= 0) size = static_cast<std::size_t>(st.st_size);
    return fd;
}

bool FileBuffer::read(int dir_fd, const char* name, bool follow_links) {
    std::size_t expected = 0;
    int fd = open_regular(dir_fd, name, follow_links, expected);
    if (fd < 0) return false;
    const bool done = read_open(fd, expected);
    ::close(fd);
    return done;
}

bool FileBuffer::read_open(int fd, std::size_t expected) {
    size_ = 0;
    reserve(expected + 1);
    // A file that reports its size is read in one call; the extra read for the
    // end of file would cost a system call per file on large trees.
    while (expected == 0 || size_ < expected) {
        if (size_ == capacity_) reserve(capacity_ * 2);
        ssize_t n = ::read(fd, data_.get() + size_, capacity_ - size_);
        if (n > 0) {
            size_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void FileBuffer::reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    std::size_t capacity = std::max<std::size_t>(wanted, 64 * 1024);
    auto bigger = std::unique_ptr<char[]>(new char[capacity]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

}  // namespace vantu::search
