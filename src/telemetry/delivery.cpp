/*
 * Collects envelopes and posts them as JSON batches, from a background thread or from the calling
 * thread. An envelope goes from offer() into queue_, is moved by the worker into batch_, and
 * leaves when the batch is full or old enough. One mutex guards queue, batch, flush time and the
 * shutdown flag, and is released before a request goes out, so a slow service does not block
 * offer(). shutdown() takes over whatever is left and then waits a limited time for the worker.
 */
#include "telemetry/delivery.hpp"

#include <chrono>
#include <thread>

#include <pthread.h>

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace vantu::telemetry {

namespace {

constexpr double kPostTimeoutSeconds = 5.0;
constexpr auto kWorkerJoinLimit = std::chrono::seconds(2);

double seconds_between(common::TimePoint from, common::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

EventDelivery::EventDelivery(DeliveryOptions options) : options_(std::move(options)) {
    if (!options_.transport) options_.transport = common::http_request;
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    // The age of the first partial batch counts from construction, as nothing has been posted yet.
    last_flush_ = options_.now();
}

bool EventDelivery::offer(Json envelope) {
    {
        std::lock_guard lock(batch_lock_);
        // The limit covers queue_ alone; envelopes already moved to batch_ do not count against
        // it.
        if (queue_.size() >= options_.capacity) return false;
        queue_.push_back(std::move(envelope));
    }
    queue_changed_.notify_one();
    return true;
}

void EventDelivery::start_worker() {
    // Set before the thread exists, so that a shutdown() right after this call still waits for it.
    worker_running_ = true;
    std::thread([this] {
        pthread_setname_np(pthread_self(), "vantu-telemetry");
        worker_loop();
        {
            // The flag is atomic, yet the change needs the mutex: without it the notification
            // could fall between the check and the sleep in shutdown() and be lost.
            std::lock_guard lock(worker_end_mutex_);
            worker_running_ = false;
        }
        worker_ended_.notify_all();
    }).detach();
}

void EventDelivery::worker_loop() {
    const auto wait = std::chrono::duration<double>(options_.queue_wait_seconds);
    for (;;) {
        std::vector<Json> batch;
        {
            std::unique_lock lock(batch_lock_);
            if (shutdown_) return;
            queue_changed_.wait_for(lock, wait, [this] { return shutdown_ || !queue_.empty(); });
            // What is left once the exit flush has begun is the exit flush's.
            if (shutdown_) return;
            if (!queue_.empty()) {
                batch_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (!flush_due_locked(options_.now())) continue;
            batch = take_batch_locked();
        }
        try {
            post(std::move(batch));
        } catch (...) {
            // Delivery is best effort: the next pass goes on.
        }
    }
}

bool EventDelivery::flush_due_locked(common::TimePoint now) const {
    if (batch_.size() >= options_.batch_size) return true;
    // With the defaults, 3 envelopes leave once 30 s have passed since last_flush_, while a tenth
    // leaves at once.
    return !batch_.empty() && seconds_between(last_flush_, now) >= options_.batch_timeout_seconds;
}

std::vector<Json> EventDelivery::take_batch_locked() {
    std::vector<Json> batch;
    if (batch_.empty()) return batch;
    batch.swap(batch_);
    // Stamped when the batch is taken, whatever becomes of the post. An empty batch returns
    // earlier and leaves the time alone. options_.now runs under batch_lock_ here, so it must not
    // call back into this object.
    last_flush_ = options_.now();
    return batch;
}

void EventDelivery::flush_batch() {
    std::vector<Json> batch;
    {
        std::lock_guard lock(batch_lock_);
        batch = take_batch_locked();
    }
    post(std::move(batch));
}

void EventDelivery::post(std::vector<Json> batch) {
    if (batch.empty()) return;
    try {
        Json body = Json::object();
        body["api_key"] = options_.api_key;
        body["batch"] = Json(std::move(batch));
        common::HttpRequest request = common::json_post(options_.host + "/batch/", common::dumps(body));
        request.timeout = kPostTimeoutSeconds;
        request.connect_timeout = kPostTimeoutSeconds;
        options_.transport(request);  // the answer is not looked at
    } catch (const common::UserInterrupt&) {
        throw;
    } catch (...) {
        // A failed post loses its batch; nothing is retried or shown.
    }
}

void EventDelivery::shutdown() {
    std::vector<Json> batch;
    {
        std::lock_guard lock(batch_lock_);
        // Flag and drain share one lock hold: the worker sees either the state before both or the
        // flag, and then returns without taking anything.
        shutdown_ = true;
        while (!queue_.empty()) {
            batch_.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        batch = take_batch_locked();
    }
    queue_changed_.notify_all();
    post(std::move(batch));
    std::unique_lock lock(worker_end_mutex_);
    // Returns at once when no worker was started or it has already ended.
    worker_ended_.wait_for(lock, kWorkerJoinLimit, [this] { return !worker_running_.load(); });
}

std::vector<Json> EventDelivery::queued() const {
    std::lock_guard lock(batch_lock_);
    return {queue_.begin(), queue_.end()};
}

std::size_t EventDelivery::pending_count() const {
    std::lock_guard lock(batch_lock_);
    return queue_.size() + batch_.size();
}

void EventDelivery::clear_queue() {
    std::lock_guard lock(batch_lock_);
    queue_.clear();
}

}  // namespace vantu::telemetry
