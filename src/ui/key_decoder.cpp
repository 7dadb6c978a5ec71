/*
 * Splits a raw byte stream into keys by looking at the front of one buffer, pending_, and cutting
 * off what it recognised. feed() appends bytes and loops: inside a paste they move to paste_,
 * otherwise decode_front() reports a key and its length, or 0 to wait for more. flush() serves a
 * caller that has waited long enough: it forces the front out and hands the rest back to feed().
 * Two free functions apply the same control-string rule to text that did not pass through the
 * decoder.
 */
#include "ui/key_decoder.hpp"

#include "common/utf8.hpp"

namespace vantu::ui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Ctrl with a letter sends the letter's code with its upper bits cleared: Ctrl+A is 0x41 & 0x1f =
// 0x01, read here as Home. ESC does not get here, since decode_front() passes 0x1b to
// decode_escape() first.
KeyKind control_key(unsigned char byte) {
    switch (byte) {
        case 0x0d:
        case 0x0a:
            return KeyKind::Enter;
        case 0x09:
            return KeyKind::Tab;
        case 0x7f:
        case 0x08:
            return KeyKind::Backspace;
        case 0x01:
            return KeyKind::Home;
        case 0x05:
            return KeyKind::End;
        case 0x02:
            return KeyKind::Left;
        case 0x06:
            return KeyKind::Right;
        case 0x10:
            return KeyKind::Up;
        case 0x0e:
            return KeyKind::Down;
        case 0x0b:
            return KeyKind::KillToEnd;
        case 0x15:
            return KeyKind::KillToStart;
        case 0x17:
            return KeyKind::KillWord;
        case 0x03:
            return KeyKind::Interrupt;
        case 0x04:
            return KeyKind::EndOfInput;
        case 0x0f:
            return KeyKind::ShowThinking;
        default:
            return KeyKind::Ignored;
    }
}

// Letter finals ignore the parameters, so "ESC [ 1;5C", Right with a modifier, is the same plain
// Right as "ESC [ C".
KeyKind csi_key(std::string_view params, char final_byte) {
    switch (final_byte) {
        case 'A':
            return KeyKind::Up;
        case 'B':
            return KeyKind::Down;
        case 'C':
            return KeyKind::Right;
        case 'D':
            return KeyKind::Left;
        case 'H':
            return KeyKind::Home;
        case 'F':
            return KeyKind::End;
        case 'Z':
            return KeyKind::BackTab;
        case '~': {
            // Without a ';' find() gives npos and the whole of params is kept; "3;5" is cut to
            // "3", so a modifier does not hide the key.
            std::string_view first = params.substr(0, params.find(';'));
            if (first == "1" || first == "7") return KeyKind::Home;
            if (first == "4" || first == "8") return KeyKind::End;
            if (first == "3") return KeyKind::DeleteForward;
            return KeyKind::Ignored;
        }
        default:
            return KeyKind::Ignored;
    }
}

// The length the lead byte promises: 0xe2 & 0xf0 is 0xe0, so three bytes. 0 marks a byte that
// cannot start a character, such as a continuation byte 0x80 to 0xbf.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 0;
}

std::string normalise_paste(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            text += raw[i];
            continue;
        }
        // Terminals send the line breaks of a paste as carriage returns.
        text += '\n';
        // Takes CR LF as one break: "a\r\nb\rc" becomes "a\nb\nc".
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    // Decoding waits until the paste is complete, so a character split between two reads is whole
    // again by now.
    return common::decode_lossy(text);
}

const std::string kReplacement = "\xef\xbf\xbd";

// Length of a control string (OSC "ESC ]" or DCS "ESC P") up to and with its
// terminator: BEL (OSC only) or ST ("ESC \\"); 0 while it is incomplete. Any
// other ESC cancels the string, as terminals do, and starts the next key.
std::size_t control_string_length(std::string_view bytes, bool bel_ends) {
    for (std::size_t i = 2; i < bytes.size(); ++i) {
        if (bel_ends && bytes[i] == '\x07') return i + 1;
        if (bytes[i] == '\x1b') {
            if (i + 1 >= bytes.size()) return 0;
            // Returning i leaves the cancelling ESC in place: in "ESC ] x ESC [ A" the string is 3
            // bytes long and the rest still decodes as Up.
            return bytes[i + 1] == '\\' ? i + 2 : i;
        }
    }
    return 0;
}

// Two bytes are not enough: "ESC ]" alone may be Alt with that key, so flush() lets it fall apart
// into Escape and a character.
bool starts_control_string(std::string_view bytes) {
    return bytes.size() > 2 && bytes[0] == '\x1b' && (bytes[1] == ']' || bytes[1] == 'P');
}

}  // namespace

TerminalAnswer scan_terminal_answer(std::string_view bytes) {
    if (bytes.size() < 2) return {AnswerScan::Partial};
    if (bytes[1] == ']' || bytes[1] == 'P') {
        const std::size_t length = control_string_length(bytes, bytes[1] == ']');
        return length == 0 ? TerminalAnswer{AnswerScan::Partial} : TerminalAnswer{AnswerScan::Complete, length};
    }
    if (bytes[1] != '[') return {AnswerScan::NotAnswer};
    // "ESC [ ? digits;... c" or "ESC [ digits ; digits R".
    const bool attributes = bytes.size() > 2 && bytes[2] == '?';
    std::size_t i = attributes ? 3 : 2;
    while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
    if (i >= bytes.size()) return {AnswerScan::Partial};
    const bool has_digits = i > (attributes ? 3u : 2u);
    if (attributes && bytes[i] == 'c') return {AnswerScan::Complete, i + 1};
    // "ESC [ 12;40R" stops at i = 7 and is 8 bytes long; a bare "ESC [ R" has no parameters and is
    // no answer.
    if (!attributes && has_digits && bytes[i] == 'R') return {AnswerScan::Complete, i + 1};
    return {AnswerScan::NotAnswer};
}

std::string without_terminal_answers(std::string_view line) {
    std::string kept;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == '\x1b') {
            const TerminalAnswer answer = scan_terminal_answer(line.substr(at));
            if (answer.scan == AnswerScan::Complete) {
                at += answer.length;
                continue;
            }
        }
        kept.push_back(line[at++]);
    }
    return kept;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<Key> keys;
    while (!pending_.empty()) {
        if (in_paste_) {
            take_paste(keys);
            if (in_paste_) break;
            continue;
        }
        // Must come before decode_front(), which would return the marker as an Ignored sequence
        // and let the paste be read as typing. A marker cut short, such as "ESC [ 20", fails here
        // but makes decode_front() return 0, so it waits.
        if (pending_.starts_with(kPasteStart)) {
            pending_.erase(0, kPasteStart.size());
            in_paste_ = true;
            paste_.clear();
            continue;
        }
        Key key{KeyKind::Ignored, ""};
        std::size_t used = decode_front(key);
        if (used == 0) break;
        pending_.erase(0, used);
        keys.push_back(std::move(key));
    }
    return keys;
}

// False during a paste even when pending_ holds a piece of the end marker, so a timeout does not
// break up a paste that arrives slowly.
bool KeyDecoder::pending() const { return !in_paste_ && !pending_.empty(); }

std::vector<Key> KeyDecoder::flush() {
    std::vector<Key> keys;
    while (pending()) {
        Key key{KeyKind::Ignored, ""};
        std::size_t used = decode_front(key);
        if (used == 0 && starts_control_string(pending_)) {
            // A terminal answer cut short: what came of it is dropped, not typed.
            key = {KeyKind::Ignored, ""};
            used = pending_.size();
        } else if (used == 0) {
            // Gives up one byte only. A cut "e2 82" yields U+FFFD twice: here for e2, then from
            // feed() for the stray 82.
            key = pending_.front() == '\x1b' ? Key{KeyKind::Escape, ""} : Key{KeyKind::Character, kReplacement};
            used = 1;
        }
        pending_.erase(0, used);
        keys.push_back(std::move(key));
        for (Key& more : feed("")) keys.push_back(std::move(more));
    }
    return keys;
}

void KeyDecoder::take_paste(std::vector<Key>& keys) {
    std::size_t end = pending_.find(kPasteEnd);
    if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
        while (keep > 0 && !kPasteEnd.starts_with(std::string_view(pending_).substr(pending_.size() - keep))) --keep;
        paste_.append(pending_, 0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        return;
    }
    paste_.append(pending_, 0, end);
    pending_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    keys.push_back({KeyKind::Paste, normalise_paste(paste_)});
    paste_.clear();
}

std::size_t KeyDecoder::decode_front(Key& key) const {
    const auto lead = static_cast<unsigned char>(pending_.front());
    if (lead == 0x1b) return decode_escape(key);
    if (lead < 0x20 || lead == 0x7f) {
        key = {control_key(lead), ""};
        return 1;
    }
    std::size_t length = utf8_length(lead);
    if (length == 0) {
        key = {KeyKind::Character, kReplacement};
        return 1;
    }
    if (pending_.size() < length) return 0;
    std::string_view bytes = std::string_view(pending_).substr(0, length);
    // Only the lead byte is used up, so "c3 28" gives U+FFFD and then a proper "(".
    if (!common::is_valid_utf8(bytes)) {
        key = {KeyKind::Character, kReplacement};
        return 1;
    }
    key = {KeyKind::Character, std::string(bytes)};
    return length;
}

std::size_t KeyDecoder::decode_escape(Key& key) const {
    if (pending_.size() < 2) return 0;
    const char second = pending_[1];
    if (second == ']' || second == 'P') {
        key = {KeyKind::Ignored, ""};
        return control_string_length(pending_, second == ']');
    }
    if (second == '[') {
        std::size_t i = 2;
        while (i < pending_.size() && pending_[i] >= 0x30 && pending_[i] <= 0x3f) ++i;
        const std::size_t params_end = i;
        while (i < pending_.size() && pending_[i] >= 0x20 && pending_[i] <= 0x2f) ++i;
        if (i >= pending_.size()) return 0;
        const char final_byte = pending_[i];
        if (final_byte < 0x40 || final_byte > 0x7e) {
            key = {KeyKind::Ignored, ""};
            return i + 1;
        }
        // For "ESC [ 3;5~" params_end is 5, the parameters are "3;5" and 6 bytes are used.
        key = {csi_key(std::string_view(pending_).substr(2, params_end - 2), final_byte), ""};
        return i + 1;
    }
    if (second == 'O') {
        if (pending_.size() < 3) return 0;
        key = {csi_key("", pending_[2]), ""};
        if (pending_[2] == 'Z') key.kind = KeyKind::Ignored;
        return 3;
    }
    if (second > 0x20 && second < 0x7f) {  // Alt with a printable key: no binding
        key = {KeyKind::Ignored, ""};
        return 2;
    }
    // ESC before another ESC, a control byte, a space or a non-ASCII byte stands alone; the next
    // byte is decoded by itself.
    key = {KeyKind::Escape, ""};
    return 1;
}

}  // namespace vantu::ui
