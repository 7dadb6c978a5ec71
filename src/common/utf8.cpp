/*
 * Converts between UTF-8 and code points, checks validity, and measures and cuts text by code
 * point. The functions that accept malformed input mostly step through it with utf8_step, while
 * scan_utf8 and incomplete_utf8_tail carry their own table of lead bytes. The long loops test
 * eight bytes at a time and fall back to single steps where a word holds something of interest.
 * Some functions, such as cp_suffix and cp_count_valid, look only for continuation bytes and so
 * count correctly only on valid text.
 */
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vantu::common {

namespace {

// Eight bytes at `pos` that are all ASCII: each of them is a code point of its
// own, whatever surrounds it, since no sequence ever takes an ASCII byte in.
bool ascii_word_at(std::string_view s, std::size_t pos) {
    // Near the end of the text fewer than eight bytes remain, and the callers go on with single
    // steps.
    if (pos + 8 > s.size()) return false;
    std::uint64_t word;
    // Copied with memcpy because `pos` need not be aligned for a 64-bit read.
    std::memcpy(&word, s.data() + pos, 8);
    // The mask picks the top bit of each byte, which is clear only in ASCII. The order of the
    // bytes in the word does not matter.
    return (word & 0x8080808080808080ULL) == 0;
}

// The byte offset `count` code points after `pos` (the end when the text has fewer).
std::size_t advance_cps(std::string_view s, std::size_t pos, std::size_t count) {
    while (count > 0 && pos < s.size()) {
        // The jump is taken only while at least eight code points are still wanted; otherwise it
        // would overshoot and `count`, being unsigned, would wrap.
        if (count >= 8 && ascii_word_at(s, pos)) {
            pos += 8;
            count -= 8;
            continue;
        }
        pos += utf8_step(s, pos).length;
        --count;
    }
    return pos;
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper limit for the length.
    out.reserve(utf8.size());
    for_each_cp(utf8, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so the replacement character is
    // written in their place.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kUtf8Replacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // The top four bits go into the lead byte and two groups of six follow: U+20AC gives E2 82
        // AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return scan_utf8(bytes).valid; }

namespace {

// Bytes m < b < n within an ASCII word (bit-twiddling "hasbetween").
inline std::uint64_t has_between(std::uint64_t x, std::uint64_t m, std::uint64_t n) {
    // `ones` has the value 1 in each byte, so a product with it repeats a small number across the
    // word. The top bit of a result byte is set where m < b < n: 0x0A and 0x0E mark 0x0B, 0x0C and
    // 0x0D. The ~x term drops bytes that are not ASCII.
    constexpr std::uint64_t ones = ~0ULL / 255;
    return ((ones * (127 + n) - (x & ones * 127)) & ~x & ((x & ones * 127) + ones * (127 - m))) & (ones * 128);
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
    constexpr Utf8Scan kInvalid{false, false, false};
    Utf8Scan scan;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // Plain ASCII without a line-break character other than LF.
            if ((word & 0x8080808080808080ULL) == 0 && !has_between(word, 0x0A, 0x0E) &&
                !has_between(word, 0x1B, 0x1F)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            if (c == 0x0B || c == 0x0C) scan.plain_breaks = false;
            // CR LF leaves `plain_breaks` alone; a CR without an LF clears it, and so does a CR as
            // the last byte.
            if (c == 0x0D && (i + 1 >= size || s[i + 1] != '\n')) scan.plain_breaks = false;
            if (c >= 0x1C && c <= 0x1E) scan.plain_breaks = false, scan.record_separators = true;
            ++i;
            continue;
        }
        // `need` is the number of continuation bytes, and `lo` to `hi` the range allowed for the
        // first of them. The narrowed ranges reject overlong forms after E0 and F0, surrogates
        // after ED, and values above U+10FFFF after F4. Other bytes that cannot lead, such as 0xC0
        // or a stray continuation byte, end the scan as invalid.
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        else return kInvalid;
        // The last byte of the sequence is at i + need and must lie inside the text, so a sequence
        // cut off at the end is invalid.
        if (i + need >= size) return kInvalid;
        if (s[i + 1] < lo || s[i + 1] > hi) return kInvalid;
        for (std::size_t k = 2; k <= need; ++k) {
            if (!is_continuation(s[i + k])) return kInvalid;
        }
        if (c == 0xC2 && s[i + 1] == 0x85) scan.plain_breaks = false;  // NEL
        if (c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))
            scan.plain_breaks = false;  // LS, PS
        i += need + 1;
    }
    return scan;
}

std::u32string to_u32_keeping_bytes(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step d = utf8_step(utf8, pos);
        if (d.valid) {
            out.push_back(d.cp);
            pos += d.length;
        } else {
            // An invalid byte becomes a code point from U+DC80 to U+DCFF, so 0xFF gives U+DCFF and
            // its value can be read back. append_utf8 treats these as surrogates, so to_utf8 does
            // not restore the byte. Only one byte is consumed, whatever length utf8_step reports.
            out.push_back(0xDC00 + static_cast<unsigned char>(utf8[pos]));
            ++pos;
        }
    }
    return out;
}

std::string decode_lossy(std::string_view bytes) {
    // Valid text is copied whole, without the walk below.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step d = utf8_step(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.length));
        else append_utf8(out, kUtf8Replacement);
        // The walk moves on by the length utf8_step reports, so one replacement character stands
        // for that whole invalid step.
        pos += d.length;
    }
    return out;
}

std::size_t cp_length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) {
        if (ascii_word_at(utf8, pos)) {
            pos += 8;
            // The loop header adds one more on `continue`, which makes eight in all.
            count += 7;
            continue;
        }
        pos += utf8_step(utf8, pos).length;
    }
    return count;
}

std::string_view cp_slice_view(std::string_view utf8, long long start, long long end) {
    // Only an index counted from the end needs the length, and then one pass finds it.
    long long length = std::numeric_limits<long long>::max();
    if (start < 0 || end < 0) length = static_cast<long long>(cp_length(utf8));
    auto clamp = [length](long long index) {
        // -1 means the last code point, as in "hello" with start -3 and end 5: start becomes 2 and
        // the slice is "llo". An index that is still negative after this is clamped to 0.
        if (index < 0) index += length;
        return std::clamp(index, 0LL, length);
    };
    start = clamp(start);
    end = clamp(end);
    if (start >= end) return {};
    const std::size_t first = advance_cps(utf8, 0, static_cast<std::size_t>(start));
    // Counts on from `first`, so the bytes before the slice are walked only once. An end beyond
    // the text stops at its last byte.
    const std::size_t last = advance_cps(utf8, first, static_cast<std::size_t>(end - start));
    return utf8.substr(first, last - first);
}

std::string cp_slice(std::string_view utf8, long long start, long long end) {
    return std::string(cp_slice_view(utf8, start, end));
}

std::string cp_prefix(std::string_view utf8, std::size_t count) {
    return std::string(utf8.substr(0, advance_cps(utf8, 0, count)));
}

// Walks back from the end, so only the suffix is read: each round passes the continuation bytes
// and stops at the byte that leads them. A count larger than the text gives all of it.
std::string cp_suffix(std::string_view utf8, std::size_t count) {
    std::size_t pos = utf8.size();
    for (std::size_t n = 0; n < count && pos > 0; ++n) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(utf8[pos]) & 0xC0) == 0x80) --pos;
    }
    return std::string(utf8.substr(pos));
}

std::size_t cp_count_valid(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Returns how many bytes at the end are the start of a sequence that later bytes could complete,
// or 0. "a" followed by E2 82 gives 2: the lead byte E2 is found at k = 2 and needs two more
// bytes, but has one. At most three bytes are looked at, since an unfinished sequence is no longer
// than that.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t k = 1; k <= 3 && k <= size; ++k) {
        const auto c = static_cast<unsigned char>(bytes[size - k]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        // `k` counts the lead byte as well, so a complete sequence has k equal to need + 1. `need`
        // stays 0 for ASCII and for bytes that cannot lead.
        if (need < k) return 0;  // complete, ASCII or invalid: nothing to wait for
        // Only a prefix that could still become valid is held back.
        if (k >= 2) {
            const auto second = static_cast<unsigned char>(bytes[size - k + 1]);
            if (second < lo || second > hi) return 0;
        }
        return k;
    }
    return 0;
}

// Finds the first break at or after `from` and returns its position and its length in bytes:
// "a\r\nb" from 0 gives position 1 and length 2. A caller continues at their sum, as count_lines
// does.
LineBreak next_line_break(std::string_view text, std::size_t from) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = from;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // Eight ASCII bytes none of which is a break character.
            if ((word & 0x8080808080808080ULL) == 0 && !has_between(word, 0x09, 0x0E) &&
                !has_between(word, 0x1B, 0x1F)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c == '\r') return {i, (i + 1 < size && s[i + 1] == '\n') ? 2u : 1u};
        if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return {i, 1};
        // NEL is C2 85, and LS and PS are E2 80 A8 and E2 80 A9. Moving one byte at a time cannot
        // match inside another character of valid text, because C2 and E2 occur only as lead
        // bytes.
        if (c == 0xC2 && i + 1 < size && s[i + 1] == 0x85) return {i, 2};
        if (c == 0xE2 && i + 2 < size && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return {i, 3};
        ++i;
    }
    return {};
}

}  // namespace vantu::common
