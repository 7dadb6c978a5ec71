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

// Called where the program would begin something new (a model request, a tool,
// its normal end) and from any thread. Once an exit signal arrived
// (common/interrupt), the thread that ends the program on it does the end work
// and ends the process by that signal, so this waits for it and never returns;
// should that thread not end the process within a generous bound, this one ends
// it by the signal itself. Returns at once while no exit signal arrived.
void stop_if_exiting();

// Ends the process by `signal_number`, its default action restored (SIGQUIT
// leaves no core file), so its status says which signal ended it.
[[noreturn]] void die_of_signal(int signal_number);

}  // namespace vantu::common
