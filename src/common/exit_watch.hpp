#pragma once
// Noticing that a process has ended without collecting its exit.
#include <functional>
#include <thread>

namespace vantu::common {

// A descriptor that becomes readable when process `pid` ends, or -1 where the
// kernel offers none.
int open_pidfd(int pid);

// Watches a process for its end: calls `on_exit` once, on a thread of its own,
// when process `pid` has ended. The exit is not collected, so its owner's wait
// still gets it. Unlike a pipe shared with the process, which a child of it may
// keep open, this notices the process itself. Destroying the watch stops it and
// waits for a call under way.
class ExitWatch {
public:
    ExitWatch(int pid, std::function<void()> on_exit);
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

private:
    void watch(int pid, const std::function<void()>& on_exit);

    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace vantu::common
