/*
 * Starts a program on a pseudo-terminal and feeds what it prints into a libvterm screen, which
 * tests read, wait on and type into. The constructor prepares arguments, environment and emulator
 * before the fork; then a reader thread moves bytes from the master descriptor to raw_ and vterm_
 * and signals changed_. These and the two flags are shared under mutex_, and the waiting methods
 * sleep on changed_ until their condition holds or time runs out. Keys and the emulator's own
 * replies leave through write_all, which takes no lock because libvterm calls back while mutex_ is
 * held.
 */
#include "fakes/pty_harness.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vantu::fakes {

namespace {

// How long the reader waits for output before it looks at its stop flag again.
constexpr int kReadPollMs = 50;

// Picks the UTF-8 length by the size of the code point: U+00E9 becomes C3 A9, U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string rtrim(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string getenv_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Resolved before fork: the child may only do async-signal-safe work before exec.
std::string resolve_program(const std::string& program, const std::string& path_list) {
    if (program.find('/') != std::string::npos) return program;
    size_t start = 0;
    // With "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop after the last folder.
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        const std::string candidate = path_list.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    // Nothing matched: the bare name goes to execve, which does not search PATH itself.
    return program;
}

std::vector<std::pair<std::string, std::string>> child_environment(const PtyOptions& options, const std::string& home) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", getenv_or("PATH", "/usr/local/bin:/usr/bin:/bin")},
        {"HOME", home},
        {"TERM", "xterm-256color"},
        {"LANG", "C.UTF-8"},
        {"USER", getenv_or("USER", "tester")},
        {"LOGNAME", getenv_or("LOGNAME", "tester")},
    };
    // Later entries win, so a name given twice in the options ends up once, with its last value.
    for (const auto& [name, value] : options.env) {
        bool replaced = false;
        for (auto& entry : env)
            if (entry.first == name) {
                entry.second = value;
                replaced = true;
            }
        if (!replaced) env.emplace_back(name, value);
    }
    return env;
}

}  // namespace

std::string vantu_binary() { return getenv_or("VANTU_BINARY", VANTU_BINARY); }

PtyHarness::PtyHarness(PtyOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) options_.argv = {vantu_binary()};
    home_ = options_.home;
    if (home_.empty()) {
        // mkdtemp replaces the XXXXXX in place, so the pattern itself holds the folder's name
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantu-pty-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("pty harness: cannot make a HOME folder");
        home_ = pattern;
        own_home_ = true;
    }
    const std::string cwd = options_.cwd.empty() ? home_ : options_.cwd;

    const auto env = child_environment(options_, home_);
    std::string path_list;
    for (const auto& [name, value] : env)
        if (name == "PATH") path_list = value;
    // The search uses the PATH the child will get, so a PATH given in the options also decides
    // which program runs.
    const std::string program = resolve_program(options_.argv.front(), path_list);

    std::vector<std::string> env_lines;
    for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
    // These arrays point into options_.argv and env_lines, so neither may be changed or go out of
    // scope before the fork.
    std::vector<char*> argv_ptrs, env_ptrs;
    for (auto& arg : options_.argv) argv_ptrs.push_back(arg.data());
    argv_ptrs.push_back(nullptr);
    for (auto& line : env_lines) env_ptrs.push_back(line.data());
    env_ptrs.push_back(nullptr);

    vterm_ = vterm_new(options_.rows, options_.cols);
    vterm_set_utf8(vterm_, 1);
    vterm_output_set_callback(vterm_, &PtyHarness::on_terminal_output, this);
    screen_ = vterm_obtain_screen(vterm_);
    vterm_screen_enable_altscreen(screen_, 1);
    static const VTermParserCallbacks fallbacks = {nullptr, nullptr, nullptr, nullptr, &PtyHarness::on_unhandled_osc,
                                                   nullptr, nullptr};
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks, this);
    vterm_screen_reset(screen_, 1);

    winsize size{};
    size.ws_row = static_cast<unsigned short>(options_.rows);
    size.ws_col = static_cast<unsigned short>(options_.cols);
    // forkpty puts the child in a session of its own with the new terminal as its controlling one.
    // The child therefore leads a process group numbered pid_, which the destructor relies on.
    pid_ = forkpty(&master_fd_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error(std::string("pty harness: forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        // The test process may ignore SIGPIPE or catch SIGINT; the program starts clean.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGWINCH, SIGTSTP})
            sigaction(sig, &default_action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // _exit skips the exit handlers and stream buffers copied from the test process. A test
        // sees a failed chdir as exit status 126 and a failed execve as 127.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    // Programs the test process executes later must not hold the master open.
    fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
    // The thread starts last because it uses master_fd_, vterm_ and screen_ at once.
    reader_ = std::thread([this] { read_loop(); });
}

PtyHarness::~PtyHarness() {
    // Once the status is known the child has been reaped and its pid may belong to another
    // process, so no signal is sent then.
    if (!exit_status_ && pid_ > 0) {
        // The negative pid reaches children that stayed in the program's process group; the second
        // call reaches the program itself.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The reader still uses the descriptor and the emulator, so it must have ended before either
    // is released. It notices the flag after one poll at the latest when no output comes.
    if (reader_.joinable()) reader_.join();
    if (master_fd_ >= 0) close(master_fd_);
    if (vterm_) vterm_free(vterm_);
    if (own_home_) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

void PtyHarness::read_loop() {
    char buffer[8192];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd pfd{master_fd_, POLLIN, 0};
        const int ready = poll(&pfd, 1, kReadPollMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t count = read(master_fd_, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The lock is taken only after poll and read, so tests can look at the screen while the
        // reader waits for output.
        std::lock_guard lock(mutex_);
        if (count <= 0) {
            // EIO: every holder of the terminal's other side closed it.
            output_closed_ = true;
            changed_.notify_all();
            return;
        }
        // The raw bytes and the screen change under one lock, so a waiter never sees one without
        // the other.
        raw_.append(buffer, static_cast<size_t>(count));
        vterm_input_write(vterm_, buffer, static_cast<size_t>(count));
        vterm_screen_flush_damage(screen_);
        changed_.notify_all();
    }
}

// Answers the terminal sends back (cursor position reports, device attributes, keys).
void PtyHarness::on_terminal_output(const char* bytes, size_t length, void* user) {
    // Runs inside vterm_input_write or vterm_keyboard_key, with mutex_ already held by the caller;
    // locking it here would deadlock.
    static_cast<PtyHarness*>(user)->write_all(std::string_view(bytes, length));
}

int PtyHarness::on_unhandled_osc(const char* command, size_t length, void* user) {
    auto* self = static_cast<PtyHarness*>(user);
    const std::string_view text(command, length);
    if (text == "11;?") {
        if (self->options_.background_color) self->write_all("\x1b]11;" + *self->options_.background_color + "\x1b\\");
        return 1;
    }
    return 0;
}

void PtyHarness::write_all(std::string_view bytes) const {
    // write may take only part of the bytes, so the rest is offered again until none is left.
    while (!bytes.empty()) {
        const ssize_t written = write(master_fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // the child is gone; nothing to deliver to
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void PtyHarness::type(std::string_view text) { write_all(text); }

void PtyHarness::send(std::string_view bytes) { write_all(bytes); }

void PtyHarness::paste(std::string_view text) {
    std::string bytes = "\x1b[200~";
    bytes.append(text);
    bytes.append("\x1b[201~");
    write_all(bytes);
}

void PtyHarness::key(Key key) {
    auto arrow = [this](VTermKey which) {
        // libvterm knows whether the program asked for application cursor keys.
        std::lock_guard lock(mutex_);
        // The bytes come back through on_terminal_output: Up is ESC [ A normally and ESC O A in
        // application mode. The lock keeps the reader from changing that mode meanwhile.
        vterm_keyboard_key(vterm_, which, VTERM_MOD_NONE);
    };
    // A control key sends its letter with only the low five bits kept: O is 0x4F, so Ctrl+O is
    // 0x0F.
    switch (key) {
        case Key::Esc:
            return write_all("\x1b");
        case Key::Enter:
            return write_all("\r");
        case Key::Tab:
            return write_all("\t");
        case Key::Backspace:
            return write_all("\x7f");
        case Key::CtrlC:
            return write_all("\x03");
        case Key::CtrlD:
            return write_all("\x04");
        case Key::CtrlO:
            return write_all("\x0f");
        case Key::Up:
            return arrow(VTERM_KEY_UP);
        case Key::Down:
            return arrow(VTERM_KEY_DOWN);
        case Key::Left:
            return arrow(VTERM_KEY_LEFT);
        case Key::Right:
            return arrow(VTERM_KEY_RIGHT);
    }
}

void PtyHarness::resize(int rows, int cols) {
    {
        // The emulator changes size before the child is told, so what the child redraws on
        // SIGWINCH lands on a grid of the new size. options_ changes under the same lock because
        // the row readers take their bounds from it.
        std::lock_guard lock(mutex_);
        vterm_set_size(vterm_, rows, cols);
        vterm_screen_flush_damage(screen_);
        options_.rows = rows;
        options_.cols = cols;
    }
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_fd_, TIOCSWINSZ, &size);
}

// The caller must hold mutex_, since the reader writes to the same screen.
std::string PtyHarness::row_text_locked(int row) const {
    std::string line;
    for (int col = 0; col < options_.cols; ++col) {
        VTermScreenCell cell{};
        // A position outside the screen ends the line, so a row that does not exist reads as an
        // empty string.
        if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell)) break;
        // A cell never written to becomes a blank, which keeps later text in its column.
        if (cell.chars[0] == 0) {
            line.push_back(' ');
            continue;
        }
        // A cell can hold a base character followed by combining marks; the list ends at a zero or
        // when the cell is full.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(line, cell.chars[i]);
        if (cell.width > 1) col += cell.width - 1;  // the next cell is this character's right half
    }
    return rtrim(std::move(line));
}

std::string PtyHarness::screen_text_locked() const {
    std::vector<std::string> rows;
    // Empty rows between text stay as empty lines, so "a", "", "b", "" gives "a\n\nb".
    for (int row = 0; row < options_.rows; ++row) rows.push_back(row_text_locked(row));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) text.push_back('\n');
        text += rows[i];
    }
    return text;
}

std::string PtyHarness::screen_text() const {
    std::lock_guard lock(mutex_);
    return screen_text_locked();
}

std::string PtyHarness::row_text(int row) const {
    std::lock_guard lock(mutex_);
    return row_text_locked(row);
}

std::pair<int, int> PtyHarness::cursor() const {
    std::lock_guard lock(mutex_);
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
    return {pos.row, pos.col};
}

namespace {

// The master end reports the modes of the terminal's slave end.
std::string stty_form(int fd) {
    // The four flag words come first in hex, then each control character, all joined by colons. An
    // empty string means the modes could not be read.
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) return "";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%x:%x:%x:%x", modes.c_iflag, modes.c_oflag, modes.c_cflag, modes.c_lflag);
    std::string text = buffer;
    for (cc_t c : modes.c_cc) {
        std::snprintf(buffer, sizeof buffer, ":%x", c);
        text += buffer;
    }
    return text;
}

}  // namespace

std::string PtyHarness::terminal_modes() const { return stty_form(master_fd_); }

// Gives a baseline to compare with terminal_modes(). It reads the master end of an untouched pair,
// just as that method does, so both strings are built alike.
std::string PtyHarness::fresh_terminal_modes() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "";
    std::string text = stty_form(master);
    close(master);
    close(slave);
    return text;
}

std::string PtyHarness::raw_output() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

bool PtyHarness::wait_for_screen(const std::function<bool(const std::string&)>& ready,
                                 std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait and again at each wake-up, with mutex_ held.
    // `ready` must therefore use the text it is given and not call screen_text() or other locking
    // methods.
    return changed_.wait_for(lock, limit, [&] { return ready(screen_text_locked()); });
}

bool PtyHarness::wait_for_text(std::string_view needle, std::chrono::milliseconds limit) const {
    // Rows are joined by "\n", so text that wrapped onto a second row does not match as one piece.
    return wait_for_screen([&](const std::string& screen) { return screen.find(needle) != std::string::npos; }, limit);
}

bool PtyHarness::wait_for_raw(std::string_view needle, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // raw_ only grows, so this also finds text that has since been erased from the screen, as well
    // as escape sequences.
    return changed_.wait_for(lock, limit, [&] { return raw_.find(needle) != std::string::npos; });
}

bool PtyHarness::try_reap() {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (exit_status_) return true;
    int status = 0;
    struct rusage usage {};
    // wait4 also hands over the resource usage. It returns 0 while the program still runs, which
    // counts as not done.
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done != pid_) return false;
    // An exit with 3 gives 3, an end by SIGKILL (9) gives -9.
    exit_status_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    peak_memory_kib_ = usage.ru_maxrss;
    return true;
}

std::optional<int> PtyHarness::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reaping is tried before the deadline is checked, so even a limit of zero reports a program
    // that has already ended.
    while (!try_reap()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Output and the closing of the terminal wake this early; the slice bounds the rest.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10ms);
    }
    // Let the reader take the last bytes the program wrote before it ended.
    std::unique_lock lock(mutex_);
    // The wait is bounded because a process the program left behind can keep the terminal open,
    // and then output_closed_ does not come.
    changed_.wait_for(lock, 1s, [&] { return output_closed_; });
    return exit_status_;
}

}  // namespace vantu::fakes
