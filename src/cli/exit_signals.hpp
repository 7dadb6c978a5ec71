#pragma once
// How the program goes when SIGTERM, SIGHUP or SIGQUIT ends it: the terminal is
// put back as it was found, the program's end work runs (common/program_end),
// the process groups of running tool commands and background commands are ended
// (SIGTERM, then SIGKILL after a grace), and the program then dies of the signal it got.

namespace vantu::cli {

// How long tool commands get to end on SIGTERM before they are killed.
inline constexpr double kExitGraceSeconds = 2.0;

// Installs the handlers once, and remembers the terminal's modes as they are now.
// Until the listener starts, such a signal ends the program at once: nothing has
// changed the terminal or started a command yet.
void install_exit_signal_handling();
// Starts, once, the thread that puts the terminal back and ends the commands'
// process groups; a run that does more than print its version or help needs it.
void start_exit_signal_listener();

}  // namespace vantu::cli
