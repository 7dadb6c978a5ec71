#pragma once
// Text by code point: decoding, lengths, cuts and line breaks. The text forms
// (strips, splits, case) are in text_forms.hpp, the shown forms (widths,
// terminal-safe text) in shown_text.hpp.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {

std::u32string to_u32(std::string_view utf8);  // invalid bytes become U+FFFD
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);

// One pass over bytes, eight at a time where they are plain ASCII: whether they
// are valid UTF-8 and which kinds of line break they hold.
struct Utf8Scan {
    bool valid = true;
    bool plain_breaks = true;        // only LF and CR LF end lines (false when invalid)
    bool record_separators = false;  // FS, GS or RS occur
};
Utf8Scan scan_utf8(std::string_view bytes);

// By code point, each byte of an invalid sequence becoming U+DC00 + the byte (as
// file names keep undecodable bytes), so different bytes never decode alike.
std::u32string to_u32_keeping_bytes(std::string_view utf8);
// Invalid sequences replaced by U+FFFD, so the result is always valid UTF-8.
std::string decode_lossy(std::string_view bytes);

// The code point at byte `pos` and the bytes it takes. An invalid sequence is one
// U+FFFD (valid false) for its longest prefix that could have begun a valid one,
// as to_u32 reads it.
struct Utf8Step {
    char32_t cp;
    std::size_t length;
    bool valid;
};

inline constexpr char32_t kUtf8Replacement = 0xFFFD;

inline bool utf8_byte_in(unsigned char byte, unsigned lo, unsigned hi) { return byte >= lo && byte <= hi; }

// One code point at `pos`. An invalid sequence yields U+FFFD for its longest
// valid-looking prefix (the "maximal subpart"), the way decoders replace errors.
inline Utf8Step utf8_step(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t needed = 0;
    unsigned second_lo = 0x80, second_hi = 0xBF;
    char32_t cp = 0;
    if (utf8_byte_in(b0, 0xC2, 0xDF)) {
        needed = 1;
        cp = b0 & 0x1F;
    } else if (utf8_byte_in(b0, 0xE0, 0xEF)) {
        needed = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) second_lo = 0xA0;
        if (b0 == 0xED) second_hi = 0x9F;  // no surrogates
    } else if (utf8_byte_in(b0, 0xF0, 0xF4)) {
        needed = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) second_lo = 0x90;
        if (b0 == 0xF4) second_hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kUtf8Replacement, 1, false};
    }

    std::size_t i = 1;
    for (; i <= needed; ++i) {
        if (pos + i >= s.size()) return {kUtf8Replacement, i, false};
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const bool ok = i == 1 ? utf8_byte_in(b, second_lo, second_hi) : utf8_byte_in(b, 0x80, 0xBF);
        if (!ok) return {kUtf8Replacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, needed + 1, true};
}

std::size_t cp_length(std::string_view utf8);
// Slice by code points; a negative index counts from the end, and indices out of
// range are clamped to the text.
// Bytes of invalid sequences are kept as they are.
std::string cp_slice(std::string_view utf8, long long start, long long end = std::numeric_limits<long long>::max());
// The same piece as a view into `utf8`.
std::string_view cp_slice_view(std::string_view utf8, long long start,
                               long long end = std::numeric_limits<long long>::max());
std::string cp_prefix(std::string_view utf8, std::size_t count);  // first `count` code points
std::string cp_suffix(std::string_view utf8, std::size_t count);  // last `count` code points (valid UTF-8)
// Code points in valid UTF-8, counted by their lead bytes (no decoding).
std::size_t cp_count_valid(std::string_view utf8);
// The length (0 to 3) of a multi-byte sequence cut off at the end of `bytes`:
// what a reader of a stream holds back until the next piece, so a sequence split
// across reads decodes as it would whole.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// A line break found by next_line_break: its byte offset and length.
struct LineBreak {
    std::size_t pos = std::string_view::npos;  // npos: no break
    std::size_t length = 0;
};
// The first break at or after `from` among LF, CR, CR LF, VT, FF, FS, GS, RS, NEL,
// U+2028 and U+2029 in valid UTF-8. A CR that ends `text` has length 1 (a reader
// of a stream holds it back, since an LF may follow).
LineBreak next_line_break(std::string_view text, std::size_t from);

// Calls fn(cp, pos, length) for each code point, decoded as utf8_step decodes it.
template <typename Fn>
void for_each_cp(std::string_view s, Fn&& fn) {
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Step d = utf8_step(s, pos);
        fn(d.cp, pos, d.length);
        pos += d.length;
    }
}

}  // namespace vantu::common
