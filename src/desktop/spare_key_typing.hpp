#pragma once
// Typing on an X keyboard, characters its keymap lacks included: a key with
// nothing on it carries such a character for a while (a spare key). The X11
// types stay in the source that talks to the server (their macros clash with
// ordinary names); here keys are numbers.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/keysym.hpp"

namespace vantu::common {
class Clock;
}

namespace vantu::desktop {

// What the typing needs of the server's keyboard.
class KeyboardServer {
public:
    virtual ~KeyboardServer() = default;

    struct Keymap {
        int min_code = 0;
        int per_code = 0;
        std::vector<Keysym> syms;  // `per_code` keysyms per key, from `min_code` on
    };
    // The whole keymap, asked of the server now.
    virtual Keymap keymap() = 0;
    // Queues one keymap change that gives the keys from `first_code` on, one per
    // element, the element's keysym on both Shift levels (kNoKeysym empties it).
    virtual void bind_keys(int first_code, const std::vector<Keysym>& syms) = 0;
    // Queues a key's press (`down`) or release.
    virtual void fake_key(int code, bool down) = 0;
    // Sends what is queued and waits until the server has handled it. Errors are
    // kept for raise_reported_errors, which may forget the spare keys and so
    // must not run under their lock.
    virtual void send() = 0;
    virtual void raise_reported_errors() = 0;
};

// Empties `keys` (code and the keysym it was given) on the server named
// `display_name`, over a connection of its own, leaving a key someone else has
// bound since alone; whether the server could be reached. Called by the
// program's end work, from any thread.
using EmptyKeysOnServer = bool (*)(const std::string& display_name, const std::vector<std::pair<int, Keysym>>& keys);

struct SpareKeys;

// The keyboard actions of one desktop. Each action first empties the keys the
// last one bound, once their last presses have settled; the keys an action binds
// stay bound until the next action, so whoever reads the key events can still
// look the characters up. The keys bound are kept in a record under ~/.vantu
// (spare_key_record.hpp) while a display is named: each action first empties
// the keys a process that no longer runs left bound there.
class SpareKeyTyping {
public:
    SpareKeyTyping(KeyboardServer& server, common::Clock& clock, EmptyKeysOnServer empty_on_server);
    ~SpareKeyTyping();
    SpareKeyTyping(const SpareKeyTyping&) = delete;
    SpareKeyTyping& operator=(const SpareKeyTyping&) = delete;

    // Types `text` (a keysym per character), its presses `interval` seconds
    // apart; a text that needs a spare key at least kSparePressGapSeconds apart.
    void write(const std::vector<Keysym>& text, double interval);
    // Presses `key` `presses` times; on a spare key, kSparePressGapSeconds apart.
    void press(Keysym key, int presses);
    // Presses the keys together, in order, and lets them go in reverse order.
    void press_together(const std::vector<Keysym>& keys);
    // Empties the spare keys once their last presses have settled.
    void release();
    // A new connection (to `display_name`), or none (empty): keys bound on an
    // earlier server are not ours to empty.
    void forget(const std::string& display_name);

    // X gives no sign that a client has handled a key, so a key may change only
    // once every client can have read its presses (the settle time). A client
    // that handles a key within this gap keeps up with presses this far apart,
    // so the settle time covers it however long the text; a slower one it does not.
    static constexpr double kSparePressGapSeconds = 0.012;

private:
    struct Place {
        int code = 0;
        bool shift = false;
    };
    struct Batch {
        std::vector<Place> places;
        bool binds = false;  // some of its characters are bound to spare keys for it
    };
    void start_action();
    void empty_abandoned_keys();
    Batch bind_batch(const std::vector<Keysym>& text, size_t from);
    void bind(const std::vector<std::pair<int, Keysym>>& keys);
    void space_from(std::optional<double>& last_sent, double gap);
    void tap(const Place& place);
    void sync();
    void stamp_presses();
    void wait_until_settled(double pressed_at);

    KeyboardServer& server_;
    common::Clock& clock_;
    std::shared_ptr<SpareKeys> spare_;
    std::vector<int> pressed_;  // keys pressed since the last sync
    int shift_code_ = 0;        // the Shift key for the batch being typed, 0 for none
};

}  // namespace vantu::desktop
