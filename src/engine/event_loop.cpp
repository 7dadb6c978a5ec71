/*
 * Resumes coroutine handles on one thread in queue order and, once none is ready, sleeps until the
 * earliest timer is due. A thread-local pointer names the running loop; enter_loop saves the outer
 * one for leave_loop to restore, so different loops can nest. Detached coroutines register with
 * the running loop, which destroys those still suspended when it drops pending work.
 */
#include "engine/event_loop.hpp"

namespace vantu::engine {

namespace {
thread_local EventLoop* current = nullptr;
}

namespace detail {

EventLoop& current_loop() {
    if (!current) throw std::logic_error("no event loop is running on this thread");
    return *current;
}

void enter_loop(EventLoop* loop, EventLoop*& previous) {
    if (current == loop) throw std::logic_error("event loop is already running");
    previous = current;
    current = loop;
}

void leave_loop(EventLoop* previous) { current = previous; }

Detached Detached::promise_type::get_return_object() {
    auto h = std::coroutine_handle<promise_type>::from_promise(*this);
    loop = &current_loop();
    loop->adopt(h);
    return Detached{h};
}

Detached::promise_type::~promise_type() {
    if (loop) loop->release(std::coroutine_handle<promise_type>::from_promise(*this));
}

}  // namespace detail

EventLoop::EventLoop(common::Clock& clock) : clock_(clock) {}

EventLoop::~EventLoop() { drop_pending(); }

void EventLoop::schedule(std::coroutine_handle<> h) { ready_.push(h); }

void EventLoop::schedule_after(double seconds, std::coroutine_handle<> h) {
    // A negative pause counts as zero: at 5.0, pauses of 0 and -1 both fall due at 5.0, and the
    // sequence number keeps their order.
    timers_.push(Timer{clock_.monotonic() + (seconds > 0 ? seconds : 0), timer_sequence_++, h});
}

void EventLoop::run_until(const bool& done) {
    // The flag is set by a resumed coroutine, so it is read again after each resume.
    while (!done) {
        if (!ready_.empty()) {
            auto h = ready_.front();
            ready_.pop();
            h.resume();
            continue;
        }
        if (timers_.empty()) throw std::logic_error("event loop stalled: nothing left to run");
        const double wait = timers_.top().deadline - clock_.monotonic();
        if (wait > 0) clock_.sleep(wait);
        // Every timer that is due now becomes ready, in deadline order.
        const double now = clock_.monotonic();
        while (!timers_.empty() && timers_.top().deadline <= now) {
            ready_.push(timers_.top().handle);
            timers_.pop();
        }
    }
}

void EventLoop::drop_pending() {
    // Emptied first, because these handles may point into frames destroyed below.
    ready_ = {};
    timers_ = {};
    // Destroying a root destroys the tasks it owns; its promise then leaves roots_.
    while (!roots_.empty()) {
        void* address = *roots_.begin();
        std::coroutine_handle<>::from_address(address).destroy();
        roots_.erase(address);
    }
}

}  // namespace vantu::engine
