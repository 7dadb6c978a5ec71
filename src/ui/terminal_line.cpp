/*
 * Asks a question and reads the answer one byte at a time, so input after the newline stays unread
 * for whoever reads next. Each round waits for input or an interrupt and checks the interrupt
 * first.
 */
#include "ui/terminal_line.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "common/interrupt.hpp"
#include "ui/key_decoder.hpp"
#include "ui/terminal.hpp"

namespace vantu::ui {

std::optional<std::string> read_terminal_line(const std::string& prompt) {
    stdout_gate().write(prompt);
    std::string line;
    bool got_any = false;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {common::interrupt_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        common::check_interrupt("User interrupted");
        if (ready < 0) continue;
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        // Input that ends after "yes" without a newline still gives that line.
        if (n == 0) return got_any ? std::optional<std::string>(without_terminal_answers(line)) : std::nullopt;
        got_any = true;
        if (c == '\n') return without_terminal_answers(line);
        line += c;
    }
}

}  // namespace vantu::ui
