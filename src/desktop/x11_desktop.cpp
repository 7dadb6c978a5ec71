// The only file that includes X11 headers: their macros (None, Status, Bool, ...)
// clash with ordinary names elsewhere.
#include "desktop/x11_desktop.hpp"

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
#include "common/program_end.hpp"
#include "common/shared_library.hpp"
#include "common/utf8.hpp"

namespace vantu::desktop {

namespace {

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
std::atomic<bool> g_connection_lost{false};

int on_protocol_error(Display*, XErrorEvent* event) {
    g_last_error_code = event->error_code;
    return 0;
}
int on_io_error(Display*) {
    g_connection_lost = true;
    return 0;
}
void on_io_error_exit(Display*, void*) {
    // Returning (instead of exiting) leaves the display marked broken; every later
    // request on it returns at once and the operation reports the loss.
    g_connection_lost = true;
}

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
        a->ok = x11->loaded() && xtst->loaded() && x11->error().empty() && xtst->error().empty();
        // Optional: older libX11 has no exit handler, and a lost display ends the process there.
        x11->bind("XSetIOErrorExitHandler", a->SetIOErrorExitHandler);
        if (a->ok) {
            // The program's end work talks to the server from another thread.
            a->InitThreads();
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

unsigned int button_number(const std::string& button) {
    const std::string name = lower(button);
    if (name == "left") return 1;
    if (name == "middle") return 2;
    if (name == "right") return 3;
    throw std::invalid_argument("Unknown mouse button '" + button + "': use left, middle or right");
}

KeySym keysym_of_code_point(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if (cp == U'\b') return XK_BackSpace;
    // Latin-1 characters are their own keysyms; the rest of Unicode is offset.
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000 + cp);
}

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

// Where a keysym sits on the keyboard: its key and whether Shift reaches it.
struct KeyPlace {
    KeyCode code = 0;
    bool shift = false;
};

// A client looks a key's character up when it handles the press, which may be
// well after the server sent it. A spare key pressed more recently than this is
// neither rebound nor emptied: the typing waits instead, so a client that is
// behind still reads the character that was meant.
constexpr double kSpareKeySettleSeconds = 0.2;

struct SpareKey {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    std::optional<double> pressed_at;  // the desktop clock's monotonic seconds of the last press
};

// The keys a desktop bound to characters the keymap lacks (a key with nothing on
// it carries such a character for the moment). They live apart from the desktop,
// under a lock of their own, so the program's end work can empty them from
// another thread however the program ends.
struct SpareKeys {
    std::mutex mutex;
    std::string display_name;     // the server the keys are bound on
    std::vector<SpareKey> bound;  // the one typed longest ago first
    bool program_ending = false;  // no key is bound any more
};

struct SpareKeysRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<SpareKeys>> all;
};

// Never destroyed: the exit-signal thread may read it while main returns.
SpareKeysRegistry& spare_keys_registry() {
    static auto* registry = new SpareKeysRegistry();
    return *registry;
}

// Over a connection of its own: the desktop's may be in use on the conversation's
// thread. A key that someone else has bound since is left alone.
void empty_keys_on_server(const SpareKeys& keys) {
    const XApi& a = xlib();
    Display* d = a.OpenDisplay(keys.display_name.c_str());
    if (!d) return;
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (const SpareKey& key : keys.bound) {
        int per_code = 0;
        KeySym* row = a.GetKeyboardMapping(d, key.code, 1, &per_code);
        const bool still_ours = row && per_code > 0 && row[0] == key.sym;
        if (row) a.Free(row);
        if (still_ours) a.ChangeKeyboardMapping(d, key.code, 2, none, 1);
    }
    a.Sync(d, False);
    if (!g_connection_lost) a.CloseDisplay(d);
}

void empty_every_spare_key() {
    std::vector<std::shared_ptr<SpareKeys>> live;
    {
        SpareKeysRegistry& registry = spare_keys_registry();
        std::lock_guard lock(registry.mutex);
        for (const std::weak_ptr<SpareKeys>& entry : registry.all)
            if (std::shared_ptr<SpareKeys> keys = entry.lock()) live.push_back(std::move(keys));
    }
    for (const std::shared_ptr<SpareKeys>& keys : live) {
        std::lock_guard lock(keys->mutex);
        keys->program_ending = true;
        if (!keys->bound.empty()) empty_keys_on_server(*keys);
        keys->bound.clear();
    }
}

std::shared_ptr<SpareKeys> new_spare_keys() {
    static std::once_flag once;
    std::call_once(once, [] { common::at_program_end(empty_every_spare_key); });
    auto keys = std::make_shared<SpareKeys>();
    SpareKeysRegistry& registry = spare_keys_registry();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.all, [](const std::weak_ptr<SpareKeys>& entry) { return entry.expired(); });
    registry.all.push_back(keys);
    return keys;
}

class X11Desktop final : public PortableDesktop {
public:
    explicit X11Desktop(common::Clock& clock) : clock_(clock), spare_(new_spare_keys()) {}

    // Empties the keys it bound and closes its connection, unless the server is gone.
    ~X11Desktop() override {
        if (!display_ || g_connection_lost) return;
        try {
            release_spare_keys();
        } catch (const std::exception&) {
            // The server went away meanwhile: nothing is left to empty.
        } catch (const common::UserInterrupt&) {
            // Interrupted while the last presses settled: the keys stay bound
            // until the program's end work empties them.
        }
        if (display_ && !g_connection_lost) api().CloseDisplay(display_);
    }

    std::string display_name() const override { return "X11"; }

    std::pair<int, int> size() override {
        std::lock_guard lock(mutex_);
        Display* d = display();
        return {api().display_width(d, api().default_screen(d)), api().display_height(d, api().default_screen(d))};
    }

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
        require_on_screen(x, y);
        begin_action();
        glide_to(x, y, duration);
        end_action();
    }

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

    void drag_to(int x, int y, double duration, const std::string& button) override {
        std::lock_guard lock(mutex_);
        const unsigned int number = button_number(button);
        require_on_screen(x, y);
        begin_action();
        api().TestFakeButtonEvent(display(), number, True, CurrentTime);
        sync();
        try {
            glide_to(x, y, duration);
        } catch (...) {
            api().TestFakeButtonEvent(display(), number, False, CurrentTime);
            api().Flush(display());
            throw;
        }
        api().TestFakeButtonEvent(display(), number, False, CurrentTime);
        end_action();
    }

    void write(const std::string& text, double interval) override {
        std::lock_guard lock(mutex_);
        begin_action();
        release_spare_keys();
        for (char32_t cp : common::to_u32(text)) {
            tap(place_of(keysym_of_code_point(cp)));
            sync();
            if (interval > 0) clock_.sleep(interval);
        }
        end_action();
    }

    void press(const std::string& key, int presses) override {
        std::lock_guard lock(mutex_);
        const KeySym sym = keysym_of_name(key);
        begin_action();
        release_spare_keys();
        const KeyPlace place = place_of(sym);
        for (int i = 0; i < presses; ++i) tap(place);
        end_action();
    }

    void hotkey(const std::vector<std::string>& keys) override {
        std::lock_guard lock(mutex_);
        std::vector<KeySym> syms;
        for (const std::string& key : keys) syms.push_back(keysym_of_name(key));
        begin_action();
        release_spare_keys();
        std::vector<KeyCode> codes;
        for (KeySym sym : syms) codes.push_back(place_of(sym).code);
        for (KeyCode code : codes) api().TestFakeKeyEvent(display(), code, True, CurrentTime);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            api().TestFakeKeyEvent(display(), *it, False, CurrentTime);
        pressed_.insert(pressed_.end(), codes.begin(), codes.end());
        end_action();
    }

    void scroll(int amount, const std::optional<ScreenPoint>& at) override {
        std::lock_guard lock(mutex_);
        if (at) require_on_screen(at->x, at->y);
        begin_action();
        if (at) glide_to(at->x, at->y, 0);
        const unsigned int wheel = amount > 0 ? 4 : 5;
        for (int i = 0; i < std::abs(amount); ++i) {
            api().TestFakeButtonEvent(display(), wheel, True, CurrentTime);
            api().TestFakeButtonEvent(display(), wheel, False, CurrentTime);
        }
        end_action();
    }

    std::optional<ScreenRect> locate(const std::string& image_path, double confidence) override {
        RgbImage image = read_png(image_path);
        RgbImage screen = screenshot(std::nullopt);
        return find_template(screen, image, confidence);
    }

private:
    static const XApi& api() {
        const XApi& a = xlib();
        if (!a.ok) throw std::runtime_error("The X11 libraries (libX11, libXtst) could not be loaded");
        return a;
    }

    Display* display() {
        if (display_ && g_connection_lost) drop_display();
        if (display_) return display_;
        const XApi& a = api();
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) throw std::runtime_error("Cannot open display: DISPLAY is not set");
        g_connection_lost = false;
        Display* d = a.OpenDisplay(name);
        if (!d) throw std::runtime_error(std::string("Cannot open display: ") + name);
        if (a.SetIOErrorExitHandler) a.SetIOErrorExitHandler(d, on_io_error_exit, nullptr);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!a.TestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
            throw std::runtime_error(std::string("The X display ") + name + " lacks the XTest extension");
        }
        display_ = d;
        forget_spare_keys(name);
        return display_;
    }

    // A display whose connection broke is abandoned, not closed: closing it would
    // talk to a server that is gone. The next operation connects anew.
    void drop_display() {
        display_ = nullptr;
        forget_spare_keys("");
    }

    // Flushes requests and turns what the server or the connection reported into errors.
    void sync() {
        g_last_error_code = 0;
        api().Sync(display(), False);
        stamp_presses();
        raise_reported_errors();
    }

    // The presses sent so far have reached the server: their keys' ages count from now.
    void stamp_presses() {
        if (pressed_.empty()) return;
        const double now = clock_.monotonic();
        std::lock_guard lock(spare_->mutex);
        for (SpareKey& key : spare_->bound)
            if (std::find(pressed_.begin(), pressed_.end(), key.code) != pressed_.end()) key.pressed_at = now;
        pressed_.clear();
    }

    // Waits until a key last pressed at `pressed_at` may change its binding.
    void wait_until_settled(std::optional<double> pressed_at) {
        if (!pressed_at) return;
        const double left = *pressed_at + kSpareKeySettleSeconds - clock_.monotonic();
        if (left > 0) clock_.sleep(left);
    }

    void raise_reported_errors() {
        check_connection();
        if (const int code = g_last_error_code.exchange(0)) {
            char text[256] = {0};
            api().GetErrorText(display_, code, text, sizeof text);
            throw std::runtime_error(std::string("X server error: ") + text);
        }
    }

    void check_connection() {
        if (g_connection_lost) {
            drop_display();
            throw std::runtime_error("Lost the connection to the X display");
        }
    }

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
        if (x >= 0 && y >= 0 && x < width && y < height) return;
        // The server would clamp the point to the edge and the action would land
        // somewhere the caller did not ask for (in a corner, the fail-safe's).
        throw std::runtime_error("Point (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the " +
                                 std::to_string(width) + "x" + std::to_string(height) + " screen");
    }

    void begin_action() {
        if (!portable_settings().fail_safe) return;
        Display* d = display();
        const int width = api().display_width(d, api().default_screen(d));
        const int height = api().display_height(d, api().default_screen(d));
        const ScreenPoint p = pointer();
        const bool at_edge_x = p.x == 0 || p.x == width - 1;
        const bool at_edge_y = p.y == 0 || p.y == height - 1;
        if (at_edge_x && at_edge_y) throw std::runtime_error(kFailSafeMessage);
    }

    void end_action() {
        sync();
        const double pause = portable_settings().pause_seconds;
        if (pause > 0) common::interruptible_sleep(pause);
    }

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
        const int steps = std::max(1, static_cast<int>(duration / kStepSeconds));
        for (int i = 1; i <= steps; ++i) {
            const int px = from.x + static_cast<int>((static_cast<long>(x) - from.x) * i / steps);
            const int py = from.y + static_cast<int>((static_cast<long>(y) - from.y) * i / steps);
            api().TestFakeMotionEvent(d, screen, px, py, CurrentTime);
            sync();
            if (i < steps) common::interruptible_sleep(duration / steps);
        }
    }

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
        check_connection();
        if (!image) throw std::runtime_error("The X server returned no image of the screen");
        RgbImage out = to_rgb(image);
        image->f.destroy_image(image);
        return out;
    }

    static int shift_of(unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    }

    static RgbImage to_rgb(XImage* image) {
        RgbImage out;
        out.width = image->width;
        out.height = image->height;
        out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
        const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
        const unsigned long rmax = image->red_mask >> rs, gmax = image->green_mask >> gs, bmax = image->blue_mask >> bs;
        auto scale = [](unsigned long value, unsigned long max) {
            return static_cast<unsigned char>(max == 255 ? value : (max ? value * 255 / max : 0));
        };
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

    // ---- Keyboard ----

    struct Keymap {
        int min_code = 0;
        int max_code = 0;
        int per_code = 0;
        KeySym* syms = nullptr;
    };

    template <typename Fn>
    void with_keymap(Fn&& fn) {
        Display* d = display();
        Keymap map;
        api().DisplayKeycodes(d, &map.min_code, &map.max_code);
        map.syms = api().GetKeyboardMapping(d, static_cast<KeyCode>(map.min_code), map.max_code - map.min_code + 1,
                                            &map.per_code);
        check_connection();
        if (!map.syms) throw std::runtime_error("The X server returned no keyboard mapping");
        try {
            fn(map);
        } catch (...) {
            api().Free(map.syms);
            throw;
        }
        api().Free(map.syms);
    }

    KeyPlace place_of(KeySym sym) {
        std::optional<KeyPlace> found;
        std::optional<KeyCode> empty;
        with_keymap([&](const Keymap& map) {
            for (int code = map.min_code; code <= map.max_code && !found; ++code) {
                const KeySym* row = map.syms + static_cast<size_t>(code - map.min_code) * map.per_code;
                for (int column = 0; column < std::min(2, map.per_code); ++column) {
                    if (row[column] == sym) {
                        found = KeyPlace{static_cast<KeyCode>(code), column == 1};
                        break;
                    }
                }
            }
            if (found) return;
            // A key with nothing on it can carry the character for the moment.
            for (int code = map.max_code; code >= map.min_code; --code) {
                const KeySym* row = map.syms + static_cast<size_t>(code - map.min_code) * map.per_code;
                if (std::all_of(row, row + map.per_code, [](KeySym s) { return s == NoSymbol; })) {
                    empty = static_cast<KeyCode>(code);
                    break;
                }
            }
        });
        if (found) {
            note_use(found->code);
            return *found;
        }
        KeyCode code = 0;
        if (empty) {
            code = *empty;
        } else {
            // Every spare key carries a character: the one typed longest ago takes
            // the new one, once its last press has settled. A client reads a key's
            // character when it handles the press, so the presses made so far go
            // out first, under the old binding.
            sync();
            std::optional<double> pressed_at;
            {
                std::lock_guard lock(spare_->mutex);
                if (spare_->bound.empty()) throw std::runtime_error("No free key to type this character with");
                code = spare_->bound.front().code;
                pressed_at = spare_->bound.front().pressed_at;
            }
            wait_until_settled(pressed_at);
        }
        bind_spare_key(code, sym);
        return {code, false};
    }

    // The binding stays until the next keyboard action, so whoever reads the key
    // events can still look the character up.
    void bind_spare_key(KeyCode code, KeySym sym) {
        Display* d = display();
        {
            std::lock_guard lock(spare_->mutex);
            if (spare_->program_ending) throw std::runtime_error("The program is ending");
            std::erase_if(spare_->bound, [&](const SpareKey& key) { return key.code == code; });
            spare_->bound.push_back({code, sym, std::nullopt});
            KeySym pair[2] = {sym, sym};
            g_last_error_code = 0;
            api().ChangeKeyboardMapping(d, code, 2, pair, 1);
            // Under the lock: the end work must not empty the key before the binding is made.
            api().Sync(d, False);
        }
        raise_reported_errors();
    }

    // A key typed again moves to the end of the line for reuse.
    void note_use(KeyCode code) {
        std::lock_guard lock(spare_->mutex);
        auto it = std::find_if(spare_->bound.begin(), spare_->bound.end(),
                               [&](const SpareKey& key) { return key.code == code; });
        if (it != spare_->bound.end()) std::rotate(it, it + 1, spare_->bound.end());
    }

    void release_spare_keys() {
        Display* d = display();
        std::optional<double> last_press;
        {
            std::lock_guard lock(spare_->mutex);
            for (const SpareKey& key : spare_->bound)
                if (key.pressed_at && (!last_press || *key.pressed_at > *last_press)) last_press = key.pressed_at;
        }
        // The last action's final presses may still be on their way to a client.
        wait_until_settled(last_press);
        {
            std::lock_guard lock(spare_->mutex);
            if (spare_->bound.empty()) return;
            KeySym none[2] = {NoSymbol, NoSymbol};
            g_last_error_code = 0;
            for (const SpareKey& key : spare_->bound) api().ChangeKeyboardMapping(d, key.code, 2, none, 1);
            // Under the lock: once the keys are off the list, the end work leaves
            // them to us, so the requests must have reached the server.
            api().Sync(d, False);
            spare_->bound.clear();
        }
        raise_reported_errors();
    }

    // A new connection, or none: keys bound on an earlier server are not ours to empty.
    void forget_spare_keys(const std::string& display_name) {
        pressed_.clear();
        std::lock_guard lock(spare_->mutex);
        spare_->bound.clear();
        spare_->display_name = display_name;
    }

    void tap(const KeyPlace& place) {
        Display* d = display();
        KeyCode shift = 0;
        if (place.shift) shift = place_of(XK_Shift_L).code;
        if (shift) api().TestFakeKeyEvent(d, shift, True, CurrentTime);
        api().TestFakeKeyEvent(d, place.code, True, CurrentTime);
        api().TestFakeKeyEvent(d, place.code, False, CurrentTime);
        if (shift) api().TestFakeKeyEvent(d, shift, False, CurrentTime);
        pressed_.push_back(place.code);
    }

    std::mutex mutex_;
    common::Clock& clock_;
    Display* display_ = nullptr;
    std::shared_ptr<SpareKeys> spare_;
    std::vector<KeyCode> pressed_;  // keys pressed since the last sync
};

}  // namespace

bool x11_libraries_available() { return xlib().ok && png_library_available(); }

std::unique_ptr<PortableDesktop> make_x11_desktop() { return make_x11_desktop(common::system_clock()); }

std::unique_ptr<PortableDesktop> make_x11_desktop(common::Clock& clock) { return std::make_unique<X11Desktop>(clock); }

}  // namespace vantu::desktop
