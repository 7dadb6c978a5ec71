// The spare-key typing against a keyboard that records when each binding and
// each press reached it, on a clock that only moves when slept on.
#include "desktop/spare_key_typing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace vantu::desktop {
namespace {

constexpr Keysym kShift = 0xffe1;
constexpr double kSettle = 0.2;

Keysym rare(int i) { return 0x01004e00 + static_cast<Keysym>(i); }  // CJK ideographs

// Keys 8 to 8 + layout.size() - 1; an empty row is a key with nothing on it.
class RecordingKeyboard : public KeyboardServer {
public:
    RecordingKeyboard(common::FakeClock& clock, const std::vector<std::vector<Keysym>>& layout) : clock_(clock) {
        map_.min_code = 8;
        map_.per_code = 2;
        for (const std::vector<Keysym>& row : layout) {
            map_.syms.push_back(row.empty() ? kNoKeysym : row[0]);
            map_.syms.push_back(row.size() > 1 ? row[1] : row.empty() ? kNoKeysym : row[0]);
        }
        original_ = map_.syms;
    }

    Keymap keymap() override { return map_; }
    void bind_keys(int first_code, const std::vector<Keysym>& syms) override {
        queued_.push_back([this, first_code, syms] {
            ++changes;
            for (size_t i = 0; i < syms.size(); ++i) {
                const int code = first_code + static_cast<int>(i);
                // Never while a press of it may still be on its way to a client.
                if (last_press_.count(code)) {
                    EXPECT_GE(clock_.monotonic() - last_press_[code], kSettle - 1e-9);
                }
                map_.syms[slot(code)] = map_.syms[slot(code) + 1] = syms[i];
                bound_at_[code] = clock_.monotonic();
            }
        });
    }
    void fake_key(int code, bool down) override {
        queued_.push_back([this, code, down] {
            const Keysym level0 = map_.syms[slot(code)];
            if (level0 == kShift) {
                shift_down_ = down;
                return;
            }
            if (!down) return;
            // Never before the clients had the time to take in its binding.
            if (bound_at_.count(code)) {
                EXPECT_GE(clock_.monotonic() - bound_at_[code], kSettle - 1e-9);
            }
            last_press_[code] = clock_.monotonic();
            typed.push_back(map_.syms[slot(code) + (shift_down_ ? 1 : 0)]);
        });
    }
    // What is queued reaches the server now, at the clock's time.
    void send() override {
        for (const auto& step : queued_) step();
        queued_.clear();
    }
    void raise_reported_errors() override {}
    bool keymap_as_at_start() const { return map_.syms == original_; }

    std::vector<Keysym> typed;
    int changes = 0;

private:
    size_t slot(int code) const { return static_cast<size_t>(code - map_.min_code) * 2; }

    common::FakeClock& clock_;
    Keymap map_;
    std::vector<Keysym> original_;
    std::vector<std::function<void()>> queued_;
    std::map<int, double> bound_at_, last_press_;
    bool shift_down_ = false;
};

void empty_nothing(const std::string&, const std::vector<std::pair<int, Keysym>>&) {}

// 'a'/'A', 'b'/'B', Shift, then `spare` empty keys; a key carrying 'x' splits
// them in two runs when `split` is set.
std::vector<std::vector<Keysym>> layout(int spare, bool split = false) {
    std::vector<std::vector<Keysym>> keys = {{'a', 'A'}, {'b', 'B'}, {kShift}};
    for (int i = 0; i < spare; ++i) {
        if (split && i == spare / 2) keys.push_back({'x'});
        keys.push_back({});
    }
    return keys;
}

std::vector<Keysym> distinct_rare(int count) {
    std::vector<Keysym> text;
    for (int i = 0; i < count; ++i) text.push_back(rare(i));
    return text;
}

// Spare characters that come back within a batch and across batches, between
// characters the keymap has on either Shift level.
std::vector<Keysym> mixed() {
    std::vector<Keysym> text;
    for (int i = 0; i < 30; ++i) text.insert(text.end(), {'a', rare(i % 7), 'B', rare(i % 11 + 20), rare(i % 7)});
    return text;
}

TEST(SpareKeyTyping, EveryBatchIsBoundThenPressedAndEveryKeyRestsBeforeItChanges) {
    struct Case {
        const char* name;
        std::vector<Keysym> text;
        bool split;
        int batches;  // with 5 spare keys
        int changes;  // keymap changes for them
    };
    const std::vector<Case> cases = {
        {"13 distinct", distinct_rare(13), false, 3, 3},
        // The last batch's three keys lie in one run.
        {"13 distinct, keys in two runs", distinct_rare(13), true, 3, 5},
        {"mixed", mixed(), false, 0, 0},
    };
    for (const Case& c : cases) {
        common::FakeClock clock;
        RecordingKeyboard keyboard(clock, layout(5, c.split));
        SpareKeyTyping typing(keyboard, clock, empty_nothing);
        typing.write(c.text, 0);
        EXPECT_EQ(keyboard.typed, c.text) << c.name;
        if (c.batches) {
            // One keymap change per batch and run of neighbouring keys.
            EXPECT_EQ(keyboard.changes, c.changes) << c.name;
            // Per batch one wait after binding; before every batch but the
            // first, one for the last presses.
            EXPECT_EQ(clock.sleeps.size(), static_cast<size_t>(2 * c.batches - 1)) << c.name;
        }
        // The next action empties the keys, in one change per run, once the last presses have settled.
        const int changes = keyboard.changes;
        typing.press('a', 2);
        EXPECT_EQ(keyboard.changes - changes, c.split ? 2 : 1) << c.name;
        EXPECT_TRUE(keyboard.keymap_as_at_start()) << c.name;
    }
}

TEST(SpareKeyTyping, AnIntervalSeparatesEveryKeystroke) {
    common::FakeClock clock;
    RecordingKeyboard keyboard(clock, layout(5));
    SpareKeyTyping typing(keyboard, clock, empty_nothing);
    typing.write({'a', rare(0), 'b'}, 0.5);
    EXPECT_EQ(keyboard.typed, (std::vector<Keysym>{'a', rare(0), 'b'}));
    EXPECT_EQ(clock.sleeps, (std::vector<double>{kSettle, 0.5, 0.5, 0.5}));
}

TEST(SpareKeyTyping, KeysPressedTogetherMustAllFitOnTheSpareKeys) {
    common::FakeClock clock;
    RecordingKeyboard keyboard(clock, layout(2));
    SpareKeyTyping typing(keyboard, clock, empty_nothing);
    typing.press_together({'a', rare(0), rare(1)});
    EXPECT_EQ(keyboard.typed, (std::vector<Keysym>{'a', rare(0), rare(1)}));
    try {
        typing.press_together({rare(0), rare(1), rare(2)});
        FAIL() << "three characters on two spare keys";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No free key to type this character with");
    }
    common::FakeClock other_clock;
    RecordingKeyboard full(other_clock, layout(0));
    SpareKeyTyping no_spare(full, other_clock, empty_nothing);
    EXPECT_THROW(no_spare.write({'a', rare(0)}, 0), std::runtime_error);
}

}  // namespace
}  // namespace vantu::desktop