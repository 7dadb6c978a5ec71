#pragma once
// The lock a user's file is held under while it is read, changed and replaced,
// so that two vantu processes editing one file take their turns.
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace vantu::common {

// The lock was not had in time: another holder kept it.
class UpdateLockTimeout : public std::runtime_error {
public:
    UpdateLockTimeout(const std::filesystem::path& shown, std::chrono::seconds waited);
};

// An exclusive flock on the file itself (its links followed), taken on a
// descriptor open for reading only: one open for writing would keep the read
// lease FileReplacement asks for from being granted. Once locked, the file must
// still be the one at the path (a holder before us may have renamed a new file
// over it): if not, the new one is locked instead.
// Waiting is bounded by `most`, then UpdateLockTimeout naming `shown`; on the
// thread the user's interrupt is meant for, Ctrl+C ends the wait with
// UserInterrupt. A file that cannot be opened for reading, or a file system
// without flock (some network file systems), is not locked, and the caller goes
// on without. The lock goes with the object.
class FileUpdateLock {
public:
    static constexpr std::chrono::seconds kLongestWait{30};

    FileUpdateLock(const std::filesystem::path& file, const std::filesystem::path& shown,
                   std::chrono::milliseconds most = kLongestWait);
    ~FileUpdateLock();
    FileUpdateLock(const FileUpdateLock&) = delete;
    FileUpdateLock& operator=(const FileUpdateLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace vantu::common
