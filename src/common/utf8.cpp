#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <utf8proc.h>

namespace vantu::common {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;
    std::size_t length;  // bytes consumed
    bool valid;
};

bool in_range(unsigned char byte, unsigned lo, unsigned hi) { return byte >= lo && byte <= hi; }

// One code point at `pos`. An invalid sequence yields U+FFFD for its longest
// valid-looking prefix (the "maximal subpart"), the way decoders replace errors.
Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t needed = 0;
    unsigned second_lo = 0x80, second_hi = 0xBF;
    char32_t cp = 0;
    if (in_range(b0, 0xC2, 0xDF)) {
        needed = 1;
        cp = b0 & 0x1F;
    } else if (in_range(b0, 0xE0, 0xEF)) {
        needed = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) second_lo = 0xA0;
        if (b0 == 0xED) second_hi = 0x9F;  // no surrogates
    } else if (in_range(b0, 0xF0, 0xF4)) {
        needed = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) second_lo = 0x90;
        if (b0 == 0xF4) second_hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }

    std::size_t i = 1;
    for (; i <= needed; ++i) {
        if (pos + i >= s.size()) return {kReplacement, i, false};
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const bool ok = i == 1 ? in_range(b, second_lo, second_hi) : in_range(b, 0x80, 0xBF);
        if (!ok) return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, needed + 1, true};
}

template <typename Fn>
void for_each_cp(std::string_view s, Fn&& fn) {
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode_at(s, pos);
        fn(d.cp, pos, d.length);
        pos += d.length;
    }
}

// Eight bytes at `pos` that are all ASCII: each of them is a code point of its
// own, whatever surrounds it, since no sequence ever takes an ASCII byte in.
bool ascii_word_at(std::string_view s, std::size_t pos) {
    if (pos + 8 > s.size()) return false;
    std::uint64_t word;
    std::memcpy(&word, s.data() + pos, 8);
    return (word & 0x8080808080808080ULL) == 0;
}

// The byte offset `count` code points after `pos` (the end when the text has fewer).
std::size_t advance_cps(std::string_view s, std::size_t pos, std::size_t count) {
    while (count > 0 && pos < s.size()) {
        if (count >= 8 && ascii_word_at(s, pos)) {
            pos += 8;
            count -= 8;
            continue;
        }
        pos += decode_at(s, pos).length;
        --count;
    }
    return pos;
}

bool is_line_break(char32_t cp) {
    switch (cp) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

struct SpecialUpper {
    char32_t cp;
    char32_t seq[3];
};

// Upper-case mappings that give more than one character (SpecialCasing.txt,
// unconditional entries); every other character maps one to one.
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, {0x0053, 0x0053}},         {0x0149, {0x02BC, 0x004E}},         {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},         {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},         {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},         {0x1F81, {0x1F09, 0x0399}},         {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},         {0x1F84, {0x1F0C, 0x0399}},         {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},         {0x1F87, {0x1F0F, 0x0399}},         {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},         {0x1F8A, {0x1F0A, 0x0399}},         {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},         {0x1F8D, {0x1F0D, 0x0399}},         {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},         {0x1F90, {0x1F28, 0x0399}},         {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},         {0x1F93, {0x1F2B, 0x0399}},         {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},         {0x1F96, {0x1F2E, 0x0399}},         {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},         {0x1F99, {0x1F29, 0x0399}},         {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},         {0x1F9C, {0x1F2C, 0x0399}},         {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},         {0x1F9F, {0x1F2F, 0x0399}},         {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},         {0x1FA2, {0x1F6A, 0x0399}},         {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},         {0x1FA5, {0x1F6D, 0x0399}},         {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},         {0x1FA8, {0x1F68, 0x0399}},         {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},         {0x1FAB, {0x1F6B, 0x0399}},         {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},         {0x1FAE, {0x1F6E, 0x0399}},         {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},         {0x1FB3, {0x0391, 0x0399}},         {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},         {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},         {0x1FC3, {0x0397, 0x0399}},         {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},         {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},         {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},         {0x1FF3, {0x03A9, 0x0399}},         {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},         {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},         {0xFB01, {0x0046, 0x0049}},         {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},         {0xFB13, {0x0544, 0x0546}},         {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},         {0xFB16, {0x054E, 0x0546}},         {0xFB17, {0x0544, 0x053D}},
};

void append_upper(std::string& out, char32_t cp) {
    const auto* it = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), cp,
                                      [](const SpecialUpper& e, char32_t c) { return e.cp < c; });
    if (it != std::end(kSpecialUpper) && it->cp == cp) {
        for (char32_t c : it->seq) {
            if (c != 0) append_utf8(out, c);
        }
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

bool is_cased(char32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
           utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        case 0x27:
        case 0x2E:
        case 0x3A:
        case 0xB7:
        case 0x387:
        case 0x5F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
            return true;
        default:
            break;
    }
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME || category == UTF8PROC_CATEGORY_CF ||
           category == UTF8PROC_CATEGORY_LM || category == UTF8PROC_CATEGORY_SK;
}

// A capital sigma at the end of a word lower-cases to the final form.
bool is_final_sigma(const std::u32string& text, std::size_t index) {
    std::size_t j = index;
    bool cased_before = false;
    while (j > 0) {
        --j;
        if (is_case_ignorable(text[j])) continue;
        cased_before = is_cased(text[j]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = index + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k])) continue;
        return !is_cased(text[k]);
    }
    return true;
}

std::size_t skip_escape_sequence(std::string_view s, std::size_t pos) {
    // `pos` is at ESC. CSI: ESC [ params final; OSC/DCS/...: up to BEL or ESC \.
    std::size_t i = pos + 1;
    if (i >= s.size()) return i;
    const char kind = s[i];
    if (kind == '[') {
        ++i;
        while (i < s.size() && !in_range(static_cast<unsigned char>(s[i]), 0x40, 0x7E)) ++i;
        return std::min(i + 1, s.size());
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        ++i;
        while (i < s.size()) {
            if (s[i] == '\a') return i + 1;
            if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
            ++i;
        }
        return i;
    }
    // Intermediate bytes, then one final byte (e.g. ESC ( B, ESC 7).
    while (i < s.size() && in_range(static_cast<unsigned char>(s[i]), 0x20, 0x2F)) ++i;
    return std::min(i + 1, s.size());
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for_each_cp(utf8, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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
            if (c == 0x0D && (i + 1 >= size || s[i + 1] != '\n')) scan.plain_breaks = false;
            if (c >= 0x1C && c <= 0x1E) scan.plain_breaks = false, scan.record_separators = true;
            ++i;
            continue;
        }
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
        const Decoded d = decode_at(utf8, pos);
        if (d.valid) {
            out.push_back(d.cp);
            pos += d.length;
        } else {
            out.push_back(0xDC00 + static_cast<unsigned char>(utf8[pos]));
            ++pos;
        }
    }
    return out;
}

std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.length));
        else append_utf8(out, kReplacement);
        pos += d.length;
    }
    return out;
}

Utf8Step utf8_step(std::string_view utf8, std::size_t pos) {
    const Decoded d = decode_at(utf8, pos);
    return {d.cp, d.length, d.valid};
}

std::size_t cp_length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) {
        if (ascii_word_at(utf8, pos)) {
            pos += 8;
            count += 7;
            continue;
        }
        pos += decode_at(utf8, pos).length;
    }
    return count;
}

std::string_view cp_slice_view(std::string_view utf8, long long start, long long end) {
    // Only an index counted from the end needs the length, and then one pass finds it.
    long long length = std::numeric_limits<long long>::max();
    if (start < 0 || end < 0) length = static_cast<long long>(cp_length(utf8));
    auto clamp = [length](long long index) {
        if (index < 0) index += length;
        return std::clamp(index, 0LL, length);
    };
    start = clamp(start);
    end = clamp(end);
    if (start >= end) return {};
    const std::size_t first = advance_cps(utf8, 0, static_cast<std::size_t>(start));
    const std::size_t last = advance_cps(utf8, first, static_cast<std::size_t>(end - start));
    return utf8.substr(first, last - first);
}

std::string cp_slice(std::string_view utf8, long long start, long long end) {
    return std::string(cp_slice_view(utf8, start, end));
}

std::string cp_prefix(std::string_view utf8, std::size_t count) {
    return std::string(utf8.substr(0, advance_cps(utf8, 0, count)));
}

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
        if (c == 0xC2 && i + 1 < size && s[i + 1] == 0x85) return {i, 2};
        if (c == 0xE2 && i + 2 < size && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return {i, 3};
        ++i;
    }
    return {};
}

bool is_unicode_space(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp >= 0x1C && cp <= 0x20) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

bool is_printable(char32_t cp) {
    if (cp < 0x7F) return cp >= 0x20;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        default:
            return true;
    }
}

namespace {

// The end of the last code point in [begin, end) that is not to be stripped;
// `begin` when there is none. `begin` must start a code point. Walks back from
// the end: an ASCII byte is a code point of its own, and a run of other bytes
// after one (or after `begin`) starts a code point, so each such run is decoded
// forward exactly as a walk from the start would decode it.
template <typename Pred>
std::size_t kept_end(std::string_view text, std::size_t begin, Pred&& strip_it) {
    std::size_t end = text.size();
    while (end > begin) {
        const auto last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!strip_it(static_cast<char32_t>(last))) return end;
            --end;
            continue;
        }
        std::size_t run = end - 1;
        while (run > begin && static_cast<unsigned char>(text[run - 1]) >= 0x80) --run;
        std::size_t kept = run;
        for (std::size_t pos = run; pos < end;) {
            const Decoded d = decode_at(text, pos);
            pos += d.length;
            if (!strip_it(d.cp)) kept = pos;
        }
        if (kept > run) return kept;
        end = run;
    }
    return begin;
}

template <typename Pred>
std::string_view strip_where(std::string_view text, bool left, bool right, Pred&& strip_it) {
    std::size_t first = 0;
    if (left) {
        while (first < text.size()) {
            const Decoded d = decode_at(text, first);
            if (!strip_it(d.cp)) break;
            first += d.length;
        }
    }
    const std::size_t last = right ? kept_end(text, first, strip_it) : text.size();
    return text.substr(first, last - first);
}

}  // namespace

std::string_view strip_view(std::string_view text) { return strip_where(text, true, true, is_unicode_space); }
std::string strip(std::string_view text) { return std::string(strip_view(text)); }
std::string lstrip(std::string_view text) { return std::string(strip_where(text, true, false, is_unicode_space)); }
std::string rstrip(std::string_view text) { return std::string(strip_where(text, false, true, is_unicode_space)); }

std::string strip_chars(std::string_view text, std::string_view chars) {
    const std::u32string set = to_u32(chars);
    return std::string(
        strip_where(text, true, true, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; }));
}

std::vector<std::string> split_lines_lf(std::string_view text) { return split(text, "\n"); }

std::vector<std::string_view> split_lines_all_views(std::string_view text, bool keep_ends) {
    std::vector<std::string_view> lines;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII other than the seven break characters is by far the common case.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80 && !((byte >= 0x0a && byte <= 0x0d) || (byte >= 0x1c && byte <= 0x1e))) {
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (!is_line_break(d.cp)) {
            pos += d.length;
            continue;
        }
        std::size_t break_end = pos + d.length;
        if (d.cp == '\r' && break_end < text.size() && text[break_end] == '\n') ++break_end;
        lines.emplace_back(text.substr(line_start, (keep_ends ? break_end : pos) - line_start));
        line_start = pos = break_end;
    }
    if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
    return lines;
}

std::vector<std::string> split_lines_all(std::string_view text, bool keep_ends) {
    const std::vector<std::string_view> views = split_lines_all_views(text, keep_ends);
    return {views.begin(), views.end()};
}

std::string to_lower(std::string_view text) {
    const std::u32string cps = to_u32(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == 0x130) {  // İ keeps its dot as a combining mark
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {
            append_utf8(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_cp(text, [&](char32_t cp, std::size_t, std::size_t) { append_upper(out, cp); });
    return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    if (needle.empty()) return cp_length(text) + 1;
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // The empty text occurs before every code point and at the end.
        for_each_cp(text, [&](char32_t, std::size_t pos, std::size_t length) {
            out += to;
            out += text.substr(pos, length);
        });
        out += to;
        return out;
    }
    std::size_t start = 0;
    for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
        out += text.substr(start, pos - start);
        out += to;
        start = pos + from.size();
    }
    out += text.substr(start);
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    if (separator.empty()) throw std::invalid_argument("empty separator");
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t pos = text.find(separator); pos != std::string_view::npos; pos = text.find(separator, start)) {
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

int cp_width(char32_t cp) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)); }

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (text[pos] == '\x1b') {
            pos = skip_escape_sequence(text, pos);
        } else {
            out += text[pos++];
        }
    }
    return out;
}

namespace {

// A character as terminal_safe reads it: an invalid sequence is passed on byte by
// byte, so a lone byte 0x80-0x9F still counts as the C1 control an 8-bit
// terminal reads.
Decoded decode_shown(std::string_view text, std::size_t pos) {
    const Decoded d = decode_at(text, pos);
    if (d.valid) return d;
    return {static_cast<unsigned char>(text[pos]), 1, false};
}

bool is_c0_or_del(char32_t cp) { return (cp < 0x20 && cp != U'\n' && cp != U'\t') || cp == 0x7f; }
bool is_c1(char32_t cp) { return cp >= 0x80 && cp < 0xa0; }

}  // namespace

int shown_width(char32_t cp) {
    if (is_c0_or_del(cp)) return 2;
    if (is_c1(cp)) return 3;
    if (cp == U'\n' || cp == U'\t') return 0;
    return std::max(0, cp_width(cp));
}

ShownChar shown_char_at(std::string_view text, std::size_t pos) {
    const Decoded d = decode_shown(text, pos);
    if (!d.valid && !is_c1(d.cp)) return {1, 1};
    return {d.length, shown_width(d.cp)};
}

std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const ShownChar shown = shown_char_at(utf8, pos);
        width += static_cast<std::size_t>(shown.width);
        pos += shown.length;
    }
    return width;
}

namespace {

enum class Breaks { Kept, Blanked, Marked };

std::string terminal_safe_text(std::string_view text, Breaks breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_shown(text, pos);
        const std::size_t length = d.length;
        const char32_t cp = d.cp;
        const bool line_break = cp == U'\n' || cp == 0x2028 || cp == 0x2029;
        if (breaks == Breaks::Marked && line_break) {
            out += "\u21b5";
        } else if (breaks != Breaks::Kept && (line_break || cp == U'\t')) {
            out += ' ';
        } else if (is_c0_or_del(cp)) {
            out += '^';
            out += static_cast<char>(cp == 0x7f ? '?' : cp + 0x40);
        } else if (is_c1(cp)) {
            out += "^[";
            out += static_cast<char>(cp - 0x40);
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return terminal_safe_text(text, Breaks::Kept); }

std::string terminal_safe_line(std::string_view text) { return terminal_safe_text(text, Breaks::Blanked); }

std::string terminal_safe_marked(std::string_view text) { return terminal_safe_text(text, Breaks::Marked); }

}  // namespace vantu::common
