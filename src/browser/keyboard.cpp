/*
 * Turns key names and single characters into lists of key event parameters, in the order they must
 * be sent. key_press_events splits a combination, looks up each part through key_named and wraps
 * the main key in presses and releases of its modifiers. typing_events handles one typed character
 * and goes straight to character_key. Both build their events with key_event, from definitions
 * held in one constant table or worked out from the character. Nothing is sent here.
 */
#include "browser/keyboard.hpp"

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace vantu::browser {

namespace {

// One key as the protocol describes it. The aggregate initialisers in named_keys and character_key
// rely on this field order.
struct KeyDefinition {
    std::string key;
    std::string code;
    int key_code = 0;
    // What pressing the key types. Empty means the key types nothing, and both event builders then
    // send rawKeyDown instead of keyDown.
    std::string text;
    int modifier_bit = 0;  // set for the modifier keys themselves
};

// The table is built on the first call and is constant afterwards, so the returned reference stays
// valid and can be shared between threads.
const std::map<std::string, KeyDefinition>& named_keys() {
    static const std::map<std::string, KeyDefinition> keys = [] {
        std::map<std::string, KeyDefinition> k = {
            {"Enter", {"Enter", "Enter", 13, "\r"}},
            {"Tab", {"Tab", "Tab", 9, ""}},
            {"Backspace", {"Backspace", "Backspace", 8, ""}},
            {"Delete", {"Delete", "Delete", 46, ""}},
            {"Escape", {"Escape", "Escape", 27, ""}},
            {"Insert", {"Insert", "Insert", 45, ""}},
            {"Space", {" ", "Space", 32, " "}},
            {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37, ""}},
            {"ArrowUp", {"ArrowUp", "ArrowUp", 38, ""}},
            {"ArrowRight", {"ArrowRight", "ArrowRight", 39, ""}},
            {"ArrowDown", {"ArrowDown", "ArrowDown", 40, ""}},
            {"Home", {"Home", "Home", 36, ""}},
            {"End", {"End", "End", 35, ""}},
            {"PageUp", {"PageUp", "PageUp", 33, ""}},
            {"PageDown", {"PageDown", "PageDown", 34, ""}},
            {"Alt", {"Alt", "AltLeft", 18, "", 1}},
            {"Control", {"Control", "ControlLeft", 17, "", 2}},
            {"Meta", {"Meta", "MetaLeft", 91, "", 4}},
            {"Shift", {"Shift", "ShiftLeft", 16, "", 8}},
        };
        // F1 gets 111 + 1 = 112 and F12 gets 123.
        for (int n = 1; n <= 12; ++n) {
            std::string name(1, 'F');
            name += std::to_string(n);
            k.emplace(name, KeyDefinition{name, name, 111 + n, std::string()});
        }
        // A copy of the Control entry, so "ControlOrMeta+a" gives the same events as "Control+a",
        // with modifier bit 2. It must follow the initialiser that fills in Control.
        k["ControlOrMeta"] = k["Control"];
        return k;
    }();
    return keys;
}

// Key codes ignore letter case: "a" and "A" both give KeyA and 65 but keep their own key and text,
// and "7" gives Digit7 and 55. Punctuation and characters of several bytes keep an empty code and
// key code 0, so their text alone says what is typed.
KeyDefinition character_key(const std::string& character) {
    KeyDefinition d{character, "", 0, character};
    if (character.size() != 1) return d;
    const char c = character[0];
    if (c >= 'a' && c <= 'z') {
        d.code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
        d.key_code = c - 'a' + 'A';
    } else if (c >= 'A' && c <= 'Z') {
        d.code = std::string("Key") + c;
        d.key_code = c;
    } else if (c >= '0' && c <= '9') {
        d.code = std::string("Digit") + c;
        d.key_code = c;
    } else if (c == ' ') {
        d.code = "Space";
        d.key_code = 32;
    } else if (c == '\n' || c == '\r') {
        // The table's entry replaces the one begun above, so a line feed is typed with the text
        // "\r", as the Enter key types it.
        return named_keys().at("Enter");
    } else if (c == '\t') {
        return named_keys().at("Tab");
    }
    return d;
}

// Names are tried before characters and must match in letter case: "Enter" is found, "é" goes to
// character_key, and "enter" throws.
KeyDefinition key_named(const std::string& name) {
    const auto& keys = named_keys();
    if (auto found = keys.find(name); found != keys.end()) return found->second;
    if (common::cp_length(name) == 1) return character_key(name);
    throw std::invalid_argument("Unknown key: \"" + name + "\"");
}

Json key_event(const char* type, const KeyDefinition& d, int modifiers, bool with_text) {
    Json e = {{"type", type},
              {"modifiers", modifiers},
              {"windowsVirtualKeyCode", d.key_code},
              {"nativeVirtualKeyCode", d.key_code},
              {"code", d.code},
              {"key", d.key}};
    if (with_text) {
        e["text"] = d.text;
        e["unmodifiedText"] = d.text;
    }
    return e;
}

// "Control+Shift+a" -> {"Control", "Shift", "a"}; a "+" key stays whole ("Control++").
std::vector<std::string> split_combination(const std::string& combination) {
    std::vector<std::string> parts;
    std::string current;
    for (std::size_t i = 0; i < combination.size(); ++i) {
        const char c = combination[i];
        // A plus separates only when something stands before it. In "Control++" the first one
        // closes "Control"; the second meets an empty current and becomes the key itself.
        if (c == '+' && !current.empty()) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Pushed even when empty, so the result has at least one part and parts.back() is valid.
    // "Control+" therefore ends in an empty name, which key_named rejects.
    parts.push_back(current);
    return parts;
}

}  // namespace

std::vector<Json> key_press_events(const std::string& combination) {
    const std::vector<std::string> parts = split_combination(combination);
    std::vector<KeyDefinition> modifiers;
    // All names are resolved before the first event is built, so a bad name throws without leaving
    // a half-made list. Each part but the last must be a modifier: "a+b" fails at "a".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const KeyDefinition d = key_named(parts[i]);
        if (d.modifier_bit == 0) throw std::invalid_argument("Unknown modifier: \"" + parts[i] + "\"");
        modifiers.push_back(d);
    }
    const KeyDefinition key = key_named(parts.back());

    std::vector<Json> events;
    int mask = 0;
    for (const auto& m : modifiers) {
        // A modifier's own press already carries its bit, and its release no longer does. For
        // "Control+Shift+a" the masks run 2, 10, then 10 and 10 for the key, then 2 after Shift
        // and 0 after Control.
        mask |= m.modifier_bit;
        events.push_back(key_event("rawKeyDown", m, mask, false));
    }
    // With Control, Alt or Meta held the key is a command, not text.
    const bool types_text = !key.text.empty() && (mask & (1 | 2 | 4)) == 0;
    events.push_back(key_event(types_text ? "keyDown" : "rawKeyDown", key, mask, types_text));
    events.push_back(key_event("keyUp", key, mask, false));
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
        mask &= ~m->modifier_bit;
        events.push_back(key_event("keyUp", *m, mask, false));
    }
    return events;
}

// The size counts bytes, so a character outside ASCII returns empty here, as do control characters
// other than line feed, carriage return and tab.
std::vector<Json> typing_events(const std::string& character) {
    if (character.size() != 1) return {};
    const char c = character[0];
    const bool printable = c >= 0x20 && c < 0x7f;
    if (!printable && c != '\n' && c != '\r' && c != '\t') return {};
    const KeyDefinition d = character_key(character);
    // Of the characters let through above, only a tab has a definition without text.
    if (d.text.empty()) return {key_event("rawKeyDown", d, 0, false), key_event("keyUp", d, 0, false)};
    return {key_event("keyDown", d, 0, true), key_event("keyUp", d, 0, false)};
}

}  // namespace vantu::browser
