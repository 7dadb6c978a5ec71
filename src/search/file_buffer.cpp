#include "search/file_buffer.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cstring>

#include "common/file_reader.hpp"

namespace vantu::search {

namespace {

// Past the size a file reports, it is read this much at a time at first.
constexpr std::size_t kProbeBytes = 64u << 10;

}  // namespace

int FileBuffer::open_regular(int dir_fd, const char* name, bool follow_links, Size& size) {
    struct stat st {};
    const int fd = common::open_regular_file_at(dir_fd, name, follow_links, &st);
    if (fd < 0) return fd;
    size.bytes = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    size.may_hold_more = size.bytes == 0 || st.st_blocks == 0;
    return fd;
}

FileBuffer::Outcome FileBuffer::read_open(int fd, Size size, std::size_t bound, common::SearchBudget& budget) {
    size_ = 0;
    const std::size_t expected = std::min(size.bytes, bound);
    reserve(expected + kProbeBytes);
    // A file that reports its size is read in one call; the extra read for the
    // end of the file would cost a system call per file on large trees.
    while (size_ < expected) {
        const long n = common::read_piece(fd, data_.get() + size_, expected - size_);
        if (n < 0) return Outcome::Failed;
        if (n == 0) return Outcome::Whole;
        size_ += static_cast<std::size_t>(n);
    }
    if (!size.may_hold_more) return Outcome::Whole;
    const common::SearchBudget::Counting counting(budget);
    for (;;) {
        if (size_ > bound) return Outcome::PastBound;
        if (size_ == capacity_) reserve(std::min(capacity_ * 2, bound + kProbeBytes));
        const long n = common::read_piece(fd, data_.get() + size_, capacity_ - size_);
        if (n < 0) return Outcome::Failed;
        if (n == 0) return Outcome::Whole;
        size_ += static_cast<std::size_t>(n);
    }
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
