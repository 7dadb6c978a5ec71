#pragma once
// Moves captured envelopes to the analytics service in batches: a bounded
// queue, a background worker named "vantu-telemetry" and the exit flush.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/json.hpp"

namespace vantu::telemetry {

using Transport = std::function<common::HttpResponse(const common::HttpRequest&)>;

struct DeliveryOptions {
    std::string host;  // the batch path /batch/ is appended
    std::string api_key;
    Transport transport;                     // common::http_request by default
    std::function<common::TimePoint()> now;  // wall clock of the flush rule
    double queue_wait_seconds = 1.0;         // the worker's longest wait for an envelope
    std::size_t capacity = 500;              // envelopes waiting at most
    std::size_t batch_size = 10;             // a full batch is posted at once
    double batch_timeout_seconds = 30.0;     // a partial batch waits this long after the last post
};

class EventDelivery {
public:
    explicit EventDelivery(DeliveryOptions options);
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // Queues without waiting; false when the queue is full and the envelope was dropped.
    bool offer(Json envelope);
    // Starts the detached worker thread.
    void start_worker();
    // Takes the current batch and posts it; never fails.
    void flush_batch();
    // Stops the worker, moves every queued envelope into the batch and posts it
    // in one request; waits up to 2 seconds for the worker to end.
    void shutdown();

    // Test access.
    std::vector<Json> queued() const;
    std::size_t pending_count() const;  // queued plus batched
    void clear_queue();
    bool worker_running() const { return worker_running_.load(); }

private:
    void worker_loop();
    bool flush_due_locked(common::TimePoint now) const;
    std::vector<Json> take_batch_locked();
    void post(std::vector<Json> batch);

    DeliveryOptions options_;
    // One mutex for the queue and the batch: taking from the queue and adding to
    // the batch is one step, so the exit flush's drain sees every envelope.
    mutable std::mutex batch_lock_;
    std::condition_variable queue_changed_;
    std::deque<Json> queue_;
    std::vector<Json> batch_;
    common::TimePoint last_flush_;
    bool shutdown_ = false;
    std::atomic<bool> worker_running_{false};
    std::mutex worker_end_mutex_;
    std::condition_variable worker_ended_;
};

}  // namespace vantu::telemetry
