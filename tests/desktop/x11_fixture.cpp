/*
 * Gives the desktop tests a private X server, clients that record what reaches them, processor
 * load and helpers for comparing text. An Xvfb object must come first: it starts the server and
 * sets DISPLAY, through which the windows and keymap readers find it. RecordingWindow collects
 * input events on its own thread under a mutex, while TkTextWidget runs a separate wish process
 * that passes its text back through a file. TypingClient puts either of them behind one text()
 * call. Input arrives with a delay in both, so tests poll with wait_until instead of reading once.
 */
#include "x11_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/utf8.hpp"

namespace vantu::desktop::testing {

// The blocks are painted in list order, so the yellow mark ends up on top of the green block. Red
// covers rows 200 to 224 and blue starts at 225, leaving no gap between them. The list is static,
// so the returned reference stays valid.
const std::vector<Block>& painted_blocks() {
    static const std::vector<Block> blocks = {
        {100, 200, 300, 25, 0xff0000},  // red over blue: the region test
        {100, 225, 300, 25, 0x0000ff},
        {700, 500, 40, 30, 0x00c000},  // a green block with a yellow mark: found by locate
        {710, 505, 10, 10, 0xffff00},
    };
    return blocks;
}

// Polls every 10 ms on the steady clock, which a change of the system time does not move.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: it catches a condition that came true during the final
    // sleep, and makes a limit of zero still check once.
    return condition();
}

BusyProcessors::BusyProcessors(int count) {
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies leaves no load behind
            // Volatile forces a real memory access in each round, so the compiler can't remove the
            // endless loop.
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        // A fork that fails is passed over, so fewer processes than asked for may run. Only real
        // children enter the list, which matters because the destructor signals every entry.
        if (pid > 0) pids_.push_back(pid);
    }
}

// The children never end by themselves. Each is killed and then waited for, so no zombie is left
// and the load is gone before the next test.
BusyProcessors::~BusyProcessors() {
    for (const int pid : pids_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Returns consecutive code points: 3 from U+4E00 gives U+4E00, U+4E01 and U+4E02. The caller must
// choose a start where the whole run is usable.
std::u32string distinct_rare_characters(int count, char32_t first) {
    std::u32string text;
    for (int i = 0; i < count; ++i) text += static_cast<char32_t>(first + i);
    return text;
}

std::u32string ascii_text(int count) {
    // In lines, as people type text: a widget lays a long line out anew at every key.
    const std::u32string sample =
        U"The quick brown fox, 0123456789! Jumps over THE lazy dog; (a+b)*c=d? \"x\" @#$%^&_~|\n";
    // Repeats the sample and cuts it at exactly `count` characters, so the text may end in the
    // middle of a line.
    std::u32string text;
    for (int i = 0; i < count; ++i) text += sample[static_cast<size_t>(i) % sample.size()];
    return text;
}

// Puts the same 100 ASCII characters before each of 60 different rare ones: 60 * 101 = 6060
// characters in all.
std::u32string long_mixed_text() {
    std::u32string text;
    const std::u32string ascii = ascii_text(100);
    for (char32_t c : distinct_rare_characters(60, U'\u4e00')) text += ascii + c;
    return text;
}

// The fewest characters to change, add or take away (one missing character
// early on is one, not every one after it).
int wrong_characters(const std::u32string& sent, const std::u32string& received) {
    // Two rows of the edit distance table are enough. Entry j of `row` is the cost of turning the
    // sent characters handled so far into the first j received ones.
    std::vector<int> row(received.size() + 1), next(received.size() + 1);
    // With nothing sent yet, the first j received characters are j additions.
    for (size_t j = 0; j <= received.size(); ++j) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= sent.size(); ++i) {
        next[0] = static_cast<int>(i);
        // The three choices are a lost character, an extra one, and a changed or equal one. For
        // "abc" received as "ac" the rows are 0 1 2, 1 0 1, 2 1 1 and 3 2 1, so the result is 1.
        for (size_t j = 1; j <= received.size(); ++j)
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (sent[i - 1] != received[j - 1] ? 1 : 0)});
        std::swap(row, next);
    }
    // The swap leaves the finished row in `row`. If nothing was sent the loop never ran, and the
    // answer is the number of received characters.
    return row[received.size()];
}

// With -displayfd the server picks a free display itself and writes its number to the given
// descriptor once it is ready. The pipe therefore delivers both the number and the signal to go
// on, and test runs side by side don't collide.
Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Move the write end clear of 3 first: the pipe itself may sit there.
        const int write_end = ::fcntl(fds[1], F_DUPFD, 10);
        ::close(fds[0]);
        ::close(fds[1]);
        ::dup2(write_end, 3);
        ::close(write_end);
        ::setpgid(0, 0);
        // The server's own messages are dropped. The display number is not affected, since it goes
        // out on descriptor 3.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now, so a server that dies early produces end of file
    // instead of a wait for the full timeout.
    std::string number;
    char c;
    // The 60 seconds apply to each wait for a character, and the newline ends the number.
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        // A constructor that throws gets no destructor call, so the child has to be ended here.
        kill_server();
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    // Clients opened without a display name, and child processes started later, find this server
    // through the variable. It stays set until the destructor resets it.
    display_env_.emplace("DISPLAY", display_);
}

// May be called repeatedly. The guard matters beyond that: kill with 0 would signal the caller's
// own process group, and with -1 every process it may signal.
void Xvfb::kill_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Forgets the process id, since the system may give the number to another process once the
    // child has been reaped.
    pid_ = -1;
}

Xvfb::~Xvfb() {
    kill_server();
    display_env_.reset();
}

// Returns the whole keyboard mapping as one flat list, so two snapshots can be compared with ==. A
// new connection is opened each time, so the mapping comes from the server and not from a client's
// cache.
std::vector<unsigned long> server_keymap() {
    Display* d = ::XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("cannot open the test display");
    int min_code = 0, max_code = 0, per_code = 0;
    ::XDisplayKeycodes(d, &min_code, &max_code);
    // Both ends of the keycode range count, hence the + 1: codes 8 to 255 are 248 keys. Xlib sets
    // per_code to the number of symbols per key.
    KeySym* syms = ::XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<unsigned long> map;
    // The symbols are copied out before XFree releases Xlib's array. If the request gave nothing,
    // the list stays empty.
    if (syms) map.assign(syms, syms + static_cast<size_t>(max_code - min_code + 1) * per_code);
    if (syms) ::XFree(syms);
    ::XCloseDisplay(d);
    return map;
}

// Counts the keys that are free to take a new binding. A key is empty only if all its columns are
// NoSymbol; one symbol at any shift level makes it used.
int empty_key_count() {
    Display* d = ::XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("cannot open the test display");
    int min_code = 0, max_code = 0, per_code = 0;
    ::XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* syms = ::XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    int empty = 0;
    for (int key = 0; syms && key <= max_code - min_code; ++key) {
        const KeySym* row = syms + static_cast<size_t>(key) * per_code;
        if (std::all_of(row, row + per_code, [](KeySym sym) { return sym == NoSymbol; })) ++empty;
    }
    if (syms) ::XFree(syms);
    ::XCloseDisplay(d);
    return empty;
}

// What the event thread and the test share. The mutex guards the three lists, of which keys and
// states grow together: the same index means the same press. The stop flag is atomic because the
// thread reads it outside the lock.
struct RecordingWindow::State {
    Display* display = nullptr;
    Window window = 0;
    mutable std::mutex mutex;
    std::vector<ButtonEvent> buttons;
    std::vector<unsigned long> keys;
    std::vector<unsigned> states;
    std::atomic<bool> stop{false};
    std::chrono::milliseconds key_handling_time{0};
};

// Threads must be enabled in Xlib before the display is opened, because the event thread and
// warp_pointer use the same connection from different threads.
RecordingWindow::RecordingWindow(std::chrono::milliseconds key_handling_time) : state_(std::make_unique<State>()) {
    state_->key_handling_time = key_handling_time;
    ::XInitThreads();
    Display* d = ::XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("cannot open the test display");
    state_->display = d;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving, resizing or framing the window, so its coordinates equal
    // those of the screen.
    attributes.override_redirect = True;
    attributes.background_pixel = kBackground;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | ExposureMask;
    Window w =
        ::XCreateWindow(d, RootWindow(d, screen), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    state_->window = w;
    ::XMapRaised(d, w);
    ::XSync(d, False);
    ::XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    // The window was mapped and synced before it was given the focus, since X refuses focus to a
    // window that is not viewable. The sync after the painting makes sure the blocks are on screen
    // when the constructor returns.
    GC gc = ::XCreateGC(d, w, 0, nullptr);
    for (const Block& b : painted_blocks()) {
        ::XSetForeground(d, gc, b.rgb);
        ::XFillRectangle(d, w, gc, b.left, b.top, static_cast<unsigned>(b.width), static_cast<unsigned>(b.height));
    }
    ::XFreeGC(d, gc);
    ::XSync(d, False);
    // Started last, when State is complete and the constructor is done with the display.
    thread_ = std::thread([this] { run(); });
}

void RecordingWindow::run() {
    Display* d = state_->display;
    const int fd = ConnectionNumber(d);
    while (!state_->stop) {
        // XPending also sees events that Xlib has already read into its own queue. Those no longer
        // make the descriptor readable, so the queue must be emptied before poll is called.
        while (!state_->stop && ::XPending(d)) {
            XEvent event;
            ::XNextEvent(d, &event);
            // Plays a slow client. The sleep comes before the key is looked up, so the keyboard
            // mapping can change while the press waits, and before the lock, so readers are not
            // held up.
            if (event.type == KeyPress && state_->key_handling_time.count() > 0)
                std::this_thread::sleep_for(state_->key_handling_time);
            std::lock_guard lock(state_->mutex);
            if (event.type == ButtonPress || event.type == ButtonRelease) {
                state_->buttons.push_back(
                    {event.type == ButtonPress, event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
            } else if (event.type == KeyPress) {
                // As ordinary clients do: Xlib's cached keymap, refreshed on
                // MappingNotify, so a press handled before the client took in a
                // new binding reads the key's old character.
                KeySym sym = NoSymbol;
                char text[16];
                ::XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                state_->keys.push_back(sym);
                state_->states.push_back(event.xkey.state);
            } else if (event.type == MappingNotify) {
                ::XRefreshKeyboardMapping(&event.xmapping);
            }
        }
        // The 20 ms timeout lets an idle thread notice the stop flag soon, as setting the flag
        // does not wake poll.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

// The order is fixed: the thread must have ended before the display it reads from is closed. Later
// calls do nothing, and the recorded events can still be read.
void RecordingWindow::disconnect() {
    if (!state_->display) return;
    state_->stop = true;
    if (thread_.joinable()) thread_.join();
    ::XCloseDisplay(state_->display);
    state_->display = nullptr;
}

RecordingWindow::~RecordingWindow() { disconnect(); }

// Returns a copy made under the lock, so the caller can go through it while further events come
// in.
std::vector<ButtonEvent> RecordingWindow::buttons() const {
    std::lock_guard lock(state_->mutex);
    return state_->buttons;
}

std::vector<unsigned long> RecordingWindow::key_presses() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys;
}

// Entry i belongs to entry i of key_presses. The two calls lock separately, so compare them only
// after typing has ended, or one list may be longer.
std::vector<unsigned> RecordingWindow::key_press_states() const {
    std::lock_guard lock(state_->mutex);
    return state_->states;
}

// Turns key symbols back into characters. Symbols from 0x01000000 on carry a code point, so
// 0x01004E00 gives U+4E00, and those below 0x100 equal their Latin-1 code. Return and Tab need
// their own cases, and others such as Shift, 0xFFE1, add nothing.
std::u32string RecordingWindow::typed() const {
    std::u32string text;
    for (unsigned long sym : key_presses()) {
        if (sym == XK_Return) text += U'\n';
        else if (sym == XK_Tab) text += U'\t';
        else if (sym >= 0x01000000) text += static_cast<char32_t>(sym - 0x01000000);
        else if (sym < 0x100) text += static_cast<char32_t>(sym);
    }
    return text;
}

bool RecordingWindow::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
    return wait_until(condition, limit);
}

// Moves relative to the root window, so x and y are screen coordinates. The sync returns only
// after the server has carried out the move.
void RecordingWindow::warp_pointer(int x, int y) {
    Display* d = state_->display;
    ::XWarpPointer(d, 0, RootWindow(d, DefaultScreen(d)), 0, 0, 0, 0, x, y);
    ::XSync(d, False);
}

namespace {

// Writes the widget's text to the file `out` when it changed, through a
// temporary file, so a reader never sees half of it.
constexpr const char* kTkScript = R"tcl(
set out [lindex $argv 0]
set key_handling_ms [lindex $argv 1]
wm geometry . 900x600+0+0
text .t -undo 0
pack .t -fill both -expand 1
if {$key_handling_ms > 0} {
    bind .t <KeyPress> "after $key_handling_ms"
}
tkwait visibility .t
focus -force .t
update
set last "\x00"
proc dump {} {
    global out last
    set now [.t get 1.0 end-1c]
    if {$now ne $last} {
        set f [open $out.tmp w]
        fconfigure $f -encoding utf-8 -translation lf
        puts -nonewline $f $now
        close $f
        file rename -force $out.tmp $out
        set last $now
    }
    after 20 dump
}
dump
)tcl";

// A file that can't be opened reads as empty text.
std::string read_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

// Starts wish with a script that copies the widget's text to a file in a private folder. A key
// handling time above zero makes the widget block for that long at each key press.
TkTextWidget::TkTextWidget(std::chrono::milliseconds key_handling_time) {
    // A writable array and not a literal, because mkdtemp replaces the six X in place.
    char folder[] = "/tmp/vantu-tk-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    const std::string script = folder_ + "/widget.tcl";
    const std::string out = folder_ + "/text";
    {
        const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot write the Tk script");
        const std::string body = kTkScript;
        // A short write counts as failure, since wish would otherwise run a script that is cut
        // off.
        const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        ::close(fd);
        if (!written) throw std::runtime_error("cannot write the Tk script");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setenv("LC_ALL", "C.UTF-8", 1);
        // Only input and normal output are redirected. Errors from wish still reach the test's own
        // error output.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        const std::string handling = std::to_string(key_handling_time.count());
        ::execlp("wish", "wish", script.c_str(), out.c_str(), handling.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The file's existence is the ready signal. The script first writes it after the window is
    // visible and focused, and does so even for empty text, because its remembered text starts as
    // a NUL character that an empty text differs from.
    if (pid_ < 0 || !wait_until([&] { return ::access(out.c_str(), F_OK) == 0; }, 60s))
        throw std::runtime_error("the Tk text widget did not start (is wish installed?)");
}

// The widget is ended first, so it can't write another file into the folder during the clean-up.
TkTextWidget::~TkTextWidget() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // text.tmp is left over if the widget was killed between writing and renaming. All three names
    // must go, because rmdir removes only an empty folder.
    for (const char* name : {"/widget.tcl", "/text", "/text.tmp"}) ::unlink((folder_ + name).c_str());
    ::rmdir(folder_.c_str());
}

// Trails the widget a little, since the script looks for changes every 20 ms. Wait for the
// expected text rather than reading it right after typing.
std::u32string TkTextWidget::text() const { return common::to_u32(read_file(folder_ + "/text")); }

bool TkTextWidget::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
    return wait_until(condition, limit);
}

// Each of the two factories sets exactly one of the client's pointers, and text() relies on that
// to choose its source.
TypingClient TypingClient::tk_widget(std::chrono::milliseconds key_handling_time) {
    TypingClient client;
    client.tk_ = std::make_unique<TkTextWidget>(key_handling_time);
    return client;
}

TypingClient TypingClient::xlib_client(std::chrono::milliseconds key_handling_time) {
    TypingClient client;
    client.xlib_ = std::make_unique<RecordingWindow>(key_handling_time);
    return client;
}

// Without a Tk widget the Xlib window must be there, since it is used without a check.
std::u32string TypingClient::text() const { return tk_ ? tk_->text() : xlib_->typed(); }

}  // namespace vantu::desktop::testing
