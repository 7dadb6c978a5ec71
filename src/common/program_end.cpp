#include "common/program_end.hpp"

#include <mutex>
#include <vector>

namespace vantu::common {

namespace {

struct ProgramEnd {
    std::mutex mutex;
    std::vector<std::function<void()>> work;
    bool done = false;
};

// Never destroyed: the exit-signal thread may run the work while main returns.
ProgramEnd& program_end() {
    static auto* state = new ProgramEnd();
    return *state;
}

}  // namespace

void at_program_end(std::function<void()> work) {
    ProgramEnd& state = program_end();
    std::lock_guard lock(state.mutex);
    state.work.push_back(std::move(work));
}

void run_program_end_work() {
    ProgramEnd& state = program_end();
    std::lock_guard lock(state.mutex);
    if (state.done) return;
    state.done = true;
    for (auto it = state.work.rbegin(); it != state.work.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            // The process is ending; what one piece could not undo must not stop the others.
        }
    }
}

}  // namespace vantu::common
