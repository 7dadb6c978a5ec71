#pragma once
// Raw terminal control shared by the whole terminal interface: size, modes,
// cursor visibility, and the one output gate every printed byte goes through.
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/terminal_output.hpp"

namespace vantu::ui {

bool is_terminal(int fd);
bool stdout_is_terminal();
bool stdin_is_terminal();

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};
// The window size of `fd`; falls back to COLUMNS/LINES, then 80x24.
TerminalSize terminal_size(int fd = STDOUT_FILENO);
// The rows of the screen `fd` shows: its window's, else LINES; none when `fd` is
// no terminal and LINES is unset (a pipe or a file, which has no height).
std::optional<int> screen_rows(int fd = STDOUT_FILENO);

enum class TerminalMode {
    Raw,     // no echo, no line editing, no signal keys, 8-bit, no output processing
    Cbreak,  // no echo, no line editing; Ctrl+C still signals and "\n" still returns the carriage
};

// Switches `fd` to a mode and puts the saved attributes back when it goes out of scope.
// When `fd` is not a terminal (or tcgetattr fails) nothing happens and active() is false.
class RawMode {
public:
    // `apply_when` is TCSAFLUSH (discard unread input) or TCSANOW/TCSADRAIN;
    // the restore always uses TCSADRAIN so typed input is kept.
    explicit RawMode(int fd = STDIN_FILENO, TerminalMode mode = TerminalMode::Raw, int apply_when = -1);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    bool active() const { return active_; }
    void restore();

private:
    int fd_;
    bool active_ = false;
    bool saved_ok_ = false;
    struct termios saved_ {};
};

// While alive: SIGTERM, SIGHUP and SIGQUIT put back the attributes `tty_fd` had at
// construction, write `restore_bytes` (a constant that outlives the guard) to
// standard output, and then take their previous course; SIGWINCH makes
// resize_fd() readable. One guard at a time, on the thread that reads the keys.
class TerminalSignalGuard {
public:
    explicit TerminalSignalGuard(int tty_fd, std::string_view restore_bytes = {});
    ~TerminalSignalGuard();
    TerminalSignalGuard(const TerminalSignalGuard&) = delete;
    TerminalSignalGuard& operator=(const TerminalSignalGuard&) = delete;

    // -1 when the resize signal could not be hooked.
    int resize_fd() const;
    // Empties the resize descriptor once the new size has been drawn.
    static void drain(int fd);

private:
    bool resize_installed_ = false;
    struct sigaction previous_resize_ {};
};

// Escape sequences the live regions use.
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kEraseDown = "\x1b[J";

// The one way to the screen. While a live overlay (spinner, streamed answer) is
// attached, text written through the gate is printed above it and the overlay is
// drawn again below, so nothing tears through a live region.
class OutputGate {
public:
    using Writer = std::function<void(std::string_view)>;

    // A live region drawn at the bottom of the output.
    class Overlay {
    public:
        virtual ~Overlay() = default;
        // Moves the cursor to the overlay's first line and clears it and everything below.
        virtual std::string erase_sequence() = 0;
        // Draws the overlay from the cursor position (its first line, column 0).
        virtual std::string draw_sequence() = 0;
    };

    explicit OutputGate(Writer writer);
    // A gate writing to a file descriptor (C stdio buffers are flushed first, so
    // text printed with printf earlier lands before ours).
    static OutputGate for_fd(int fd);

    // Prints `text` above the overlay, if any. With an overlay attached, a text
    // that does not end a line is ended with "\n" so the overlay starts on a fresh line.
    // Plain text goes out as common::screen_text makes it: every escape in it shows.
    void write(std::string_view text);
    // The same for styled text, encoded by common::encode_styled (with its colours
    // when `colour` is true).
    void write(const common::StyledText& text, bool colour = true);
    // Writes vantu's own terminal control (cursor visibility and movement, modes)
    // as it is, without touching the overlay. Never for text from outside.
    void write_control(std::string_view sequence);

    // Draws `overlay` from the cursor. One attached already (a spinner while the
    // swarm's progress box comes up) is erased and kept aside until this one leaves.
    void attach(Overlay* overlay);
    // Erases the overlay from the screen when `erase` is true; otherwise leaves it
    // where it is and moves below it. The overlay it covered is drawn again; one
    // that was covered leaves without a trace, being off the screen.
    void detach(Overlay* overlay, bool erase);
    // Runs `change` with the lock held; whatever it returns is written as one piece.
    void redraw(Overlay* overlay, const std::function<std::string()>& change);
    bool has_overlay() const;

private:
    void write_shown(const std::string& bytes);

    mutable std::mutex mutex_;
    Writer writer_;
    Overlay* overlay_ = nullptr;
    std::vector<Overlay*> covered_;  // erased while a later one is shown, the latest last
};

// The gate for standard output, shared by everything that prints to the terminal.
OutputGate& stdout_gate();
// Prints `text` to standard output through the gate.
void print_out(std::string_view text);
void print_out(const common::StyledText& text);

// Cursor visibility for the process: a hidden cursor is shown again at exit and
// when SIGINT/SIGTERM arrive with the default disposition, before the process dies.
void hide_cursor(OutputGate& gate);
void show_cursor(OutputGate& gate);
bool cursor_hidden();

// The modes standard input's terminal had when the program started. Remembering
// them also puts them back at exit, whatever raw mode was left on (a listener
// thread's, for one); restore_terminal_modes() does it on the way out after a signal.
void remember_terminal_modes();
// Puts the remembered modes back and shows a hidden cursor. Not for signal handlers.
void restore_terminal_modes();

}  // namespace vantu::ui
