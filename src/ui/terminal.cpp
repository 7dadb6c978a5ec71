#include "ui/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>

namespace vantu::ui {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }
bool stdout_is_terminal() { return is_terminal(STDOUT_FILENO); }
bool stdin_is_terminal() { return is_terminal(STDIN_FILENO); }

namespace {

int positive_env_int(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return 0;
    char* end = nullptr;
    long number = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || number <= 0 || number > 100000) return 0;
    return static_cast<int>(number);
}

}  // namespace

TerminalSize terminal_size(int fd) {
    TerminalSize size;
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
        return size;
    }
    if (int columns = positive_env_int("COLUMNS")) size.columns = columns;
    if (int rows = positive_env_int("LINES")) size.rows = rows;
    return size;
}

RawMode::RawMode(int fd, TerminalMode mode, int apply_when) : fd_(fd) {
    if (!is_terminal(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    saved_ok_ = true;
    struct termios attributes = saved_;
    attributes.c_lflag &= ~(ECHO | ICANON | IEXTEN);
    if (mode == TerminalMode::raw) {
        attributes.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        attributes.c_oflag &= ~OPOST;
        attributes.c_cflag &= ~(CSIZE | PARENB);
        attributes.c_cflag |= CS8;
        attributes.c_lflag &= ~ISIG;
    }
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;
    int when = apply_when >= 0 ? apply_when : TCSAFLUSH;
    active_ = ::tcsetattr(fd, when, &attributes) == 0;
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
    if (!saved_ok_) return;
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
    saved_ok_ = false;
    active_ = false;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

OutputGate::OutputGate(Writer writer) : writer_(std::move(writer)) {}

OutputGate OutputGate::for_fd(int fd) {
    return OutputGate([fd](std::string_view bytes) {
        std::fflush(stdout);
        write_all(fd, bytes);
    });
}

void OutputGate::write(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(mutex_);
    if (overlay_ == nullptr) {
        writer_(text);
        return;
    }
    std::string out = overlay_->erase_sequence();
    out.append(text);
    if (text.back() != '\n') out.push_back('\n');
    out += overlay_->draw_sequence();
    writer_(out);
}

void OutputGate::write_control(std::string_view sequence) {
    std::lock_guard lock(mutex_);
    writer_(sequence);
}

void OutputGate::attach(Overlay* overlay) {
    std::lock_guard lock(mutex_);
    overlay_ = overlay;
    writer_(overlay->draw_sequence());
}

void OutputGate::detach(Overlay* overlay, bool erase) {
    std::lock_guard lock(mutex_);
    if (overlay_ != overlay) return;
    overlay_ = nullptr;
    writer_(erase ? overlay->erase_sequence() : std::string("\n"));
}

void OutputGate::redraw(Overlay* overlay, const std::function<std::string()>& change) {
    std::lock_guard lock(mutex_);
    if (overlay_ != overlay) return;
    std::string bytes = change();
    if (!bytes.empty()) writer_(bytes);
}

bool OutputGate::has_overlay() const {
    std::lock_guard lock(mutex_);
    return overlay_ != nullptr;
}

OutputGate& stdout_gate() {
    // Never destroyed: background redraw threads may still print at exit.
    static OutputGate* gate = new OutputGate(OutputGate::for_fd(STDOUT_FILENO));
    return *gate;
}

void print_out(std::string_view text) { stdout_gate().write(text); }

namespace {

std::atomic<bool> g_cursor_hidden{false};

void show_cursor_at_exit() {
    if (g_cursor_hidden.exchange(false)) write_all(STDOUT_FILENO, SHOW_CURSOR);
}

extern "C" void show_cursor_and_die(int signal_number) {
    if (g_cursor_hidden.exchange(false)) {
        ssize_t ignored = ::write(STDOUT_FILENO, SHOW_CURSOR.data(), SHOW_CURSOR.size());
        (void)ignored;
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Only signals nobody handles would kill the process with the cursor hidden;
// handlers someone installed keep their say.
void guard_default_signal(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return;
    struct sigaction guard {};
    guard.sa_handler = show_cursor_and_die;
    sigemptyset(&guard.sa_mask);
    ::sigaction(signal_number, &guard, nullptr);
}

void install_cursor_guards() {
    static const bool installed = [] {
        std::atexit(show_cursor_at_exit);
        return true;
    }();
    (void)installed;
    guard_default_signal(SIGINT);
    guard_default_signal(SIGTERM);
}

}  // namespace

void hide_cursor(OutputGate& gate) {
    if (&gate == &stdout_gate()) {
        install_cursor_guards();
        g_cursor_hidden = true;
    }
    gate.write_control(HIDE_CURSOR);
}

void show_cursor(OutputGate& gate) {
    gate.write_control(SHOW_CURSOR);
    if (&gate == &stdout_gate()) g_cursor_hidden = false;
}

bool cursor_hidden() { return g_cursor_hidden; }

}  // namespace vantu::ui
