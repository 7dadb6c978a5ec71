#pragma once
// Reading files whole into one buffer reused from file to file.
#include <cstddef>
#include <memory>

namespace vantu::search {

class FileBuffer {
public:
    // Reads the regular file `name` (relative to `dir_fd`; with follow_links false,
    // not through a symbolic link). False when it is anything else or cannot be read.
    bool read(int dir_fd, const char* name, bool follow_links);
    // Opens it the same way without reading: the descriptor (the caller closes it)
    // and its size, or -1.
    static int open_regular(int dir_fd, const char* name, bool follow_links, std::size_t& size);
    // Reads the open file whole; `expected`: its size as fstat gave it.
    bool read_open(int fd, std::size_t expected);
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    void reserve(std::size_t wanted);
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vantu::search
