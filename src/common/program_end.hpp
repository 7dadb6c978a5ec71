#pragma once
// Work that must be done however the program ends: on the way out of main and
// when a signal ends it. Each piece undoes something the process left outside
// itself (keys bound on the X server, for one), so it must not wait for long.
#include <functional>

namespace vantu::common {

// Adds `work` to what run_program_end_work() does; pieces run newest first.
void at_program_end(std::function<void()> work);

// Runs every piece once. A call while another thread is running them waits until
// they are done; calls after that do nothing. Exceptions of a piece are dropped:
// the next piece still runs. Not for signal handlers: called from main and from
// the thread that ends the program on a signal.
void run_program_end_work();

}  // namespace vantu::common
