#pragma once
// One process per session: a conversation holds an advisory lock on
// `.<session_id>.lock` beside its session file for as long as it runs, so a
// second vantu cannot append to the same file. The lock file (0600) holds the
// holder's pid for the refusal message; the lock itself goes with the process,
// however it ends, so a killed vantu never leaves its session locked.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vantu::common {
class FileLock;
}

namespace vantu::sessions {

class SessionLock {
public:
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // Claims the session for this process: nullptr when another process holds
    // it, with *holder set to that process's pid (0 when it cannot be read).
    // A folder, FIFO, device or socket in the lock file's place is kept aside
    // with a warning, a link replaced by a regular file. Throws std::runtime_error when the lock file
    // cannot be opened.
    static std::unique_ptr<SessionLock> acquire(const std::filesystem::path& lock_file, pid_t* holder = nullptr);

    // The pid of the process holding the session (0 when it cannot be read), or
    // nullopt while nobody does. Never creates the lock file.
    static std::optional<pid_t> holder(const std::filesystem::path& lock_file);

private:
    explicit SessionLock(std::unique_ptr<common::FileLock> lock);
    std::unique_ptr<common::FileLock> lock_;
};

// "This session is open in another vantu (pid N)"; "?" for an unknown pid.
std::string open_elsewhere_text(pid_t holder);

}  // namespace vantu::sessions
