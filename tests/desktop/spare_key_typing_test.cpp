// The spare-key typing against a keyboard that records when each binding and
// each press reached it, on a clock that only moves when slept on.
#include "desktop/spare_key_typing.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "desktop/spare_key_record.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::desktop {
namespace {

constexpr Keysym kShift = 0xffe1;
constexpr double kSettle = 0.2;
constexpr double kGap = SpareKeyTyping::kSparePressGapSeconds;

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
                if (on_bind) on_bind(code, syms[i]);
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
            press_times.push_back(clock_.monotonic());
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
    Keysym level0(int code) const { return map_.syms[slot(code)]; }

    std::vector<Keysym> typed;
    std::vector<double> press_times;  // of the characters' keys, not Shift
    int changes = 0;
    // Called as each key's binding reaches the server, before the key changes.
    std::function<void(int code, Keysym sym)> on_bind;

private:
    size_t slot(int code) const { return static_cast<size_t>(code - map_.min_code) * 2; }

    common::FakeClock& clock_;
    Keymap map_;
    std::vector<Keysym> original_;
    std::vector<std::function<void()>> queued_;
    std::map<int, double> bound_at_, last_press_;
    bool shift_down_ = false;
};

bool empty_nothing(const std::string&, const std::vector<std::pair<int, Keysym>>&) { return true; }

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
            // first, one for the last presses (besides the gaps between presses).
            const auto settling = std::count_if(clock.sleeps.begin(), clock.sleeps.end(),
                                                [](double sleep) { return sleep > kGap + 1e-9; });
            EXPECT_EQ(settling, 2 * c.batches - 1) << c.name;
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
    ASSERT_EQ(clock.sleeps.size(), 3u);
    EXPECT_EQ(clock.sleeps[0], kSettle);
    EXPECT_NEAR(clock.sleeps[1], 0.5, 1e-9);
    EXPECT_NEAR(clock.sleeps[2], 0.5, 1e-9);
}

// A text that needs a spare key goes out a gap apart, so a client that handles
// each key within the gap never falls behind by more than the settle time; a
// text on the keymap alone changes no key and goes at once.
TEST(SpareKeyTyping, ATextThatNeedsASpareKeyIsPressedAGapApart) {
    struct Case {
        const char* name;
        std::vector<Keysym> text;
        double interval;
        double gap;  // between two presses; 0: all at once
    };
    const std::vector<Case> cases = {
        {"on the keymap", {'a', 'B', 'b', 'A', 'a'}, 0, 0},
        {"on the keymap, an interval", {'a', 'B', 'b'}, 0.005, 0.005},
        {"one spare character", {'a', 'B', rare(0), 'b', 'a'}, 0, kGap},
        {"spare characters over three batches", distinct_rare(13), 0, kGap},
        {"mixed", mixed(), 0, kGap},
        {"a shorter interval is raised", {'a', rare(0), 'b'}, 0.005, kGap},
        {"a longer interval stands", {'a', rare(0), 'b'}, 0.05, 0.05},
    };
    for (const Case& c : cases) {
        common::FakeClock clock;
        RecordingKeyboard keyboard(clock, layout(5));
        SpareKeyTyping typing(keyboard, clock, empty_nothing);
        typing.write(c.text, c.interval);
        EXPECT_EQ(keyboard.typed, c.text) << c.name;
        ASSERT_EQ(keyboard.press_times.size(), c.text.size()) << c.name;
        for (size_t i = 1; i < keyboard.press_times.size(); ++i) {
            const double gap = keyboard.press_times[i] - keyboard.press_times[i - 1];
            if (c.gap == 0) {
                EXPECT_EQ(gap, 0) << c.name << ", press " << i;
            } else {
                EXPECT_GE(gap, c.gap - 1e-9) << c.name << ", press " << i;
            }
        }
        if (c.gap == 0) {
            EXPECT_TRUE(clock.sleeps.empty()) << c.name;
        }
    }
}

TEST(SpareKeyTyping, RepeatedPressesOfASpareKeyAreAGapApart) {
    common::FakeClock clock;
    RecordingKeyboard keyboard(clock, layout(5));
    SpareKeyTyping typing(keyboard, clock, empty_nothing);
    typing.press(rare(0), 4);
    EXPECT_EQ(keyboard.typed, std::vector<Keysym>(4, rare(0)));
    for (size_t i = 1; i < keyboard.press_times.size(); ++i)
        EXPECT_GE(keyboard.press_times[i] - keyboard.press_times[i - 1], kGap - 1e-9);
    // On the keymap: at once, after the settling of the spare key's last press.
    typing.press('a', 3);
    ASSERT_EQ(keyboard.press_times.size(), 7u);
    EXPECT_EQ(keyboard.press_times[4], keyboard.press_times[6]);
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

// ---- the record of the spare keys ----

constexpr const char* kDisplay = ":7";

std::string this_host() {
    char name[256] = {0};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The keys our entries in the record list: code -> keysyms.
std::map<int, std::vector<Keysym>> recorded_keys() {
    std::map<int, std::vector<Keysym>> keys;
    const std::optional<std::string> text = common::read_file(spare_key_record_path(kDisplay), common::kStoreFileBytes);
    if (!text) return keys;
    const Json record = common::parse_json(*text);
    for (const Json& writer : record["writers"])
        if (writer["pid"] == ::getpid())
            for (const Json& key : writer["keys"])
                keys[key["code"].get<int>()] = key["keysyms"].get<std::vector<Keysym>>();
    return keys;
}

// Every key is listed before the server gets its binding; a key being rebound
// keeps its old character listed until the next change; when the keys are
// emptied the record goes.
TEST(SpareKeyTyping, EveryKeyIsRecordedBeforeItIsBoundAndTheRecordGoesWithTheKeys) {
    fakes::TempHome home;
    common::FakeClock clock;
    RecordingKeyboard keyboard(clock, layout(5));
    SpareKeyTyping typing(keyboard, clock, empty_nothing);
    typing.forget(kDisplay);
    int checked = 0, rebound = 0;
    keyboard.on_bind = [&](int code, Keysym sym) {
        if (sym == kNoKeysym) return;  // emptied: the record goes once the keymap is as it was
        const std::map<int, std::vector<Keysym>> keys = recorded_keys();
        const auto key = keys.find(code);
        ASSERT_NE(key, keys.end()) << "key " << code;
        EXPECT_NE(std::find(key->second.begin(), key->second.end(), sym), key->second.end()) << "key " << code;
        const Keysym before = keyboard.level0(code);
        if (before != kNoKeysym) {
            ++rebound;
            EXPECT_NE(std::find(key->second.begin(), key->second.end(), before), key->second.end()) << "key " << code;
        }
        ++checked;
    };
    typing.write(distinct_rare(13), 0);
    EXPECT_EQ(checked, 13);
    EXPECT_EQ(rebound, 8);
    const std::map<int, std::vector<Keysym>> keys = recorded_keys();
    EXPECT_EQ(keys.size(), 5u);
    for (const auto& [code, syms] : keys)
        EXPECT_NE(std::find(syms.begin(), syms.end(), keyboard.level0(code)), syms.end()) << "key " << code;
    EXPECT_EQ(std::filesystem::status(spare_key_record_path(kDisplay)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    typing.press('a', 1);
    EXPECT_TRUE(keyboard.keymap_as_at_start());
    EXPECT_FALSE(std::filesystem::exists(spare_key_record_path(kDisplay)));
}

// A pid no process has now.
int ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A process that died while it typed left keys 11 and 12 bound. Key 11 still
// holds its character and is emptied, so the typing has one spare key more;
// key 12 was given another since and stays; and the 'a' and Return keys, which
// a damaged record names, keep their characters.
TEST(SpareKeyTyping, KeysADeadProcessLeftBoundAreEmptiedWhileTheyHoldWhatItBound) {
    fakes::TempHome home;
    common::FakeClock clock;
    // Keys 8 'a', 9 'b', 10 Shift, 11 and 12 bound by the dead process, 13 Return, 14 to 16 empty.
    constexpr Keysym kReturn = 0xff0d;
    RecordingKeyboard keyboard(
        clock, {{'a', 'A'}, {'b', 'B'}, {kShift}, {rare(100)}, {rare(101)}, {kReturn, kNoKeysym}, {}, {}, {}});
    const Json keys = Json::array({Json{{"code", 11}, {"keysyms", Json::array({rare(100)})}},
                                   Json{{"code", 12}, {"keysyms", Json::array({rare(102)})}},
                                   Json{{"code", 8}, {"keysyms", Json::array({'a'})}},
                                   Json{{"code", 13}, {"keysyms", Json::array({kReturn})}}});
    const Json writer = {
        {"host", this_host()}, {"pid", ended_pid()}, {"start_ticks", 1}, {"typist", 1}, {"keys", keys}};
    const Json record = {{"writers", Json::array({writer})}};
    common::write_file_atomic(spare_key_record_path(kDisplay), common::dumps_file(record), 0600);
    SpareKeyTyping typing(keyboard, clock, empty_nothing);
    typing.forget(kDisplay);
    typing.write(distinct_rare(4), 0);
    EXPECT_EQ(keyboard.typed, distinct_rare(4));
    // Four spare keys at once: one batch, one wait.
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), kSettle), 1);
    EXPECT_EQ(keyboard.level0(12), rare(101));
    EXPECT_EQ(keyboard.level0(8), static_cast<Keysym>('a'));
    EXPECT_EQ(keyboard.level0(13), kReturn);
    typing.release();
    EXPECT_EQ(keyboard.level0(11), kNoKeysym);
    EXPECT_FALSE(std::filesystem::exists(spare_key_record_path(kDisplay)));
}

}  // namespace
}  // namespace vantu::desktop
