#pragma once
// Runs a program (by default the vantu binary) in a pseudo-terminal and reads its
// screen through libvterm, the way a user in a real terminal would see it. Keys and
// text go in as a terminal sends them; every wait polls the screen, nothing sleeps.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace vantu::fakes {

using namespace std::chrono_literals;

enum class Key { Esc, Enter, Up, Down, Left, Right, Tab, Backspace, CtrlC, CtrlD, CtrlO };

struct PtyOptions {
    // Program and arguments; empty runs vantu_binary() without arguments.
    std::vector<std::string> argv{};
    // HOME of the child; empty makes a fresh temporary folder, removed afterwards.
    std::string home{};
    // Working folder; empty uses HOME.
    std::string cwd{};
    // Added to the child's small clean environment (PATH, HOME, TERM=xterm-256color,
    // LANG=C.UTF-8), replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> env{};
    int rows = 24;
    int cols = 80;
    // The answer to the OSC 11 background-colour query; nullopt leaves it unanswered.
    std::optional<std::string> background_color = "rgb:0000/0000/0000";
};

// The vantu executable under test: $VANTU_BINARY when set, else the one of this build.
std::string vantu_binary();

class PtyHarness {
public:
    explicit PtyHarness(PtyOptions options = {});
    // Kills the child's whole session if it still runs.
    ~PtyHarness();
    PtyHarness(const PtyHarness&) = delete;
    PtyHarness& operator=(const PtyHarness&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& home() const { return home_; }

    void type(std::string_view text);  // bytes as typed, unchanged
    void key(Key key);
    void paste(std::string_view text);  // bracketed: ESC[200~ text ESC[201~
    void send(std::string_view bytes);  // raw bytes to the terminal input
    void resize(int rows, int cols);    // the child gets SIGWINCH

    // Visible rows joined by "\n"; each row without trailing blanks, trailing empty rows left out.
    std::string screen_text() const;
    std::string row_text(int row) const;
    std::pair<int, int> cursor() const;  // row, column (0-based)
    std::string raw_output() const;      // every byte the child wrote
    // The terminal's modes in the form `stty -g` prints them.
    std::string terminal_modes() const;
    // The modes of a terminal nobody has changed yet, in the same form.
    static std::string fresh_terminal_modes();

    bool wait_for_text(std::string_view needle, std::chrono::milliseconds limit = 10s) const;
    bool wait_for_screen(const std::function<bool(const std::string& screen)>& ready,
                         std::chrono::milliseconds limit = 10s) const;
    bool wait_for_raw(std::string_view needle, std::chrono::milliseconds limit = 10s) const;
    // The exit status (minus the signal number when a signal ended it); nullopt while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
    // The child's peak resident size in KiB, known once it has ended.
    std::optional<long> peak_memory_kib() const { return peak_memory_kib_; }

private:
    static void on_terminal_output(const char* bytes, size_t length, void* user);
    static int on_unhandled_osc(const char* command, size_t length, void* user);
    void read_loop();
    void write_all(std::string_view bytes) const;
    std::string screen_text_locked() const;
    std::string row_text_locked(int row) const;
    bool try_reap();

    PtyOptions options_;
    std::string home_;
    bool own_home_ = false;
    pid_t pid_ = -1;
    int master_fd_ = -1;
    std::optional<int> exit_status_;
    std::optional<long> peak_memory_kib_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    VTerm* vterm_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string raw_;
    bool stopping_ = false;
    bool output_closed_ = false;
    std::thread reader_;
};

}  // namespace vantu::fakes
