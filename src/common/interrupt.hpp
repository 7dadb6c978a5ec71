#pragma once
// The user's interrupt (Ctrl+C). A signal handler only sets a flag and wakes a
// self-pipe; the exception is thrown later, at safe points, by check_interrupt().
#include <string>

namespace vantu::common {

// Not derived from std::exception, so no catch (const std::exception&) can swallow it.
struct UserInterrupt {
    std::string message = "User interrupted";
};

// Installs the process-wide SIGINT handler (idempotent) and ignores SIGPIPE.
// The calling thread becomes the one the user's interrupt is meant for.
void install_signal_handlers();

// Whether the user's interrupt may end waits on this thread: only the thread that
// installed the handlers (the conversation's), or any thread before that. A
// background request must not swallow the Ctrl+C meant for the conversation.
bool on_interrupt_thread();

bool interrupt_pending();
void clear_interrupt();
// Marks an interrupt as pending (used by the ESC listener and by tests).
void request_interrupt();
// The same from inside a signal handler: only stores the flag and writes to the
// self-pipe, both async-signal-safe. The pipe must exist already (interrupt_fd()).
void signal_interrupt();
// Throws UserInterrupt{message} and clears the flag when an interrupt is pending.
void check_interrupt(const std::string& message = "User interrupted");
// The same on the interrupt thread only (on_interrupt_thread()): for long loops
// that run on any thread, where a worker's loop must leave the user's interrupt
// to the conversation. Elsewhere the thread's cancellation (common/cancellation)
// ends them the same way.
void check_own_interrupt();
// Read end of the self-pipe: readable while an interrupt is pending; for poll().
int interrupt_fd();

// An exit signal (SIGTERM, SIGHUP, SIGQUIT) that is ending the program. Noting it
// also marks the user's interrupt pending, and for good: clear_interrupt() leaves
// it pending from then on, so the work in progress stops as Ctrl+C stops it and
// every later interruptible wait ends at once. Async-signal-safe; the first
// signal noted counts.
void note_exit_signal(int signal_number);
// The exit signal that arrived, or 0 while none did.
int exit_signal();

// Sleeps up to `seconds`; throws UserInterrupt as soon as the user interrupts
// (on the interrupt thread) or the thread's cancellation is set (elsewhere).
void interruptible_sleep(double seconds);
// Sleeps up to `seconds`, ending as soon as the user interrupts, and leaves the
// interrupt pending: for a wait after work that is done, whose caller answers
// for that work before the interrupt is heard.
void sleep_until_interrupted(double seconds);

// For a read of `fd`, opened with O_NONBLOCK, that found nothing yet (EAGAIN) or
// was cut short by a signal (EINTR): waits until `fd` has something to read.
// On the interrupt thread the user's interrupt ends the wait with UserInterrupt,
// also one that is pending already; elsewhere the thread's cancellation does. False
// when the wait itself fails, errno telling why.
bool wait_to_read(int fd);

}  // namespace vantu::common
