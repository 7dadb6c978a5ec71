#pragma once
// How the program goes when SIGTERM, SIGHUP or SIGQUIT ends it: the terminal is
// put back as it was found, the program's end work runs (common/program_end),
// the process groups of running tool commands and background commands are ended
// (SIGTERM, then SIGKILL after a grace), and the program then dies of the signal it got.

namespace vantu::cli {

// How long tool commands get to end on SIGTERM before they are killed.
inline constexpr double EXIT_GRACE_SECONDS = 2.0;

// Installs the handlers once, and remembers the terminal's modes as they are now.
void install_exit_signal_handling();

}  // namespace vantu::cli
