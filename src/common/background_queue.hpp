#pragma once
// A first-in first-out queue of JSON items served by one background thread:
// producers put without waiting (a bounded queue drops what does not fit), the
// worker hands each item to the handler in order. The worker is detached and
// counted, so the owner can wait for it to end; a stop marker that a busy
// worker left behind never ends the next worker.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vantu::common {

class BackgroundQueue {
public:
    // The item is the handler's: what it holds can go as soon as it is used.
    using Handler = std::function<void(Json item)>;

    // `capacity` 0: unbounded. `wait_seconds`: the longest the worker waits for
    // an item before it looks at its running mark again. The handler must not throw.
    BackgroundQueue(std::string thread_name, double wait_seconds, std::size_t capacity, Handler handler);
    // Stops the worker and waits until it has ended.
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    // False when the queue is full and the item was dropped.
    bool put(Json item);
    // Starts the worker unless one is marked running (one atomic step).
    void start();
    // Clears the running mark and queues the stop marker, never waiting for room:
    // an idle worker ends at once, a busy one after its current item.
    void stop();
    // Waits at most `timeout` seconds for the worker to end; true when none runs.
    bool wait_ended(double timeout);
    bool worker_alive() const;
    std::deque<Json> items() const;  // waiting items, oldest first

private:
    void run();

    const std::string thread_name_;
    const double wait_seconds_;
    const std::size_t capacity_;
    const Handler handler_;

    mutable std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::optional<Json>> queue_;  // none: the stop marker
    std::size_t items_ = 0;

    std::atomic<bool> running_{false};
    mutable std::mutex worker_mutex_;
    std::condition_variable worker_ended_;
    int workers_alive_ = 0;
};

}  // namespace vantu::common
