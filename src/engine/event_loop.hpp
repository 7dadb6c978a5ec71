#pragma once
// A single-threaded event loop for C++20 coroutines: lazily started tasks, an
// asynchronous pause that leaves the loop free, and a gathered wait that gives
// its results in the order the tasks were given and raises the first failure.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace vantu::engine {

class EventLoop;

namespace detail {

EventLoop& current_loop();  // throws std::logic_error outside EventLoop::run

// A coroutine the loop owns: started from the ready queue, destroyed when it
// finishes, or when the loop's run ends with it still suspended.
class Detached {
public:
    struct promise_type {
        EventLoop* loop = nullptr;
        promise_type() noexcept {}
        ~promise_type();
        Detached get_return_object();
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }  // bodies catch everything
    };
    std::coroutine_handle<promise_type> handle;
};

}  // namespace detail

// A lazily started asynchronous operation: nothing runs until it is awaited.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> continuation;

        // Declared so the promise is no aggregate: it must never be built from
        // the coroutine's own arguments.
        promise_type() noexcept {}
        Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        bool completed = false;
        bool awaiter_returned = false;  // the awaiting side has left await_suspend

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                auto& p = h.promise();
                p.completed = true;
                // Finished while the awaiting side is still starting it: that side
                // goes on by itself, so nothing is resumed from here.
                if (!p.awaiter_returned || !p.continuation) return std::noop_coroutine();
                return p.continuation;
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool await_ready() const noexcept { return false; }
    // The task is started with a plain call rather than by symmetric transfer:
    // a task that completes without suspending then returns here and the
    // awaiting side goes on at once, so long runs of such awaits do not deepen
    // the stack in builds where the transfer is not a tail call.
    bool await_suspend(std::coroutine_handle<> awaiting) {
        if (!handle_ || handle_.done()) throw std::logic_error("task awaited twice");
        auto& p = handle_.promise();
        p.continuation = awaiting;
        handle_.resume();
        if (p.completed) return false;
        p.awaiter_returned = true;
        return true;
    }
    T await_resume() {
        auto& promise = handle_.promise();
        if (promise.error) std::rethrow_exception(promise.error);
        return std::move(*promise.value);
    }

private:
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    std::coroutine_handle<promise_type> handle_;
};

class EventLoop {
public:
    explicit EventLoop(common::Clock& clock = common::system_clock());
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs the loop until `task` completes and gives its result or raises its
    // failure. Operations still in flight at that moment (the losers of a failed
    // gathered wait) are dropped with the run, as if cancelled.
    template <class T>
    T run(Task<T> task);

    common::Clock& clock() { return clock_; }

    void schedule(std::coroutine_handle<> h);
    void schedule_after(double seconds, std::coroutine_handle<> h);

    // Used by detail::Detached.
    void adopt(std::coroutine_handle<> root) { roots_.insert(root.address()); }
    void release(std::coroutine_handle<> root) { roots_.erase(root.address()); }

private:
    struct Timer {
        double deadline;
        unsigned long long sequence;
        std::coroutine_handle<> handle;
        bool operator>(const Timer& other) const {
            return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
        }
    };
    void run_until(const bool& done);
    void drop_pending();

    common::Clock& clock_;
    std::queue<std::coroutine_handle<>> ready_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    unsigned long long timer_sequence_ = 0;
    std::unordered_set<void*> roots_;
    EventLoop* outer_ = nullptr;
};

// An asynchronous pause: the awaiting operation resumes after `seconds`; the
// loop runs other work meanwhile.
struct SleepFor {
    double seconds;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { detail::current_loop().schedule_after(seconds, h); }
    void await_resume() const noexcept {}
};
inline SleepFor sleep_for(double seconds) { return SleepFor{seconds}; }

namespace detail {

template <class T>
struct GatherState {
    std::vector<std::optional<T>> results;
    std::size_t remaining = 0;
    std::exception_ptr error;
    bool settled = false;
    std::coroutine_handle<> waiter;
    std::shared_ptr<void> keep_alive;

    void settle() {
        settled = true;
        if (waiter) current_loop().schedule(waiter);
    }
    void finish(std::size_t index, T value) {
        results[index].emplace(std::move(value));
        if (--remaining == 0 && !settled) settle();
    }
    void fail(std::exception_ptr failure) {
        --remaining;
        if (settled) return;  // a later failure after the first is dropped
        error = failure;
        settle();
    }
};

template <class T>
Detached run_gathered(std::shared_ptr<GatherState<T>> state, std::size_t index, Task<T> task) {
    try {
        T value = co_await std::move(task);
        state->finish(index, std::move(value));
    } catch (...) {
        state->fail(std::current_exception());
    }
}

template <class T>
struct GatherAwaiter {
    std::shared_ptr<GatherState<T>> state;
    std::vector<Task<T>> tasks;

    bool await_ready() const noexcept { return tasks.empty(); }
    void await_suspend(std::coroutine_handle<> h) {
        state->waiter = h;
        auto& loop = current_loop();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            loop.schedule(run_gathered<T>(state, i, std::move(tasks[i])).handle);
        }
    }
    void await_resume() const {}
};

}  // namespace detail

// Starts every task at once and completes when all have completed, with their
// results in the order given. The first failure is raised as soon as it
// happens; the other tasks go on running and their results are dropped.
// `keep_alive` is held until the last task ends (the object whose member
// coroutines the tasks are).
template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks, std::shared_ptr<void> keep_alive = {}) {
    auto state = std::make_shared<detail::GatherState<T>>();
    state->results.resize(tasks.size());
    state->remaining = tasks.size();
    state->keep_alive = std::move(keep_alive);
    // A named awaiter: g++ 12 mishandles aggregate temporaries in co_await.
    detail::GatherAwaiter<T> all{state, std::move(tasks)};
    co_await all;
    if (state->error) std::rethrow_exception(state->error);
    std::vector<T> out;
    out.reserve(state->results.size());
    for (auto& r : state->results) out.push_back(std::move(*r));
    co_return out;
}

namespace detail {

template <class T>
struct MainState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <class T>
Detached run_main(MainState<T>* state, Task<T> task) {
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

void enter_loop(EventLoop* loop, EventLoop*& previous);
void leave_loop(EventLoop* previous);

}  // namespace detail

template <class T>
T EventLoop::run(Task<T> task) {
    detail::MainState<T> state;
    detail::enter_loop(this, outer_);
    try {
        schedule(detail::run_main<T>(&state, std::move(task)).handle);
        run_until(state.done);
    } catch (...) {
        drop_pending();
        detail::leave_loop(outer_);
        throw;
    }
    drop_pending();
    detail::leave_loop(outer_);
    if (state.error) std::rethrow_exception(state.error);
    return std::move(*state.value);
}

}  // namespace vantu::engine
