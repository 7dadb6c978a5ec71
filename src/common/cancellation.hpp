#pragma once
// Stopping work that runs on threads other than the conversation's, which the
// user's Ctrl+C does not reach: a swarm batch's workers. The work's thread takes
// a Cancellation for its lifetime; the waits that hear Ctrl+C on the
// conversation's thread (child processes, requests, sleeps, long loops) hear it
// on that thread, and end with common::UserInterrupt once it is cancelled.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vantu::common {

class Cancellation {
public:
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Once only: sets the flag, wakes every wait on fd(), and kills at once
    // (SIGKILL, as Ctrl+C kills a command) the process groups listed below.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // Readable once cancelled, for poll(); -1 when no pipe could be made.
    int fd() const { return read_fd_; }

    // A command's process group, from its start until its exit is collected, so
    // cancel() ends it even while its thread is busy elsewhere. False, the group
    // killed, when the cancellation came first.
    bool add_group(int pgid);
    void remove_group(int pgid);

private:
    std::atomic<bool> cancelled_{false};
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::mutex mutex_;
    std::vector<int> groups_;
};

// The calling thread's cancellation, or null.
const std::shared_ptr<Cancellation>& thread_cancellation();
// Whether the calling thread's cancellation is set.
bool thread_cancelled();
// Throws UserInterrupt when the calling thread's cancellation is set.
void check_cancellation();

// Makes `cancellation` the calling thread's while it lives.
class CancellationScope {
public:
    explicit CancellationScope(std::shared_ptr<Cancellation> cancellation);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    std::shared_ptr<Cancellation> previous_;
};

}  // namespace vantu::common
