/*
 * Turns the bytes a program writes to a terminal into screen rows and cells that a test can read.
 * The bytes enter at the slave end, from the test itself or from a forked child; read_loop takes
 * them from the master end and feeds them to libvterm, whose callbacks record the cursor's
 * visibility and the lines scrolled off. The reader thread and the accessors share this state
 * under mutex_. After each chunk generation_ goes up and changed_ wakes wait_until, which checks
 * its condition again.
 */
#pragma once
// A pseudo-terminal whose screen is kept by libvterm, for tests of what the
// renderer leaves on a real terminal. Output is read on a thread of its own;
// tests wait for a screen condition instead of sleeping.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"

namespace vantu::ui::testing {

class PtyScreen {
public:
    // A terminal whose slave end the test writes to in-process.
    PtyScreen(int rows, int cols) : rows_(rows), cols_(cols) {
        struct winsize size = window(rows, cols);
        // A throw here leaves no thread behind, as the reader starts only once the terminal
        // exists.
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
        start_reader();
    }

    // A terminal with `child` running in a forked process that has the slave as its
    // controlling terminal and standard streams; `child` must end with _exit.
    PtyScreen(int rows, int cols, const std::function<void()>& child) : rows_(rows), cols_(cols) {
        struct winsize size = window(rows, cols);
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty");
        // Set before the reader starts: read_loop uses it to tell whether a failed read is the
        // end.
        forked_ = true;
        // Only the child gets 0 here. It must never return from this constructor, or a second copy
        // of the test program would go on running.
        if (pid_ == 0) {
            child();
            ::_exit(0);
        }
        // Started after the fork, which copies only the calling thread.
        start_reader();
    }

    ~PtyScreen() {
        {
            // The lock ends with this block; held during the join, it would block the reader at
            // its own check of stopping_ for good.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Skipped once exit_status has reaped the child, since its number may by then belong to
        // another process.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The reader uses both master_ and vt_, so it has to end before they are closed and freed.
        reader_.join();
        if (slave_ >= 0) ::close(slave_);
        ::close(master_);
        vterm_free(vt_);
    }

    // Is -1 when a child was forked, since the parent then holds only the master end.
    int slave() const { return slave_; }
    pid_t pid() const { return pid_; }
    // Bytes written to the master arrive as keyboard input, so "\x03" acts as Ctrl+C for the
    // child.
    void type(const std::string& bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

    // Waits up to 10 s for `condition` to hold on the screen; false when it never does.
    bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock lock(mutex_);
        while (true) {
            // Noted before the condition is checked, so output arriving during the check is not
            // missed: with `seen` at 4 and the reader moving to 5, the wait below returns at once.
            const unsigned long seen = generation_;
            // The accessors called by the condition lock mutex_ themselves, and it is not
            // recursive.
            lock.unlock();
            const bool holds = condition();  // reads the screen through the locked accessors
            lock.lock();
            if (holds) return true;
            if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return false;
        }
    }

    std::string row(int r) const {
        std::lock_guard lock(mutex_);
        return row_unlocked(r);
    }
    std::vector<std::string> rows() const {
        // One lock for the whole loop makes the rows a picture of a single moment.
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (int r = 0; r < rows_; ++r) out.push_back(row_unlocked(r));
        return out;
    }
    // Lines scrolled off the top, then the screen, without trailing empty rows.
    std::vector<std::string> all_lines() const {
        std::lock_guard lock(mutex_);
        // Taken under the same lock as the screen, so a line scrolling off is neither lost nor
        // counted twice.
        std::vector<std::string> out = scrollback_;
        for (int r = 0; r < rows_; ++r) out.push_back(row_unlocked(r));
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    bool cursor_visible() const {
        std::lock_guard lock(mutex_);
        return cursor_visible_;
    }
    VTermScreenCell cell(int r, int c) const {
        std::lock_guard lock(mutex_);
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        return cell;
    }
    // The column at which `text` starts on row `r`, or -1.
    int column_of(int r, const std::string& text) const {
        // Searches code points, not bytes: in "    ● bash" the name is at 6, though its byte
        // offset is 8. The result is the screen column only while each character before it takes
        // one cell.
        std::u32string line = common::to_u32(row(r));
        std::u32string needle = common::to_u32(text);
        std::size_t at = line.find(needle);
        return at == std::u32string::npos ? -1 : static_cast<int>(at);
    }
    // Blocks until the child ends and returns the raw wait status, to be read with WIFSIGNALED and
    // the like.
    int exit_status() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    static struct winsize window(int rows, int cols) {
        struct winsize size {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(cols);
        return size;
    }

    // The caller must hold mutex_.
    std::string row_unlocked(int r) const {
        std::string out;
        for (int c = 0; c < cols_; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
            if (cell.chars[0] == 0xffffffffu) continue;  // right half of a wide character
            // A cell never written counts as a blank, which keeps later text in its column; blanks
            // at the row's end are cut below.
            if (cell.chars[0] == 0) {
                out.push_back(' ');
                continue;
            }
            // A cell can hold a letter and its combining marks, such as "e" and U+0301.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                common::append_utf8(out, static_cast<char32_t>(cell.chars[i]));
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }

    static std::string cells_text(int cols, const VTermScreenCell* cells) {
        std::string out;
        for (int c = 0; c < cols; ++c) {
            if (cells[c].chars[0] == 0xffffffffu) continue;
            if (cells[c].chars[0] == 0) out.push_back(' ');
            else common::append_utf8(out, static_cast<char32_t>(cells[c].chars[0]));
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }

    // Runs inside vterm_input_write while read_loop holds mutex_, so neither callback may lock it
    // again.
    static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<PtyScreen*>(user)->cursor_visible_ = value->boolean != 0;
        return 1;
    }
    static int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
        static_cast<PtyScreen*>(user)->scrollback_.push_back(cells_text(cols, cells));
        return 1;
    }

    void start_reader() {
        vt_ = vterm_new(rows_, cols_);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.settermprop = &PtyScreen::on_termprop;
        callbacks_.sb_pushline = &PtyScreen::on_pushline;
        // libvterm keeps the pointer to the callbacks, which is why they are a member and not a
        // local.
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
        // Comes last: the thread uses the terminal and callbacks set up above without further
        // checks.
        reader_ = std::thread([this] { read_loop(); });
    }

    void read_loop() {
        char buffer[4096];
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            pollfd p{master_, POLLIN, 0};
            // The 50 ms limit brings the loop back to stopping_ even when nothing is written.
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) {
                std::lock_guard lock(mutex_);
                // Once the child has closed its end, reads fail for good, so the thread ends; the
                // screen stays readable.
                if (stopping_ || forked_) return;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                vterm_input_write(vt_, buffer, static_cast<std::size_t>(got));
                ++generation_;
            }
            // Notified after the lock is released, so a woken waiter can take it right away.
            changed_.notify_all();
        }
    }

    int rows_, cols_;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool forked_ = false;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread reader_;
    bool stopping_ = false;
    bool cursor_visible_ = true;
    // Counts the chunks fed to libvterm, whether or not they changed a cell.
    unsigned long generation_ = 0;
    std::vector<std::string> scrollback_;
};

}  // namespace vantu::ui::testing
