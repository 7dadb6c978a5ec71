#pragma once
// Turns the bytes a terminal in raw mode sends into keys: UTF-8 characters,
// control keys, cursor and editing sequences, and bracketed pastes.
#include <string>
#include <string_view>
#include <vector>

namespace vantu::ui {

enum class KeyKind {
    character,   // `text` holds one code point
    paste,       // `text` holds the whole bracketed paste, line breaks as "\n"
    enter, tab, back_tab, backspace, delete_forward,
    left, right, up, down, home, end,
    kill_to_end,     // Ctrl+K
    kill_to_start,   // Ctrl+U
    kill_word,       // Ctrl+W
    interrupt,       // Ctrl+C
    end_of_input,    // Ctrl+D
    escape,          // a lone ESC
    ignored,         // any other control key or sequence
};

struct Key {
    KeyKind kind;
    std::string text;
    bool operator==(const Key&) const = default;
};

class KeyDecoder {
public:
    // Adds bytes and returns every key they complete; an incomplete escape
    // sequence, UTF-8 character or paste stays pending.
    std::vector<Key> feed(std::string_view bytes);
    // True while bytes wait for the rest of a sequence (not of a paste).
    bool pending() const;
    bool in_paste() const { return in_paste_; }
    // Gives up waiting: a pending ESC becomes `escape`, a cut character U+FFFD.
    std::vector<Key> flush();

private:
    // Length of the complete key at the front of pending_, 0 when more bytes are needed.
    std::size_t decode_front(Key& key) const;
    std::size_t decode_escape(Key& key) const;
    void take_paste(std::vector<Key>& keys);

    std::string pending_;
    bool in_paste_ = false;
    std::string paste_;
};

}  // namespace vantu::ui
