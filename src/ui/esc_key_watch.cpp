#include "ui/esc_key_watch.hpp"

#include <string>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "ui/key_decoder.hpp"

namespace vantu::ui {

namespace {

constexpr char kEsc = 27;

// Appends what the terminal has ready (a read returns after at most 0.1 s in the
// watching mode); false when the input has ended or failed.
bool read_available(int fd, std::string& pending) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Reads more while a terminal answer may still be arriving; false when nothing came.
bool read_more(int fd, std::string& pending, int wait_ms) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & POLLIN) && read_available(fd, pending);
}

// Whether `pending` holds an ESC the user pressed. Bytes before it are dropped,
// and so are terminal answers that arrive with their ESC (a late answer to the
// colour query, for one); any other ESC counts, arrow and function keys included.
bool esc_in(int fd, std::string& pending) {
    for (;;) {
        const std::size_t at = pending.find(kEsc);
        if (at == std::string::npos) {
            pending.clear();
            return false;
        }
        pending.erase(0, at);
        TerminalAnswer answer = scan_terminal_answer(pending);
        // The rest of an answer follows its ESC closely; a lone ESC waits briefly for it.
        while (answer.scan == AnswerScan::Partial && read_more(fd, pending, pending.size() == 1 ? 30 : 500))
            answer = scan_terminal_answer(pending);
        if (answer.scan == AnswerScan::Complete) {
            pending.erase(0, answer.length);
            continue;
        }
        // An OSC or DCS string cut short is an answer all the same.
        if (answer.scan == AnswerScan::Partial && pending.size() > 2 && (pending[1] == ']' || pending[1] == 'P')) {
            pending.clear();
            return false;
        }
        return true;
    }
}

bool read_until_esc(int fd, const std::function<bool()>& keep_watching) {
    std::string pending;
    while (keep_watching()) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready < 0) return false;
        if (ready == 0 || !(pfd.revents & POLLIN)) {
            if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
            continue;
        }
        if (!read_available(fd, pending)) return false;
        if (esc_in(fd, pending)) return true;
    }
    return false;
}

}  // namespace

bool watch_for_esc(int fd, const std::function<bool()>& keep_watching) {
    termios saved{};
    if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return false;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    const bool pressed = read_until_esc(fd, keep_watching);
    ::tcsetattr(fd, TCSADRAIN, &saved);
    return pressed;
}

}  // namespace vantu::ui
