#pragma once
// Reading files whole into one buffer reused from file to file, up to a bound.
#include <cstddef>
#include <memory>

#include "common/search_budget.hpp"

namespace vantu::search {

class FileBuffer {
public:
    enum class Outcome {
        Whole,      // the file's bytes are in the buffer
        Failed,     // the file could not be read
        PastBound,  // the file holds more than the bound; the buffer holds part of it
    };

    // The size a file reports. A file of the kernel's (/proc, /sys) stores no
    // blocks and may hold more than it reports (a /proc file reports 0); a file
    // that stores its bytes holds what it reports.
    struct Size {
        std::size_t bytes = 0;
        bool may_hold_more = true;
    };
    // Opens the regular file `name` (relative to `dir_fd`; with follow_links false,
    // not through a symbolic link) to read it: the descriptor (the caller closes
    // it) and the size it reports, or -1.
    static int open_regular(int dir_fd, const char* name, bool follow_links, Size& size);
    // Reads the open file whole when it holds no more than `bound` bytes. Its
    // reported size is read in one call; a file that may hold more is read on past
    // it to its end, in pieces, and that reading counts as work of `budget`.
    Outcome read_open(int fd, Size size, std::size_t bound, common::SearchBudget& budget);
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    void reserve(std::size_t wanted);
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vantu::search
