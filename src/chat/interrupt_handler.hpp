#pragma once
// The chat node's two-stage Ctrl+C: while its scope is entered, a first press only
// prints a notice and is counted (the loop asks at its next turn); a second press
// prints another notice, gives SIGINT back to what was in force before and ends
// whatever the main flow waits on with UserInterrupt.
#include <atomic>
#include <csignal>

namespace vantu::chat {

inline constexpr const char* kFirstPressNotice = "\n\n[INTERRUPTED] Press Ctrl+C again to force quit\n";
inline constexpr const char* kForceQuitNotice = "\n\n[FORCE QUIT]\n";

class InterruptHandler {
public:
    InterruptHandler() = default;
    // Leaves the scope when it is still entered.
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    // Installs the handler for SIGINT and keeps the disposition it replaces.
    InterruptHandler& enter();
    // Puts the kept disposition back; does nothing when the scope was never entered.
    void leave();
    bool entered() const { return entered_; }

    // Whether exactly one press came since the count was last cleared; clears it.
    bool was_interrupted();
    void reset();
    int interrupt_count() const { return interrupt_count_.load(); }

    // The SIGINT handler itself; works on the handler whose scope is entered.
    static void handle_interrupt(int signum);

    // Enters on construction and leaves on every way out of the block.
    class Scope {
    public:
        explicit Scope(InterruptHandler& handler) : handler_(handler.enter()) {}
        ~Scope() { handler_.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        InterruptHandler& handler_;
    };

private:
    // One atomic value, not a lock: the signal may land while the flow it
    // interrupts is inside was_interrupted() or reset().
    std::atomic<int> interrupt_count_{0};
    struct sigaction original_handler_ {};
    bool has_original_ = false;
    bool entered_ = false;
};

}  // namespace vantu::chat
