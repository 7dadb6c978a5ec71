#pragma once
// Turns the bytes a terminal in raw mode sends into keys: UTF-8 characters,
// control keys, cursor and editing sequences, and bracketed pastes.
#include <string>
#include <string_view>
#include <vector>

namespace vantu::ui {

enum class KeyKind {
    Character,  // `text` holds one code point
    Paste,      // `text` holds the whole bracketed paste, line breaks as "\n"
    Enter,
    Tab,
    BackTab,
    Backspace,
    DeleteForward,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    KillToEnd,     // Ctrl+K
    KillToStart,   // Ctrl+U
    KillWord,      // Ctrl+W
    Interrupt,     // Ctrl+C
    EndOfInput,    // Ctrl+D
    Escape,        // a lone ESC
    ShowThinking,  // Ctrl+O
    Ignored,       // any other control key or sequence, and terminal answers
};

struct Key {
    KeyKind kind;
    std::string text;
    bool operator==(const Key&) const = default;
};

// What a terminal sends back on its own, unasked by the user: OSC strings
// ("ESC ] ... BEL" or "ESC ] ... ESC \\"), DCS strings ("ESC P ... ESC \\"),
// cursor-position reports ("ESC [ n ; m R") and device attributes ("ESC [ ? ... c").
enum class AnswerScan {
    NotAnswer,  // the bytes at the front are no terminal answer
    Partial,    // they may become one when more bytes arrive
    Complete,   // `length` bytes at the front are one answer
};
struct TerminalAnswer {
    AnswerScan scan;
    std::size_t length = 0;
};
// Looks at `bytes`, which begin with ESC.
TerminalAnswer scan_terminal_answer(std::string_view bytes);
// A line read in the terminal's line mode without the terminal answers in it
// (a late answer lands in whatever reads next).
std::string without_terminal_answers(std::string_view line);

class KeyDecoder {
public:
    // Adds bytes and returns every key they complete; an incomplete escape
    // sequence, UTF-8 character or paste stays pending.
    std::vector<Key> feed(std::string_view bytes);
    // True while bytes wait for the rest of a sequence (not of a paste).
    bool pending() const;
    bool in_paste() const { return in_paste_; }
    // Gives up waiting: a pending ESC becomes `escape`, a cut character U+FFFD.
    // Terminal answers (OSC and DCS strings, cursor-position and device-attribute
    // reports) arriving late are dropped whole as `ignored`, never read as typing.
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
