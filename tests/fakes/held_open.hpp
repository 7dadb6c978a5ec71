#pragma once
// Another process holding a file open, as a program writing a log or a reader
// (tail, less) holds it.
#include <filesystem>

#include <sys/types.h>

namespace vantu::fakes {

// A child process that opens `file` with open(2) flags `flags` and holds it open
// until the object goes. Construction returns once the file is open; it throws
// when the child could not open it.
class HeldOpen {
public:
    HeldOpen(const std::filesystem::path& file, int flags);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

private:
    void end();

    pid_t child_ = -1;
    int release_ = -1;  // closing it lets the child end
};

}  // namespace vantu::fakes
