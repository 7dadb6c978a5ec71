#pragma once
// Values the whole process shares (a cached setting, the current manager, an
// override tests set), each behind its own mutex.
#include <mutex>
#include <utility>

namespace vantu::common {

template <typename T>
class Guarded {
public:
    // Runs `use(value)` with the mutex held and hands back what it returns.
    template <typename Use>
    decltype(auto) with(Use&& use) {
        std::lock_guard lock(mutex_);
        return std::forward<Use>(use)(value_);
    }
    // The value, with `make()` stored first while it is empty (a null pointer or
    // an empty optional).
    template <typename Make>
    T get_or_make(Make&& make) {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = std::forward<Make>(make)();
        return value_;
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    void reset() { set(T{}); }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The process's one Guarded<T> named by `Tag` (a type of the caller's own, so two
// places holding the same kind of value never share it): made on first use and
// never destroyed, so detached threads can still reach it while the process exits.
template <typename T, typename Tag>
Guarded<T>& process_wide() {
    static auto* instance = new Guarded<T>;
    return *instance;
}

}  // namespace vantu::common
