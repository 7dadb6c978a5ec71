#include "chat/interrupt_handler.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "common/fd_write.hpp"
#include "common/interrupt.hpp"

namespace vantu::chat {

namespace {

// The handler whose scope is entered; read from the signal handler.
std::atomic<InterruptHandler*> g_current{nullptr};
static_assert(std::atomic<InterruptHandler*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void write_notice(const char* text) { common::write_fully(STDOUT_FILENO, std::string_view(text, std::strlen(text))); }

extern "C" void on_chat_sigint(int signum) { InterruptHandler::handle_interrupt(signum); }

}  // namespace

InterruptHandler::~InterruptHandler() {
    if (entered_) leave();
}

InterruptHandler& InterruptHandler::enter() {
    // The pipe must exist before a press: the signal handler cannot make it.
    common::interrupt_fd();
    struct sigaction mine {};
    mine.sa_handler = on_chat_sigint;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    g_current.store(this);
    ::sigaction(SIGINT, &mine, &original_handler_);
    has_original_ = true;
    entered_ = true;
    return *this;
}

void InterruptHandler::leave() {
    entered_ = false;
    if (!has_original_) return;
    ::sigaction(SIGINT, &original_handler_, nullptr);
    InterruptHandler* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

bool InterruptHandler::was_interrupted() {
    const int noted = interrupt_count_.exchange(0);
    return noted == 1;
}

void InterruptHandler::reset() { interrupt_count_.store(0); }

void InterruptHandler::handle_interrupt(int) {
    const int saved_errno = errno;
    InterruptHandler* handler = g_current.load();
    if (handler == nullptr) {
        errno = saved_errno;
        return;
    }
    const int count = handler->interrupt_count_.fetch_add(1) + 1;
    if (count == 1) {
        write_notice(kFirstPressNotice);
    } else {
        write_notice(kForceQuitNotice);
        ::sigaction(SIGINT, &handler->original_handler_, nullptr);
        // Only the flag and the pipe: the main flow throws at its next wait.
        common::signal_interrupt();
    }
    errno = saved_errno;
}

}  // namespace vantu::chat
