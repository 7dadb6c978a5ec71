#include "desktop/spare_key_typing.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/program_end.hpp"
#include "desktop/spare_key_record.hpp"

namespace vantu::desktop {

// The keys a desktop bound to characters the keymap lacks. They live apart
// from the desktop, under a lock of their own, so the program's end work can
// empty them from another thread however the program ends.
struct SpareKeys {
    struct Key {
        int code = 0;
        Keysym sym = kNoKeysym;
        std::optional<double> pressed_at;  // the clock's monotonic seconds of the last press
    };
    std::mutex mutex;
    std::string display_name;     // the server the keys are bound on
    std::vector<Key> bound;       // the one typed longest ago first
    bool program_ending = false;  // no key is bound any more
    EmptyKeysOnServer empty_on_server = nullptr;
    int typist = 0;  // names its entry in the record of the display
};

namespace {

// A client looks a key's character up when it handles an event, which may be
// well after the server sent it, and takes in a new binding only when it gets
// round to the keymap's change notice. So a key is pressed only this long after
// its binding was made, and is neither rebound nor emptied until its last press
// is this old. X gives no way to know that a client has caught up.
constexpr double kSpareKeySettleSeconds = 0.2;

constexpr Keysym kShiftKeysym = 0xffe1;  // Shift_L

struct SpareKeysRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<SpareKeys>> all;
    int typists = 0;
};

// Never destroyed: the exit-signal thread may read it while main returns.
SpareKeysRegistry& spare_keys_registry() {
    static auto* registry = new SpareKeysRegistry();
    return *registry;
}

std::vector<std::pair<int, Keysym>> bindings_of(const std::vector<SpareKeys::Key>& keys) {
    std::vector<std::pair<int, Keysym>> bindings;
    for (const SpareKeys::Key& key : keys) bindings.emplace_back(key.code, key.sym);
    return bindings;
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
        std::string emptied_on;
        {
            std::lock_guard lock(keys->mutex);
            keys->program_ending = true;
            if (keys->bound.empty()) continue;
            if (keys->empty_on_server(keys->display_name, bindings_of(keys->bound))) emptied_on = keys->display_name;
            keys->bound.clear();
        }
        // Not under the keys' lock: the typing may hold the record's lock and want the keys'.
        if (!emptied_on.empty()) {
            try {
                record_spare_keys(emptied_on, keys->typist, {});
            } catch (const std::exception&) {
                // The record outlives us: the next typing finds these keys empty and drops it.
            }
        }
    }
}

std::shared_ptr<SpareKeys> new_spare_keys(EmptyKeysOnServer empty_on_server) {
    static std::once_flag once;
    std::call_once(once, [] { common::at_program_end(empty_every_spare_key); });
    auto keys = std::make_shared<SpareKeys>();
    keys->empty_on_server = empty_on_server;
    SpareKeysRegistry& registry = spare_keys_registry();
    std::lock_guard lock(registry.mutex);
    keys->typist = ++registry.typists;
    std::erase_if(registry.all, [](const std::weak_ptr<SpareKeys>& entry) { return entry.expired(); });
    registry.all.push_back(keys);
    return keys;
}

// One keymap change per run of neighbouring keys, so a client refreshes its
// keymap once for the run rather than once per key.
void queue_bindings(KeyboardServer& server, std::vector<std::pair<int, Keysym>> bindings) {
    std::sort(bindings.begin(), bindings.end());
    for (size_t start = 0; start < bindings.size();) {
        std::vector<Keysym> run = {bindings[start].second};
        size_t end = start + 1;
        while (end < bindings.size() && bindings[end].first == bindings[end - 1].first + 1)
            run.push_back(bindings[end++].second);
        server.bind_keys(bindings[start].first, run);
        start = end;
    }
}

// Records `bound` before the server gets it: each key with its new keysym and,
// while the change is on its way, the one it held for us before (`held`).
void record_before_binding(const SpareKeys& keys, const std::vector<SpareKeys::Key>& bound,
                           const std::map<int, Keysym>& held) {
    if (keys.display_name.empty()) return;
    std::vector<RecordedKey> recorded;
    for (const SpareKeys::Key& key : bound) {
        RecordedKey entry{key.code, {key.sym}};
        if (const auto before = held.find(key.code); before != held.end() && before->second != key.sym)
            entry.syms.push_back(before->second);
        recorded.push_back(std::move(entry));
    }
    record_spare_keys(keys.display_name, keys.typist, recorded);
}

// Whether key `code` holds one of `syms` on both Shift levels and nothing else:
// as a binding of ours leaves it, and no key of an ordinary keymap.
bool holds_only_one_of(const KeyboardServer::Keymap& map, int code, const std::vector<Keysym>& syms) {
    const int key_count = map.per_code > 0 ? static_cast<int>(map.syms.size()) / map.per_code : 0;
    if (map.per_code < 2 || code < map.min_code || code >= map.min_code + key_count) return false;
    const Keysym* row = map.syms.data() + static_cast<size_t>(code - map.min_code) * map.per_code;
    const Keysym held = row[0];
    if (held == kNoKeysym || row[1] != held || std::find(syms.begin(), syms.end(), held) == syms.end()) return false;
    return std::all_of(row, row + map.per_code, [&](Keysym sym) { return sym == kNoKeysym || sym == held; });
}

}  // namespace

SpareKeyTyping::SpareKeyTyping(KeyboardServer& server, common::Clock& clock, EmptyKeysOnServer empty_on_server)
    : server_(server), clock_(clock), spare_(new_spare_keys(empty_on_server)) {}

SpareKeyTyping::~SpareKeyTyping() = default;

void SpareKeyTyping::write(const std::vector<Keysym>& text, double interval) {
    start_action();
    double gap = interval;
    std::optional<double> last_sent;
    for (size_t from = 0; from < text.size();) {
        const Batch batch = bind_batch(text, from);
        // Only the first batch can be without spare keys, and then it is the whole text.
        if (batch.binds) gap = std::max(interval, kSparePressGapSeconds);
        for (const Place& place : batch.places) {
            if (gap > 0) space_from(last_sent, gap);
            tap(place);
            if (gap > 0) sync();
        }
        sync();
        from += batch.places.size();
    }
}

void SpareKeyTyping::press(Keysym key, int presses) {
    start_action();
    const Batch batch = bind_batch({key}, 0);
    std::optional<double> last_sent;
    for (int i = 0; i < presses; ++i) {
        if (batch.binds) space_from(last_sent, kSparePressGapSeconds);
        tap(batch.places.front());
        if (batch.binds) sync();
    }
    sync();
}

// Waits until `gap` seconds have passed since the last press went out, if one
// did, and takes now as the time the next one goes out.
void SpareKeyTyping::space_from(std::optional<double>& last_sent, double gap) {
    if (last_sent) {
        const double left = *last_sent + gap - clock_.monotonic();
        if (left > 0) clock_.sleep(left);
    }
    last_sent = clock_.monotonic();
}

void SpareKeyTyping::press_together(const std::vector<Keysym>& keys) {
    start_action();
    std::vector<Place> places;
    if (!keys.empty()) places = bind_batch(keys, 0).places;
    if (places.size() < keys.size()) throw std::runtime_error("No free key to type this character with");
    for (const Place& place : places) server_.fake_key(place.code, true);
    for (auto it = places.rbegin(); it != places.rend(); ++it) server_.fake_key(it->code, false);
    for (const Place& place : places) pressed_.push_back(place.code);
    sync();
}

void SpareKeyTyping::start_action() {
    empty_abandoned_keys();
    release();
}

// The keys a process that no longer runs left bound on this display, as long as
// they hold what it bound (a key bound anew since is someone else's).
void SpareKeyTyping::empty_abandoned_keys() {
    std::string display_name;
    std::set<int> ours;
    {
        std::lock_guard lock(spare_->mutex);
        display_name = spare_->display_name;
        for (const SpareKeys::Key& key : spare_->bound) ours.insert(key.code);
    }
    if (display_name.empty()) return;
    reclaim_abandoned_keys(display_name, [&](const std::vector<RecordedKey>& keys) {
        const KeyboardServer::Keymap map = server_.keymap();
        std::vector<std::pair<int, Keysym>> empty;
        for (const RecordedKey& key : keys)
            if (!ours.count(key.code) && holds_only_one_of(map, key.code, key.syms))
                empty.emplace_back(key.code, kNoKeysym);
        if (empty.empty()) return;
        queue_bindings(server_, empty);
        server_.send();
        server_.raise_reported_errors();
    });
}

// Where the characters of `text` from `from` on are typed, as many as the spare
// keys can carry at once; those the keymap lacks are bound to spare keys in one
// go, which the presses then wait for.
SpareKeyTyping::Batch SpareKeyTyping::bind_batch(const std::vector<Keysym>& text, size_t from) {
    const KeyboardServer::Keymap map = server_.keymap();
    const int key_count = map.per_code > 0 ? static_cast<int>(map.syms.size()) / map.per_code : 0;
    auto row = [&](int code) { return map.syms.data() + static_cast<size_t>(code - map.min_code) * map.per_code; };

    // Keys with nothing on them first, then ours, the one typed longest ago first.
    std::vector<int> spare;
    for (int code = map.min_code + key_count - 1; code >= map.min_code; --code)
        if (std::all_of(row(code), row(code) + map.per_code, [](Keysym sym) { return sym == kNoKeysym; }))
            spare.push_back(code);
    {
        std::lock_guard lock(spare_->mutex);
        for (const SpareKeys::Key& key : spare_->bound) spare.push_back(key.code);
    }

    std::map<Keysym, int> to_bind;  // keysym -> the key that will carry it
    std::set<int> rebound, used;
    auto find_on_keymap = [&](Keysym sym) -> std::optional<Place> {
        for (int code = map.min_code; code < map.min_code + key_count; ++code) {
            if (rebound.count(code)) continue;
            for (int column = 0; column < std::min(2, map.per_code); ++column)
                if (row(code)[column] == sym) return Place{code, column == 1};
        }
        return std::nullopt;
    };

    std::vector<Place> places;
    size_t next_spare = 0;
    for (size_t i = from; i < text.size(); ++i) {
        if (auto planned = to_bind.find(text[i]); planned != to_bind.end()) {
            places.push_back({planned->second, false});
            continue;
        }
        if (std::optional<Place> place = find_on_keymap(text[i])) {
            used.insert(place->code);
            places.push_back(*place);
            continue;
        }
        while (next_spare < spare.size() && used.count(spare[next_spare])) ++next_spare;
        if (next_spare == spare.size()) break;  // the rest waits for the next batch
        const int code = spare[next_spare++];
        to_bind[text[i]] = code;
        rebound.insert(code);
        used.insert(code);
        places.push_back({code, false});
    }
    if (places.empty()) throw std::runtime_error("No free key to type this character with");
    shift_code_ = 0;
    if (std::any_of(places.begin(), places.end(), [](const Place& place) { return place.shift; }))
        if (std::optional<Place> shift = find_on_keymap(kShiftKeysym)) shift_code_ = shift->code;

    std::vector<std::pair<int, Keysym>> bindings;
    for (const auto& [sym, code] : to_bind) bindings.emplace_back(code, sym);
    if (!bindings.empty()) {
        std::optional<double> last_press;
        {
            std::lock_guard lock(spare_->mutex);
            for (const SpareKeys::Key& key : spare_->bound)
                if (rebound.count(key.code) && key.pressed_at && (!last_press || *key.pressed_at > *last_press))
                    last_press = key.pressed_at;
        }
        if (last_press) wait_until_settled(*last_press);
        bind(bindings);
        clock_.sleep(kSpareKeySettleSeconds);
    }
    // The keys this batch types with go to the end of the line for reuse.
    std::lock_guard lock(spare_->mutex);
    std::stable_partition(spare_->bound.begin(), spare_->bound.end(),
                          [&](const SpareKeys::Key& key) { return !used.count(key.code); });
    return {places, !bindings.empty()};
}

void SpareKeyTyping::bind(const std::vector<std::pair<int, Keysym>>& bindings) {
    {
        std::lock_guard lock(spare_->mutex);
        if (spare_->program_ending) throw std::runtime_error("The program is ending");
        std::map<int, Keysym> held;
        std::vector<SpareKeys::Key> bound = spare_->bound;
        for (const SpareKeys::Key& key : bound) held[key.code] = key.sym;
        for (const auto& [code, sym] : bindings) {
            std::erase_if(bound, [&](const SpareKeys::Key& key) { return key.code == code; });
            bound.push_back({code, sym, std::nullopt});
        }
        // Before the server has it: killed from here on, we leave the keys listed.
        record_before_binding(*spare_, bound, held);
        spare_->bound = std::move(bound);
        queue_bindings(server_, bindings);
        // Under the lock: the end work must not empty the keys before the binding is made.
        server_.send();
    }
    server_.raise_reported_errors();
}

void SpareKeyTyping::release() {
    std::string display_name;
    std::optional<double> last_press;
    {
        std::lock_guard lock(spare_->mutex);
        for (const SpareKeys::Key& key : spare_->bound)
            if (key.pressed_at && (!last_press || *key.pressed_at > *last_press)) last_press = key.pressed_at;
    }
    // The last action's final presses may still be on their way to a client.
    if (last_press) wait_until_settled(*last_press);
    {
        std::lock_guard lock(spare_->mutex);
        if (spare_->bound.empty()) return;
        std::vector<std::pair<int, Keysym>> empty;
        for (const SpareKeys::Key& key : spare_->bound) empty.emplace_back(key.code, kNoKeysym);
        queue_bindings(server_, empty);
        // Under the lock: once the keys are off the list, the end work leaves
        // them to us, so the requests must have reached the server.
        server_.send();
        spare_->bound.clear();
        display_name = spare_->display_name;
    }
    server_.raise_reported_errors();
    // The keymap is as it was: nothing is left to record.
    if (!display_name.empty()) record_spare_keys(display_name, spare_->typist, {});
}

void SpareKeyTyping::forget(const std::string& display_name) {
    pressed_.clear();
    std::lock_guard lock(spare_->mutex);
    spare_->bound.clear();
    spare_->display_name = display_name;
}

void SpareKeyTyping::tap(const Place& place) {
    const int shift = place.shift ? shift_code_ : 0;
    if (shift) server_.fake_key(shift, true);
    server_.fake_key(place.code, true);
    server_.fake_key(place.code, false);
    if (shift) server_.fake_key(shift, false);
    pressed_.push_back(place.code);
}

void SpareKeyTyping::sync() {
    server_.send();
    stamp_presses();
    server_.raise_reported_errors();
}

// The presses sent so far have reached the server: their keys' ages count from now.
void SpareKeyTyping::stamp_presses() {
    if (pressed_.empty()) return;
    const double now = clock_.monotonic();
    std::lock_guard lock(spare_->mutex);
    for (SpareKeys::Key& key : spare_->bound)
        if (std::find(pressed_.begin(), pressed_.end(), key.code) != pressed_.end()) key.pressed_at = now;
    pressed_.clear();
}

// Waits until a key last pressed at `pressed_at` may change its binding.
void SpareKeyTyping::wait_until_settled(double pressed_at) {
    const double left = pressed_at + kSpareKeySettleSeconds - clock_.monotonic();
    if (left > 0) clock_.sleep(left);
}

}  // namespace vantu::desktop
