#pragma once
// A shared library opened by name at run time, so a facility that only some runs
// use (the desktop, image files) costs nothing at start-up.
#include <string>

namespace vantu::common {

class SharedLibrary {
public:
    // Opens the first of `names` that loads; on failure `error()` says why.
    explicit SharedLibrary(std::initializer_list<const char*> names);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    // Never closed: code may still run in it from detached threads at exit.
    ~SharedLibrary() = default;

    bool loaded() const { return handle_ != nullptr; }
    // Empty while every lookup so far succeeded.
    const std::string& error() const { return error_; }

    // Looks `name` up into `slot`; a missing symbol records the first error.
    template <typename Fn>
    bool bind(const char* name, Fn& slot) {
        slot = reinterpret_cast<Fn>(lookup(name));
        return slot != nullptr;
    }

private:
    void* lookup(const char* name);
    void* handle_ = nullptr;
    std::string name_;
    std::string error_;
};

}  // namespace vantu::common
