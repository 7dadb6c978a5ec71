/*
 * Gives output a single locked path to the terminal and changes its modes, cursor and signal
 * handling in ways that can be undone. Text passes through OutputGate, which erases the attached
 * overlay, writes the text and draws the overlay again in one write. RawMode and
 * TerminalSignalGuard save what they replace when constructed and put it back when they end. The
 * hidden-cursor flag is shared by the exit and signal handlers and restore_terminal_modes(), and
 * whichever of them takes it first shows the cursor.
 */
#include "ui/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "common/fd_write.hpp"
#include "common/terminal_output.hpp"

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
    // Zero doubles as "not usable", so callers can test the result directly: "120" gives 120,
    // while "120x", "0" and an empty value give 0. A number too large for long is clamped by
    // strtol and then fails the range check.
    if (end == value || *end != '\0' || number <= 0 || number > 100000) return 0;
    return static_cast<int>(number);
}

}  // namespace

TerminalSize terminal_size(int fd) {
    TerminalSize size;
    struct winsize ws {};
    // A terminal may answer with zero columns, and then both values come from the environment.
    // With columns known but rows zero, rows keep the default 24 and LINES is not asked.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
        return size;
    }
    if (int columns = positive_env_int("COLUMNS")) size.columns = columns;
    if (int rows = positive_env_int("LINES")) size.rows = rows;
    return size;
}

std::optional<int> screen_rows(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    if (int rows = positive_env_int("LINES")) return rows;
    if (is_terminal(fd)) return TerminalSize{}.rows;
    return std::nullopt;
}

RawMode::RawMode(int fd, TerminalMode mode, int apply_when) : fd_(fd) {
    // Leaving here keeps saved_ok_ false, so restore() never applies attributes that were not
    // read.
    if (!is_terminal(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    saved_ok_ = true;
    struct termios attributes = saved_;
    attributes.c_lflag &= ~(ECHO | ICANON | IEXTEN);
    if (mode == TerminalMode::Raw) {
        attributes.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        attributes.c_oflag &= ~OPOST;
        attributes.c_cflag &= ~(CSIZE | PARENB);
        attributes.c_cflag |= CS8;
        attributes.c_lflag &= ~ISIG;
    }
    // A read waits, without a time limit, until at least one byte is there.
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;
    int when = apply_when >= 0 ? apply_when : TCSAFLUSH;
    active_ = ::tcsetattr(fd, when, &attributes) == 0;
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
    if (!saved_ok_) return;
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
    // Makes a second call do nothing, as when the destructor runs after an explicit restore().
    saved_ok_ = false;
    active_ = false;
}

OutputGate::OutputGate(Writer writer) : writer_(std::move(writer)) {}

OutputGate OutputGate::for_fd(int fd) {
    return OutputGate([fd](std::string_view bytes) {
        std::fflush(stdout);
        // What reaches the writer is the gate's own: text made safe, encoded
        // spans, or vantu's controls.
        common::write_terminal_control(fd, bytes);
    });
}

void OutputGate::write(std::string_view text) {
    if (text.empty()) return;
    // Text takes its safe form here, the one place every printed line passes.
    write_shown(common::screen_text(text));
}

void OutputGate::write(const common::StyledText& text, bool colour) {
    write_shown(common::encode_styled(text, colour));
}

void OutputGate::write_shown(const std::string& text) {
    if (text.empty()) return;
    // The lock is held through the overlay's callbacks and the writer. The mutex is not recursive,
    // so none of them may call back into this gate.
    std::lock_guard lock(mutex_);
    if (overlay_ == nullptr) {
        writer_(text);
        return;
    }
    // With an overlay attached, "a" goes out as erase, "a\n", draw. A single writer call keeps the
    // half-drawn state from being a separate write.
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
    std::string out;
    if (overlay_ != nullptr) {
        // Drawn over, the first one's rows would stay on the screen for good.
        out = overlay_->erase_sequence();
        // Attaching A and then B leaves A in covered_ and B shown. Detaching B draws A again,
        // while detaching A first only drops it from the list.
        covered_.push_back(overlay_);
    }
    overlay_ = overlay;
    out += overlay->draw_sequence();
    writer_(out);
}

void OutputGate::detach(Overlay* overlay, bool erase) {
    std::lock_guard lock(mutex_);
    if (overlay_ != overlay) {
        std::erase(covered_, overlay);
        return;
    }
    // The newline leaves the overlay's last drawing in place and moves the cursor below it.
    std::string out = erase ? overlay->erase_sequence() : std::string("\n");
    overlay_ = nullptr;
    if (!covered_.empty()) {
        overlay_ = covered_.back();
        covered_.pop_back();
        out += overlay_->draw_sequence();
    }
    writer_(out);
}

void OutputGate::redraw(Overlay* overlay, const std::function<std::string()>& change) {
    std::lock_guard lock(mutex_);
    // For a covered or detached overlay `change` is not run at all, so state it would have updated
    // stays as it was.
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

void print_out(const common::StyledText& text) { stdout_gate().write(text); }

namespace {

// Taken with exchange(false), so when an exit and a signal compete only one of them writes the
// show sequence.
std::atomic<bool> g_cursor_hidden{false};

void show_cursor_at_exit() {
    if (g_cursor_hidden.exchange(false)) common::write_fully(STDOUT_FILENO, kShowCursor, common::WhenBusy::Retry);
}

extern "C" void show_cursor_and_die(int signal_number) {
    if (g_cursor_hidden.exchange(false)) {
        common::write_fully(STDOUT_FILENO, kShowCursor);
    }
    // The signal is blocked while its handler runs, so the raised one is delivered on return. With
    // the default disposition back, the process then ends by that signal.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Only signals nobody handles would kill the process with the cursor hidden;
// handlers someone installed keep their say.
void guard_default_signal(int signal_number) {
    struct sigaction current {};
    // A null new action only asks for the current one and changes nothing.
    if (::sigaction(signal_number, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return;
    struct sigaction guard {};
    guard.sa_handler = show_cursor_and_die;
    sigemptyset(&guard.sa_mask);
    ::sigaction(signal_number, &guard, nullptr);
}

void install_cursor_guards() {
    // The exit handler is registered once, but the signals are looked at on each hide, since their
    // handlers may have gone back to the default in between.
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
        // Set before the sequence is written: a signal in between shows a visible cursor once more
        // instead of leaving a hidden one behind.
        g_cursor_hidden = true;
    }
    gate.write_control(kHideCursor);
}

void show_cursor(OutputGate& gate) {
    gate.write_control(kShowCursor);
    // Cleared only after the write, so a signal in between still shows the cursor.
    if (&gate == &stdout_gate()) g_cursor_hidden = false;
}

bool cursor_hidden() { return g_cursor_hidden; }

namespace {

std::mutex g_modes_mutex;
bool g_modes_saved = false;
struct termios g_start_modes {};

bool same_modes(const struct termios& a, const struct termios& b) {
    // Compares the flags and control characters only; a different line speed does not count as a
    // change.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

}  // namespace

void remember_terminal_modes() {
    std::lock_guard lock(g_modes_mutex);
    // The first successful call wins. Later ones neither overwrite the start modes, which may have
    // changed by then, nor register the exit handler twice.
    if (g_modes_saved || !stdin_is_terminal() || ::tcgetattr(STDIN_FILENO, &g_start_modes) != 0) return;
    g_modes_saved = true;
    std::atexit(restore_terminal_modes);
}

void restore_terminal_modes() {
    {
        std::lock_guard lock(g_modes_mutex);
        // Only a change is undone: setting modes from the background would stop the program.
        struct termios now {};
        if (g_modes_saved && ::tcgetattr(STDIN_FILENO, &now) == 0 && !same_modes(now, g_start_modes))
            ::tcsetattr(STDIN_FILENO, TCSANOW, &g_start_modes);
    }
    // Runs even when no modes were remembered, and outside the lock, since the flag is atomic.
    if (g_cursor_hidden.exchange(false)) common::write_fully(STDOUT_FILENO, kShowCursor, common::WhenBusy::Retry);
}

// ---------------------------------------------------------------------------
// Signals while a screen reads keys in raw mode: a resize wakes the read loop
// through a pipe; a fatal signal puts the terminal back before the process goes.

namespace {

int g_resize_pipe[2] = {-1, -1};
volatile sig_atomic_t g_tty_fd = -1;
struct termios g_tty_saved;
// Points at the caller's bytes without copying them, because a signal handler reads them later.
const char* g_restore_bytes = nullptr;
std::size_t g_restore_length = 0;
constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
// Entry i holds the earlier action of kFatalSignals[i], so both are walked with the same index.
struct sigaction g_previous_fatal[std::size(kFatalSignals)];

void on_resize(int) {
    const int saved_errno = errno;
    const char byte = 1;
    // The pipe does not block, so a full one drops the byte. That loses nothing, as unread bytes
    // already wake the loop.
    [[maybe_unused]] ssize_t ignored = ::write(g_resize_pipe[1], &byte, 1);
    errno = saved_errno;
}

void on_fatal_signal(int signal_number) {
    if (g_tty_fd >= 0) {
        ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
        if (g_restore_length > 0) {
            common::write_fully(STDOUT_FILENO, std::string_view(g_restore_bytes, g_restore_length));
        }
    }
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &g_previous_fatal[i], nullptr);
    ::raise(signal_number);  // delivered with the previous disposition once we return
}

bool make_resize_pipe() {
    // The pipe is made once and kept for later guards.
    if (g_resize_pipe[0] >= 0) return true;
    return ::pipe2(g_resize_pipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

}  // namespace

TerminalSignalGuard::TerminalSignalGuard(int tty_fd, std::string_view restore_bytes) {
    g_restore_bytes = restore_bytes.data();
    g_restore_length = restore_bytes.size();
    // The descriptor is set only once the attributes are read, and both before the handlers that
    // use them go in. Construct the guard before entering raw mode, or raw attributes are what
    // gets saved.
    if (::tcgetattr(tty_fd, &g_tty_saved) == 0) g_tty_fd = tty_fd;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_fatal_signal;
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        ::sigaction(kFatalSignals[i], &action, &g_previous_fatal[i]);
    if (make_resize_pipe()) {
        // Bytes left over from an earlier guard would report a resize that is long past.
        drain(g_resize_pipe[0]);
        action.sa_handler = on_resize;
        action.sa_flags = SA_RESTART;
        resize_installed_ = ::sigaction(SIGWINCH, &action, &previous_resize_) == 0;
    }
}

TerminalSignalGuard::~TerminalSignalGuard() {
    // The handlers are taken out before the globals they read are cleared.
    if (resize_installed_) ::sigaction(SIGWINCH, &previous_resize_, nullptr);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        ::sigaction(kFatalSignals[i], &g_previous_fatal[i], nullptr);
    g_tty_fd = -1;
    g_restore_length = 0;
}

// poll skips a negative descriptor, so callers can pass the result on unchecked.
int TerminalSignalGuard::resize_fd() const { return resize_installed_ ? g_resize_pipe[0] : -1; }

void TerminalSignalGuard::drain(int fd) {
    char buffer[64];
    // Ends when the empty pipe returns an error, which needs a non-blocking descriptor; a blocking
    // one would hang here.
    while (::read(fd, buffer, sizeof buffer) > 0) {}
}

}  // namespace vantu::ui
