// The only file that includes X11 headers: their macros (None, Status, Bool, ...)
// clash with ordinary names elsewhere.
#include "desktop/x11_desktop.hpp"

#include "desktop/spare_key_typing.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/shared_library.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::desktop {

namespace {

// Function pointers filled in by xlib() at run time, so the program starts without the X libraries
// installed. decltype takes each signature from the X headers. The lower-case members avoid
// DefaultScreen, RootWindow, DisplayWidth and DisplayHeight, which Xlib.h defines as function-like
// macros that would expand at the call.
struct XApi {
    decltype(&::XInitThreads) InitThreads;
    decltype(&::XOpenDisplay) OpenDisplay;
    decltype(&::XCloseDisplay) CloseDisplay;
    decltype(&::XDefaultScreen) default_screen;
    decltype(&::XRootWindow) root_window;
    decltype(&::XDisplayWidth) display_width;
    decltype(&::XDisplayHeight) display_height;
    decltype(&::XGetImage) GetImage;
    decltype(&::XQueryPointer) QueryPointer;
    decltype(&::XSync) Sync;
    decltype(&::XFlush) Flush;
    decltype(&::XDisplayKeycodes) DisplayKeycodes;
    decltype(&::XGetKeyboardMapping) GetKeyboardMapping;
    decltype(&::XChangeKeyboardMapping) ChangeKeyboardMapping;
    decltype(&::XFree) Free;
    decltype(&::XGetErrorText) GetErrorText;
    decltype(&::XSetErrorHandler) SetErrorHandler;
    decltype(&::XSetIOErrorHandler) SetIOErrorHandler;
    decltype(&::XSetIOErrorExitHandler) SetIOErrorExitHandler;  // libX11 1.7 and later
    decltype(&::XTestQueryExtension) TestQueryExtension;
    decltype(&::XTestFakeMotionEvent) TestFakeMotionEvent;
    decltype(&::XTestFakeButtonEvent) TestFakeButtonEvent;
    decltype(&::XTestFakeKeyEvent) TestFakeKeyEvent;
    bool ok = false;
};

// Protocol errors arrive through a process-wide handler; the operation that
// caused one reads it after its XSync. Xlib's own handlers would end the process.
std::atomic<int> g_last_error_code{0};
// Set by the two connection handlers and cleared only in display(), just before a new connection
// is opened. It is one flag for the whole process, not one for each display.
std::atomic<bool> g_connection_lost{false};

// Keeps only the latest code, so of several errors in one batch the last one is reported. Xlib
// ignores the return value.
int on_protocol_error(Display*, XErrorEvent* event) {
    g_last_error_code = event->error_code;
    return 0;
}
// Xlib calls this first when a connection breaks, then the exit handler of that display, whose
// default ends the process. That is why display() installs on_io_error_exit on every connection it
// opens.
int on_io_error(Display*) {
    g_connection_lost = true;
    return 0;
}
void on_io_error_exit(Display*, void*) {
    // Returning (instead of exiting) leaves the display marked broken; every later
    // request on it returns at once and the operation reports the loss.
    g_connection_lost = true;
}

// Loads both libraries once, on first use; the static initialiser makes concurrent first calls
// wait for the same result. The table and the libraries are never freed, so the pointers stay
// valid until the process ends. Callers must look at ok before calling through the table.
const XApi& xlib() {
    static const XApi* api = [] {
        auto* x11 = new common::SharedLibrary({"libX11.so.6", "libX11.so"});
        auto* xtst = new common::SharedLibrary({"libXtst.so.6", "libXtst.so"});
        auto* a = new XApi{};
        x11->bind("XInitThreads", a->InitThreads);
        x11->bind("XOpenDisplay", a->OpenDisplay);
        x11->bind("XCloseDisplay", a->CloseDisplay);
        x11->bind("XDefaultScreen", a->default_screen);
        x11->bind("XRootWindow", a->root_window);
        x11->bind("XDisplayWidth", a->display_width);
        x11->bind("XDisplayHeight", a->display_height);
        x11->bind("XGetImage", a->GetImage);
        x11->bind("XQueryPointer", a->QueryPointer);
        x11->bind("XSync", a->Sync);
        x11->bind("XFlush", a->Flush);
        x11->bind("XDisplayKeycodes", a->DisplayKeycodes);
        x11->bind("XGetKeyboardMapping", a->GetKeyboardMapping);
        x11->bind("XChangeKeyboardMapping", a->ChangeKeyboardMapping);
        x11->bind("XFree", a->Free);
        x11->bind("XGetErrorText", a->GetErrorText);
        x11->bind("XSetErrorHandler", a->SetErrorHandler);
        x11->bind("XSetIOErrorHandler", a->SetIOErrorHandler);
        xtst->bind("XTestQueryExtension", a->TestQueryExtension);
        xtst->bind("XTestFakeMotionEvent", a->TestFakeMotionEvent);
        xtst->bind("XTestFakeButtonEvent", a->TestFakeButtonEvent);
        xtst->bind("XTestFakeKeyEvent", a->TestFakeKeyEvent);
        // Must be computed before the optional bind below, so that a missing
        // XSetIOErrorExitHandler cannot turn ok false.
        a->ok = x11->loaded() && xtst->loaded() && x11->error().empty() && xtst->error().empty();
        // Optional: older libX11 has no exit handler, and a lost display ends the process there.
        x11->bind("XSetIOErrorExitHandler", a->SetIOErrorExitHandler);
        if (a->ok) {
            // The program's end work talks to the server from another thread.
            a->InitThreads();
            // Installed before any display is opened, so no request can meet Xlib's default
            // handlers.
            a->SetErrorHandler(on_protocol_error);
            a->SetIOErrorHandler(on_io_error);
        }
        return a;
    }();
    return *api;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Maps a name, in any letter case, to its X button number. The callers do this before sending
// events, so an unknown name throws with nothing pressed.
unsigned int button_number(const std::string& button) {
    const std::string name = lower(button);
    if (name == "left") return 1;
    if (name == "middle") return 2;
    if (name == "right") return 3;
    throw std::invalid_argument("Unknown mouse button '" + button + "': use left, middle or right");
}

// The control characters are handled first because they need the keysyms of real keys. Any other
// character outside the two Latin-1 ranges gets the Unicode offset: the euro sign U+20AC becomes
// 0x010020AC.
KeySym keysym_of_code_point(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if (cp == U'\b') return XK_BackSpace;
    // Latin-1 characters are their own keysyms; the rest of Unicode is offset.
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000 + cp);
}

// Tries the named keys, then F1 to F24, then a single character. Names match in any letter case,
// but the last step uses the original text, so "A" yields the capital's keysym and "a" the small
// one.
KeySym keysym_of_name(const std::string& key) {
    static const std::map<std::string, KeySym> names = {
        {"enter", XK_Return},        {"return", XK_Return}, {"tab", XK_Tab},       {"space", XK_space},
        {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"del", XK_Delete},    {"esc", XK_Escape},
        {"escape", XK_Escape},       {"up", XK_Up},         {"down", XK_Down},     {"left", XK_Left},
        {"right", XK_Right},         {"home", XK_Home},     {"end", XK_End},       {"pageup", XK_Page_Up},
        {"pagedown", XK_Page_Down},  {"insert", XK_Insert}, {"shift", XK_Shift_L}, {"ctrl", XK_Control_L},
        {"control", XK_Control_L},   {"alt", XK_Alt_L},     {"option", XK_Alt_L},  {"cmd", XK_Super_L},
        {"command", XK_Super_L},     {"win", XK_Super_L},   {"super", XK_Super_L}, {"capslock", XK_Caps_Lock},
    };
    const std::string name = lower(key);
    if (auto it = names.find(name); it != names.end()) return it->second;
    // The length limit keeps stoi within two digits and leaves a lone "f" to the single-character
    // step. For example "F12" gives n = 12 and XK_F1 + 11, which is XK_F12; "f0" and "f25" fall
    // through and end in the exception.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        const std::string digits = name.substr(1);
        if (std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
            const int n = std::stoi(digits);
            if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
        }
    }
    const std::u32string chars = common::to_u32(key);
    if (chars.size() == 1) return keysym_of_code_point(chars[0]);
    throw std::invalid_argument("Unknown key name: '" + key + "'");
}

// Over a connection of its own: the desktop's may be in use on the conversation's
// thread. A key that someone else has bound since is left alone.
bool empty_keys_on_server(const std::string& display_name, const std::vector<std::pair<int, Keysym>>& keys) {
    const XApi& a = xlib();
    Display* d = a.OpenDisplay(display_name.c_str());
    if (!d) return false;
    // Two NoSymbol entries, matching the two columns that bind_keys writes for each key.
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (const auto& [code, sym] : keys) {
        int per_code = 0;
        KeySym* row = a.GetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per_code);
        // The key counts as ours only while its first column still holds the symbol we bound;
        // otherwise another client has remapped it and its mapping stays.
        const bool still_ours = row && per_code > 0 && row[0] == sym;
        if (row) a.Free(row);
        if (still_ours) a.ChangeKeyboardMapping(d, code, 2, none, 1);
    }
    // Waits until the server has handled the changes. A connection that broke on the way is not
    // closed, since closing would talk to it again, and false tells the caller that the emptying
    // is not confirmed.
    a.Sync(d, False);
    if (g_connection_lost) return false;
    a.CloseDisplay(d);
    return true;
}

// Drives the mouse, keyboard and screen capture over one lazily opened connection. The public
// operations take mutex_ and the private helpers expect it to be held already. Input operations
// run begin_action, send their events, then end_action. The class is also the KeyboardServer of
// its own typing_, which calls back into keymap, bind_keys, fake_key and send while the operation
// still holds the lock.
class X11Desktop final : public PortableDesktop, private KeyboardServer {
public:
    explicit X11Desktop(common::Clock& clock) : typing_(*this, clock, empty_keys_on_server) {}

    // Empties the keys it bound and closes its connection, unless the server is gone.
    ~X11Desktop() override {
        if (!display_ || g_connection_lost) return;
        try {
            // Done in the destructor body, while this object can still serve as the typing's
            // KeyboardServer and the connection is still open.
            typing_.release();
        } catch (const std::exception&) {
            // The server went away meanwhile: nothing is left to empty.
        } catch (const common::UserInterrupt&) {
            // Interrupted while the last presses settled: the keys stay bound
            // until the program's end work empties them.
        }
        // Tested again because a connection lost during the release leaves display_ null or the
        // flag set, and such a display must not be closed.
        if (display_ && !g_connection_lost) api().CloseDisplay(display_);
    }

    std::string display_name() const override { return "X11"; }

    std::pair<int, int> size() override {
        std::lock_guard lock(mutex_);
        Display* d = display();
        return {api().display_width(d, api().default_screen(d)), api().display_height(d, api().default_screen(d))};
    }

    // Takes the lock and leaves the work to capture(). Without a region the whole screen is
    // returned.
    RgbImage screenshot(const std::optional<ScreenRect>& region) override {
        std::lock_guard lock(mutex_);
        return capture(region);
    }

    ScreenPoint position() override {
        std::lock_guard lock(mutex_);
        return pointer();
    }

    void move_to(int x, int y, double duration) override {
        std::lock_guard lock(mutex_);
        // Checked before begin_action, so a point off the screen is refused before the pointer
        // moves.
        require_on_screen(x, y);
        begin_action();
        glide_to(x, y, duration);
        end_action();
    }

    // Without a point it clicks where the pointer already is. The press and release pairs are
    // queued back to back and reach the server together at end_action's sync, so clicks = 2
    // arrives as a quick double click; clicks = 0 only moves the pointer.
    void click(const std::optional<ScreenPoint>& at, int clicks, const std::string& button) override {
        std::lock_guard lock(mutex_);
        const unsigned int number = button_number(button);
        if (at) require_on_screen(at->x, at->y);
        begin_action();
        if (at) glide_to(at->x, at->y, 0);
        for (int i = 0; i < clicks; ++i) {
            api().TestFakeButtonEvent(display(), number, True, CurrentTime);
            api().TestFakeButtonEvent(display(), number, False, CurrentTime);
        }
        end_action();
    }

    // Drags from the current pointer position: the button goes down there, and the target is only
    // where it is released.
    void drag_to(int x, int y, double duration, const std::string& button) override {
        std::lock_guard lock(mutex_);
        const unsigned int number = button_number(button);
        require_on_screen(x, y);
        begin_action();
        api().TestFakeButtonEvent(display(), number, True, CurrentTime);
        // Makes sure that the server has taken the press before the first motion, and reports a
        // failure before the glide starts.
        sync();
        try {
            glide_to(x, y, duration);
        } catch (...) {
            // An interrupted or failed glide must not leave the button held down. The release is
            // only flushed, not synced, so that the original exception is the one that goes on to
            // the caller.
            api().TestFakeButtonEvent(display(), number, False, CurrentTime);
            api().Flush(display());
            throw;
        }
        api().TestFakeButtonEvent(display(), number, False, CurrentTime);
        end_action();
    }

    // Translates the whole text to keysyms before anything is typed. "a\r\nb" becomes a, Return,
    // b: the "\n" is skipped because the "\r" before it already gave the Return.
    void write(const std::string& text, double interval) override {
        std::lock_guard lock(mutex_);
        std::vector<Keysym> syms;
        const std::u32string chars = common::to_u32(text);
        for (size_t i = 0; i < chars.size(); ++i) {
            // A line break written "\r\n" is one Enter, as a lone "\r" or "\n" is.
            if (chars[i] == U'\n' && i > 0 && chars[i - 1] == U'\r') continue;
            syms.push_back(keysym_of_code_point(chars[i]));
        }
        begin_action();
        typing_.write(syms, interval);
        end_action();
    }

    void press(const std::string& key, int presses) override {
        std::lock_guard lock(mutex_);
        // Resolved before begin_action, so an unknown key name throws with no key pressed.
        const KeySym sym = keysym_of_name(key);
        begin_action();
        typing_.press(sym, presses);
        end_action();
    }

    void hotkey(const std::vector<std::string>& keys) override {
        std::lock_guard lock(mutex_);
        std::vector<Keysym> syms;
        // All names are resolved first: one unknown name stops the combination before a modifier
        // could go down.
        for (const std::string& key : keys) syms.push_back(keysym_of_name(key));
        begin_action();
        typing_.press_together(syms);
        end_action();
    }

    void scroll(int amount, const std::optional<ScreenPoint>& at) override {
        std::lock_guard lock(mutex_);
        if (at) require_on_screen(at->x, at->y);
        begin_action();
        if (at) glide_to(at->x, at->y, 0);
        // X has no scroll request; the wheel is buttons 4 (up) and 5 (down), and one press and
        // release is one notch. An amount of 3 sends button 4 three times, -2 sends button 5
        // twice, and 0 sends none.
        const unsigned int wheel = amount > 0 ? 4 : 5;
        for (int i = 0; i < std::abs(amount); ++i) {
            api().TestFakeButtonEvent(display(), wheel, True, CurrentTime);
            api().TestFakeButtonEvent(display(), wheel, False, CurrentTime);
        }
        end_action();
    }

    // Takes no lock itself because screenshot() does, and locking a std::mutex twice on one thread
    // is not allowed. The search runs after the lock is released, so a slow match does not hold up
    // other operations.
    std::optional<ScreenRect> locate(const std::string& image_path, double confidence) override {
        RgbImage image = read_png(image_path);
        RgbImage screen = screenshot(std::nullopt);
        return find_template(screen, image, confidence);
    }

private:
    // The checked way to the function table: throws instead of letting a caller go through a
    // pointer that was never bound.
    static const XApi& api() {
        const XApi& a = xlib();
        if (!a.ok) throw std::runtime_error("The X11 libraries (libX11, libXtst) could not be loaded");
        return a;
    }

    // Returns the open connection, or connects to the display named by DISPLAY on first use and
    // after a loss. Because it may reconnect, it must not be called from the callbacks that run
    // under the spare keys' lock; those use current_display().
    Display* display() {
        if (display_ && g_connection_lost) drop_display();
        if (display_) return display_;
        const XApi& a = api();
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) throw std::runtime_error("Cannot open display: DISPLAY is not set");
        // Cleared before connecting, so that a loss during the connection attempt itself is still
        // noticed.
        g_connection_lost = false;
        Display* d = a.OpenDisplay(name);
        if (!d) throw std::runtime_error(std::string("Cannot open display: ") + name);
        // This handler belongs to a single display, so each new connection needs it again; the
        // pointer is null with a libX11 that lacks the function.
        if (a.SetIOErrorExitHandler) a.SetIOErrorExitHandler(d, on_io_error_exit, nullptr);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!a.TestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
            throw std::runtime_error(std::string("The X display ") + name + " lacks the XTest extension");
        }
        display_ = d;
        // Done for each new connection, so the typing does not go on using what it held for an
        // earlier one.
        typing_.forget(name);
        return display_;
    }

    // A display whose connection broke is abandoned, not closed: closing it would
    // talk to a server that is gone. The next operation connects anew.
    void drop_display() {
        display_ = nullptr;
        typing_.forget("");
    }

    // Flushes requests and turns what the server or the connection reported into errors.
    void sync() {
        // Clears any leftover code so that this sync does not report an older operation's error.
        // XSync returns only after the server has processed the queued requests, so their errors
        // have reached the handler by then.
        g_last_error_code = 0;
        api().Sync(display(), False);
        raise_reported_errors();
    }

    void raise_reported_errors() override {
        // Comes first because a lost connection outranks a protocol error, and GetErrorText below
        // needs a display that is still there.
        check_connection();
        // exchange reads and clears in one step, so an error is reported once and does not spill
        // into the next operation.
        if (const int code = g_last_error_code.exchange(0)) {
            char text[256] = {0};
            api().GetErrorText(display_, code, text, sizeof text);
            throw std::runtime_error(std::string("X server error: ") + text);
        }
    }

    // Needed after every call that waits for a reply: with a broken connection Xlib returns
    // without a usable result. The display is dropped before the throw, so the next operation
    // starts with a new connection.
    void check_connection() {
        if (g_connection_lost) {
            drop_display();
            throw std::runtime_error("Lost the connection to the X display");
        }
    }

    // Returns the position relative to the root window, the same coordinates that the motion
    // events use. The connection is checked first, since the zeros left by a failed query would
    // look like the top left corner.
    ScreenPoint pointer() {
        Display* d = display();
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned int mask = 0;
        api().QueryPointer(d, api().root_window(d, api().default_screen(d)), &root_return, &child, &root_x, &root_y,
                           &win_x, &win_y, &mask);
        check_connection();
        return {root_x, root_y};
    }

    void require_on_screen(int x, int y) {
        Display* d = display();
        const int width = api().display_width(d, api().default_screen(d));
        const int height = api().display_height(d, api().default_screen(d));
        // Width and height are exclusive: on a 1920x1080 screen the last valid point is (1919,
        // 1079).
        if (x >= 0 && y >= 0 && x < width && y < height) return;
        // The server would clamp the point to the edge and the action would land
        // somewhere the caller did not ask for (in a corner, the fail-safe's).
        throw std::runtime_error("Point (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the " +
                                 std::to_string(width) + "x" + std::to_string(height) + " screen");
    }

    // Connects first: the keyboard actions start with the keys named in the
    // record of the display.
    void begin_action() {
        Display* d = display();
        if (!portable_settings().fail_safe) return;
        const int width = api().display_width(d, api().default_screen(d));
        const int height = api().display_height(d, api().default_screen(d));
        const ScreenPoint p = pointer();
        // Only a corner triggers the fail-safe, since both axes must be at an edge. On a 1920x1080
        // screen (1919, 0) stops the action, while (0, 500) lets it run. It throws before any
        // event of the action is sent.
        const bool at_edge_x = p.x == 0 || p.x == width - 1;
        const bool at_edge_y = p.y == 0 || p.y == height - 1;
        if (at_edge_x && at_edge_y) throw std::runtime_error(kFailSafeMessage);
    }

    void end_action() {
        // Sends whatever is still queued and throws if the server refused it, so a failed action
        // skips the pause.
        sync();
        const double pause = portable_settings().pause_seconds;
        // The action is done by now: Ctrl+C cuts the pause after it short but
        // stays pending, so the action's answer stands and the turn ends after it.
        if (pause > 0) common::sleep_until_interrupted(pause);
    }

    // A duration of zero or less jumps in one event. Otherwise the pointer moves in a straight
    // line, one step about every 10 ms, and each step is synced so that the motion is visible and
    // a lost connection ends the glide.
    void glide_to(int x, int y, double duration) {
        Display* d = display();
        const int screen = api().default_screen(d);
        if (duration <= 0) {
            api().TestFakeMotionEvent(d, screen, x, y, CurrentTime);
            sync();
            return;
        }
        const ScreenPoint from = pointer();
        constexpr double kStepSeconds = 0.01;
        // At least one step, so durations under 10 ms still reach the target; 0.5 seconds gives 50
        // steps.
        const int steps = std::max(1, static_cast<int>(duration / kStepSeconds));
        for (int i = 1; i <= steps; ++i) {
            // Computed from the start point each time, so rounding does not add up, and the last
            // step, where i equals steps, lands exactly on the target. From 100 to 200 in 50
            // steps, step 25 gives 100 + 100 * 25 / 50 = 150.
            const int px = from.x + static_cast<int>((static_cast<long>(x) - from.x) * i / steps);
            const int py = from.y + static_cast<int>((static_cast<long>(y) - from.y) * i / steps);
            api().TestFakeMotionEvent(d, screen, px, py, CurrentTime);
            sync();
            // No wait after the last step. An interrupt here leaves the glide part way, which is
            // why drag_to releases its button on any exception.
            if (i < steps) common::interruptible_sleep(duration / steps);
        }
    }

    // Reads the screen, or a region that must lie wholly inside it. A region may touch the edge:
    // on a 1920 wide screen, left 1820 with width 100 is accepted and width 101 is refused.
    RgbImage capture(const std::optional<ScreenRect>& region) {
        Display* d = display();
        const int screen = api().default_screen(d);
        const int width = api().display_width(d, screen);
        const int height = api().display_height(d, screen);
        ScreenRect rect{0, 0, width, height};
        if (region) {
            rect = *region;
            if (rect.width <= 0 || rect.height <= 0 || rect.left < 0 || rect.top < 0 ||
                rect.left + rect.width > width || rect.top + rect.height > height) {
                throw std::runtime_error("Region (" + std::to_string(rect.left) + ", " + std::to_string(rect.top) +
                                         ", " + std::to_string(rect.width) + ", " + std::to_string(rect.height) +
                                         ") is not inside the " + std::to_string(width) + "x" + std::to_string(height) +
                                         " screen");
            }
        }
        g_last_error_code = 0;
        XImage* image =
            api().GetImage(d, api().root_window(d, screen), rect.left, rect.top, static_cast<unsigned>(rect.width),
                           static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
        // Checked before the null test, so a broken connection is reported as such and not as a
        // missing image.
        check_connection();
        if (!image) throw std::runtime_error("The X server returned no image of the screen");
        RgbImage out = to_rgb(image);
        // Calls through the image's own function table, which is what the XDestroyImage macro
        // does, so no further symbol has to be bound. It frees the pixel data too, so the copy
        // must be finished by now.
        image->f.destroy_image(image);
        return out;
    }

    // Counts the zero bits below a colour mask: 0xff0000 gives 16. An empty mask gives 0 instead
    // of looping for ever.
    static int shift_of(unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    }

    // Converts whatever pixel layout the server uses to three bytes per pixel, in the order red,
    // green, blue, with no padding between rows.
    static RgbImage to_rgb(XImage* image) {
        RgbImage out;
        out.width = image->width;
        out.height = image->height;
        out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
        const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
        // The largest value each channel can hold, for example 31 for the 5-bit red mask 0xf800
        // after a shift of 11.
        const unsigned long rmax = image->red_mask >> rs, gmax = image->green_mask >> gs, bmax = image->blue_mask >> bs;
        auto scale = [](unsigned long value, unsigned long max) {
            // Stretches a channel to 0..255: with a maximum of 31, 31 becomes 255 and 16 becomes
            // 16 * 255 / 31 = 131. An empty mask gives 0 and avoids dividing by zero.
            return static_cast<unsigned char>(max == 255 ? value : (max ? value * 255 / max : 0));
        };
        // The common 32-bit layout, stored in memory as blue, green, red and an unused byte. It
        // can be copied directly, without a get_pixel call for every pixel.
        const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                          image->green_mask == 0xff00 && image->blue_mask == 0xff;
        unsigned char* dst = out.pixels.data();
        for (int y = 0; y < image->height; ++y) {
            const auto* row =
                reinterpret_cast<const unsigned char*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
            for (int x = 0; x < image->width; ++x, dst += 3) {
                if (fast) {
                    dst[0] = row[x * 4 + 2];
                    dst[1] = row[x * 4 + 1];
                    dst[2] = row[x * 4];
                    continue;
                }
                const unsigned long pixel = image->f.get_pixel(image, x, y);
                dst[0] = scale((pixel & image->red_mask) >> rs, rmax);
                dst[1] = scale((pixel & image->green_mask) >> gs, gmax);
                dst[2] = scale((pixel & image->blue_mask) >> bs, bmax);
            }
        }
        return out;
    }

    // ---- The keyboard, as the typing sees it ----

    Keymap keymap() override {
        Display* d = display();
        int min_code = 0, max_code = 0;
        api().DisplayKeycodes(d, &min_code, &max_code);
        Keymap map;
        map.min_code = min_code;
        KeySym* syms =
            api().GetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &map.per_code);
        check_connection();
        if (!syms) throw std::runtime_error("The X server returned no keyboard mapping");
        // per_code was filled in by the call above, so the size can only be worked out now.
        map.syms.assign(syms, syms + static_cast<size_t>(max_code - min_code + 1) * map.per_code);
        api().Free(syms);
        return map;
    }

    // These run under the spare keys' lock: they must not connect anew, which
    // would forget the keys under that same lock.
    Display* current_display() {
        if (!display_) throw std::runtime_error("Lost the connection to the X display");
        return display_;
    }

    void bind_keys(int first_code, const std::vector<Keysym>& syms) override {
        std::vector<KeySym> pairs;
        // Each symbol goes into both columns, unshifted and shifted, so the key gives the same
        // character whether or not Shift is down. Two symbols a, b become a, a, b, b on two
        // neighbouring keycodes.
        for (Keysym sym : syms) pairs.insert(pairs.end(), {sym, sym});
        api().ChangeKeyboardMapping(current_display(), first_code, 2, pairs.data(), static_cast<int>(syms.size()));
    }

    void fake_key(int code, bool down) override {
        api().TestFakeKeyEvent(current_display(), static_cast<unsigned>(code), down ? True : False, CurrentTime);
    }

    // Like sync(), but it does not throw: errors stay recorded until raise_reported_errors() is
    // called.
    void send() override {
        g_last_error_code = 0;
        api().Sync(current_display(), False);
    }

    std::mutex mutex_;
    // Null until the first operation that needs the server, and again after a lost connection.
    Display* display_ = nullptr;
    SpareKeyTyping typing_;
};

}  // namespace

// Says only that the libraries can be loaded; it does not try to open a display, so an operation
// can still fail for want of one. The PNG library counts because locate() reads its template from
// a PNG file.
bool x11_libraries_available() { return xlib().ok && png_library_available(); }

std::unique_ptr<PortableDesktop> make_x11_desktop() { return make_x11_desktop(common::system_clock()); }

// The clock is handed on to the typing by reference, so the caller must see to it that it outlives
// the desktop.
std::unique_ptr<PortableDesktop> make_x11_desktop(common::Clock& clock) { return std::make_unique<X11Desktop>(clock); }

}  // namespace vantu::desktop
