/*
 * Passes JSON items from the threads that call put() to a detached worker, which takes them from
 * the front of one deque and runs the handler on each. queue_mutex_ guards the deque and its item
 * count, worker_mutex_ the count of live workers, and the two are never held together. Items put
 * before start() wait for it, and items left when the worker ends stay for a later start().
 */
#include "common/background_queue.hpp"
#include "common/json.hpp"

#include <chrono>
#include <thread>

#include <pthread.h>

namespace vantu::common {

BackgroundQueue::BackgroundQueue(std::string thread_name, double wait_seconds, std::size_t capacity, Handler handler)
    : thread_name_(std::move(thread_name)),
      wait_seconds_(wait_seconds),
      capacity_(capacity),
      handler_(std::move(handler)) {}

BackgroundQueue::~BackgroundQueue() {
    stop();
    std::unique_lock lock(worker_mutex_);
    worker_ended_.wait(lock, [this] { return workers_alive_ == 0; });
}

bool BackgroundQueue::put(Json item) {
    {
        std::lock_guard lock(queue_mutex_);
        // items_ leaves stop markers out: with capacity_ 2, one item and one marker queued, a put
        // still fits.
        if (capacity_ > 0 && items_ >= capacity_) return false;
        queue_.push_back(std::move(item));
        ++items_;
    }
    queue_changed_.notify_one();
    return true;
}

void BackgroundQueue::start() {
    if (running_.exchange(true)) return;
    {
        std::lock_guard lock(queue_mutex_);
        // An old marker would end the new worker as soon as it was taken; items_ stays as it is
        // because markers were never counted.
        std::erase_if(queue_, [](const auto& entry) { return !entry; });
    }
    {
        std::lock_guard lock(worker_mutex_);
        // Counted before the thread exists, so a wait_ended() right after start() does not see
        // zero too early.
        ++workers_alive_;
    }
    std::thread worker([this] {
        run();
        std::lock_guard lock(worker_mutex_);
        --workers_alive_;
        worker_ended_.notify_all();
    });
    // Named before start() returns, so it shows in ps and debuggers at once.
    ::pthread_setname_np(worker.native_handle(), thread_name_.substr(0, 15).c_str());
    // The native handle is gone after this, so the naming has to come first.
    worker.detach();
}

void BackgroundQueue::stop() {
    running_ = false;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::nullopt);
    }
    queue_changed_.notify_one();
}

bool BackgroundQueue::wait_ended(double timeout) {
    std::unique_lock lock(worker_mutex_);
    return worker_ended_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return workers_alive_ == 0; });
}

bool BackgroundQueue::worker_alive() const {
    std::lock_guard lock(worker_mutex_);
    return workers_alive_ > 0;
}

std::deque<Json> BackgroundQueue::items() const {
    std::lock_guard lock(queue_mutex_);
    std::deque<Json> waiting;
    for (const auto& entry : queue_)
        if (entry) waiting.push_back(*entry);
    return waiting;
}

void BackgroundQueue::run() {
    while (running_) {
        std::optional<Json> entry;
        {
            std::unique_lock lock(queue_mutex_);
            if (!queue_changed_.wait_for(lock, std::chrono::duration<double>(wait_seconds_),
                                         [this] { return !queue_.empty(); })) {
                continue;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
            if (entry) --items_;
        }
        if (!entry) break;
        // Called with no lock held, so producers can go on putting while an item is handled.
        handler_(std::move(*entry));
    }
}

}  // namespace vantu::common
