#pragma once
// A private X server (Xvfb) and a window over its whole screen, painted with
// colour blocks, that records the pointer and key events it receives.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_env.hpp"

namespace vantu::desktop::testing {

using namespace std::chrono_literals;

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 1024;

// The painted blocks, as (left, top, width, height) and colour 0xRRGGBB.
struct Block {
    int left, top, width, height;
    unsigned rgb;
};
const std::vector<Block>& painted_blocks();
inline constexpr unsigned kBackground = 0x808080;

// Polls `condition` until it holds or `limit` has passed; whether it holds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Processes that keep processors busy while the object lives, as other work
// on a loaded machine does.
class BusyProcessors {
public:
    explicit BusyProcessors(int count);
    ~BusyProcessors();
    BusyProcessors(const BusyProcessors&) = delete;
    BusyProcessors& operator=(const BusyProcessors&) = delete;

private:
    std::vector<int> pids_;
};

// Texts to type. No key of the test server carries a CJK ideograph, so each
// distinct one needs a spare key of its own, and there are 19 spare keys.
// `count` ideographs from `first` on:
std::u32string distinct_rare_characters(int count, char32_t first = U'\u4e00');
// `count` ASCII characters in lines (capitals and most signs need Shift):
std::u32string ascii_text(int count);
// 100 ASCII characters before each of 60 distinct ideographs (6,060 characters):
std::u32string long_mixed_text();
// How many characters arrived wrong, went missing or came extra.
int wrong_characters(const std::u32string& sent, const std::u32string& received);

// Xvfb on a free display number; DISPLAY points at it while the object lives.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    const std::string& display() const { return display_; }
    int pid() const { return pid_; }
    void kill_server();

private:
    int pid_ = -1;
    std::string display_;
    std::optional<fakes::ScopedEnv> display_env_;
};

// Every keysym of every key of DISPLAY's keyboard, asked of the server now.
std::vector<unsigned long> server_keymap();
// How many keys of DISPLAY's keyboard carry nothing at all.
int empty_key_count();

struct ButtonEvent {
    bool press;
    unsigned button;
    int x, y;
};

class RecordingWindow {
public:
    // On DISPLAY; waits until the blocks are on screen. `key_handling_time` is
    // spent on each key press before its character is looked up, as a busy
    // application falls behind the events it is sent.
    explicit RecordingWindow(std::chrono::milliseconds key_handling_time = std::chrono::milliseconds(0));
    ~RecordingWindow();
    // Closes the window's connection before the server is killed.
    void disconnect();

    std::vector<ButtonEvent> buttons() const;
    std::vector<unsigned long> key_presses() const;  // keysyms, with the Shift level applied
    std::vector<unsigned> key_press_states() const;
    // The text of the key presses (keysyms turned back into characters).
    std::u32string typed() const;
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) const;
    void warp_pointer(int x, int y);

private:
    void run();
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

// A Tk text widget (`wish`) on DISPLAY with the keyboard focus: a real toolkit
// that keeps its own view of the keymap. It writes its text to a file whenever
// the text changes; the object reads that file.
class TkTextWidget {
public:
    // Waits until the widget is on screen with the focus. `key_handling_time`
    // is spent on each key press, as a busy application falls behind.
    explicit TkTextWidget(std::chrono::milliseconds key_handling_time = std::chrono::milliseconds(0));
    ~TkTextWidget();
    std::u32string text() const;
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) const;

private:
    std::string folder_;
    int pid_ = -1;
};

// A client that receives typed text on DISPLAY: a Tk text widget or a plain
// Xlib client (RecordingWindow), spending `key_handling_time` on each key press.
class TypingClient {
public:
    static TypingClient tk_widget(std::chrono::milliseconds key_handling_time);
    static TypingClient xlib_client(std::chrono::milliseconds key_handling_time);
    std::u32string text() const;

private:
    std::unique_ptr<TkTextWidget> tk_;
    std::unique_ptr<RecordingWindow> xlib_;
};

}  // namespace vantu::desktop::testing
