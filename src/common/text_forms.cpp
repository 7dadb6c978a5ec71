/*
 * Works on UTF-8 text by code point: classifies characters, strips ends, splits lines, maps case,
 * and counts, replaces, splits and joins pieces. The strip functions share strip_where, which
 * walks forward from the left and uses kept_end to walk back from the right. Case mapping takes
 * single characters from utf8proc and adds what a one-to-one mapping cannot express: a table of
 * longer upper-case forms and a rule for the final sigma. Searches compare bytes. No state is kept
 * between calls, but the functions that return views need the caller's text to stay alive.
 */
#include "common/text_forms.hpp"

#include <algorithm>
#include <stdexcept>

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace vantu::common {

namespace {

// The break characters that split_lines_all_views looks for. They are all white space to
// is_unicode_space too, so a strip also removes line breaks; U+001F is white space but no break.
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

// One character and its upper-case sequence. Sequences shorter than three are filled with zeros by
// the initialiser, and append_upper skips those zeros.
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
    // The binary search needs kSpecialUpper to stay sorted by `cp`; an entry put in the wrong
    // place may not be found, or may hide others.
    const auto* it = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), cp,
                                      [](const SpecialUpper& e, char32_t c) { return e.cp < c; });
    // lower_bound gives the first entry not below `cp`, which may be a different character, so
    // equality is checked too. U+FB03 is found and appends F, F, I; U+0061 lands on the entry for
    // U+00DF and falls through to the simple mapping.
    if (it != std::end(kSpecialUpper) && it->cp == cp) {
        for (char32_t c : it->seq) {
            if (c != 0) append_utf8(out, c);
        }
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

// The category alone is not enough: some characters that are not letters still have case mappings,
// such as the circled letter U+24B6, so a character that changes under either mapping counts as
// cased.
bool is_cased(char32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
           utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

// Characters that is_final_sigma looks through when it searches for a neighbouring letter: the
// punctuation listed here, such as the apostrophe, and marks, format characters, modifier letters
// and modifier symbols by category.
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
    // The nearest character before the sigma that is not case-ignorable decides whether a word
    // leads up to it. When there is none, `cased_before` stays false and the sigma is not final,
    // so a sigma standing alone takes the ordinary form.
    std::size_t j = index;
    bool cased_before = false;
    while (j > 0) {
        --j;
        if (is_case_ignorable(text[j])) continue;
        cased_before = is_cased(text[j]);
        break;
    }
    if (!cased_before) return false;
    // The same search forwards: a cased letter after the sigma means the word goes on. In "ΑΣ'Α"
    // the apostrophe is skipped, the second alpha is found, and the sigma is not final.
    for (std::size_t k = index + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k])) continue;
        return !is_cased(text[k]);
    }
    // Nothing but ignorable characters follows, so the word ends with the text.
    return true;
}

}  // namespace

// The ranges cover tab to CR, U+001C to the ASCII space, and the spaces U+2000 to U+200A. The
// zero-width space U+200B is outside them and is therefore not stripped.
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
    // Settles ASCII without a category lookup. U+007F is left out of this shortcut on purpose: its
    // category is a control, so the switch below rejects it.
    if (cp < 0x7F) return cp >= 0x20;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        // The ASCII space has returned already, so this case rejects the other space separators,
        // such as the no-break space U+00A0.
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
    // Between rounds, `end` is either the end of the text or the start of something already found
    // strippable. The byte at `end` is never a non-ASCII byte that continues a run still to be
    // examined.
    std::size_t end = text.size();
    while (end > begin) {
        const auto last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!strip_it(static_cast<char32_t>(last))) return end;
            --end;
            continue;
        }
        // A sequence cannot be decoded from its last byte, so the walk goes back to the start of
        // the run of non-ASCII bytes, but not past `begin`.
        std::size_t run = end - 1;
        while (run > begin && static_cast<unsigned char>(text[run - 1]) >= 0x80) --run;
        // `kept` moves to the end of each code point that must stay, so after the loop it marks
        // the last of them. For "é" followed by U+3000 the run is 5 bytes long and `kept` ends at
        // run + 2.
        std::size_t kept = run;
        for (std::size_t pos = run; pos < end;) {
            const Utf8Step d = utf8_step(text, pos);
            pos += d.length;
            if (!strip_it(d.cp)) kept = pos;
        }
        // When `kept` has not moved, the whole run is strippable and the walk goes on with the
        // ASCII byte before it.
        if (kept > run) return kept;
        end = run;
    }
    return begin;
}

// The left side is settled first because its result is the lower limit for the walk from the
// right.
template <typename Pred>
std::string_view strip_where(std::string_view text, bool left, bool right, Pred&& strip_it) {
    std::size_t first = 0;
    if (left) {
        while (first < text.size()) {
            const Utf8Step d = utf8_step(text, first);
            if (!strip_it(d.cp)) break;
            first += d.length;
        }
    }
    // The right walk stops at `first`, so text made up entirely of stripped characters gives an
    // empty view and `last` never falls below `first`.
    const std::size_t last = right ? kept_end(text, first, strip_it) : text.size();
    return text.substr(first, last - first);
}

}  // namespace

// The result points into the caller's text, so it must not outlive it. The three functions below
// return copies and have no such limit.
std::string_view strip_view(std::string_view text) { return strip_where(text, true, true, is_unicode_space); }
std::string strip(std::string_view text) { return std::string(strip_view(text)); }
std::string lstrip(std::string_view text) { return std::string(strip_where(text, true, false, is_unicode_space)); }
std::string rstrip(std::string_view text) { return std::string(strip_where(text, false, true, is_unicode_space)); }

std::string strip_chars(std::string_view text, std::string_view chars) {
    // Decoded once into code points, so that a character of several bytes is compared as a whole
    // and not byte by byte. With empty `chars` nothing matches and the text comes back unchanged.
    const std::u32string set = to_u32(chars);
    return std::string(
        strip_where(text, true, true, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; }));
}

// Empty text gives one empty piece here, as split does, while split_lines_all gives no pieces for
// it.
std::vector<std::string> split_lines_lf(std::string_view text) { return split(text, "\n"); }

std::vector<std::string_view> split_lines_all_views(std::string_view text, bool keep_ends) {
    std::vector<std::string_view> lines;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII other than the seven break characters is by far the common case.
        const auto byte = static_cast<unsigned char>(text[pos]);
        // Bytes of 0x80 and above must go on to utf8_step, since NEL, U+2028 and U+2029 are
        // encoded with them.
        if (byte < 0x80 && !((byte >= 0x0a && byte <= 0x0d) || (byte >= 0x1c && byte <= 0x1e))) {
            ++pos;
            continue;
        }
        const Utf8Step d = utf8_step(text, pos);
        if (!is_line_break(d.cp)) {
            pos += d.length;
            continue;
        }
        std::size_t break_end = pos + d.length;
        // CR LF is one break. Without this step the LF would end a second, empty line.
        if (d.cp == '\r' && break_end < text.size() && text[break_end] == '\n') ++break_end;
        // `pos` is where the break starts and `break_end` is the byte after it, so `keep_ends`
        // only chooses where the piece stops. "a\r\nb" gives "a" or "a\r\n" first, and then "b"
        // either way.
        lines.emplace_back(text.substr(line_start, (keep_ends ? break_end : pos) - line_start));
        line_start = pos = break_end;
    }
    // Only a last line without a break is left over here. After a final break `line_start` equals
    // the size and no empty piece is added.
    if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
    return lines;
}

std::vector<std::string> split_lines_all(std::string_view text, bool keep_ends) {
    // The views are copied into strings before returning, so the result does not depend on the
    // lifetime of `text`.
    const std::vector<std::string_view> views = split_lines_all_views(text, keep_ends);
    return {views.begin(), views.end()};
}

std::string to_lower(std::string_view text) {
    // Decoded as a whole first, because is_final_sigma needs to look at the characters on both
    // sides of a position.
    const std::u32string cps = to_u32(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == 0x130) {  // İ keeps its dot as a combining mark
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {
            // U+03C2 is the final form and U+03C3 the ordinary one: "ΟΣ" gives "ος", while "ΣΟ"
            // gives "σο".
            append_utf8(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return out;
}

// No upper-case mapping here depends on the neighbours, so the text is decoded step by step
// without a code point copy. The result may be longer than the reserved size, in which case the
// string grows.
std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        append_upper(out, step.cp);
        pos += step.length;
    }
    return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    // Returned early also because the loop below would never move forward with an empty needle.
    if (needle.empty()) return cp_length(text) + 1;
    std::size_t count = 0;
    // The search resumes after the whole match, so matches do not overlap: "aa" occurs twice in
    // "aaaa", at 0 and 2.
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// An empty `from` puts `to` around each code point: "ab" with "-" gives "-a-b-". Otherwise the
// matches are replaced from left to right, and inserted text is not searched again, so `to` may
// contain `from`.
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
    // `start` is the first byte not yet copied. Replacing "aa" by "b" in "aaa" matches at 0, moves
    // `start` to 2, finds nothing more and appends the remaining "a".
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
    // An empty separator matches everywhere without moving `start`, so the loop would not end; the
    // caller gets an exception instead.
    if (separator.empty()) throw std::invalid_argument("empty separator");
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t pos = text.find(separator); pos != std::string_view::npos; pos = text.find(separator, start)) {
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
    // The rest is added even when it is empty, so the result has one piece more than there are
    // separators: "a,,b" gives "a", "" and "b", and "" gives one empty piece.
    parts.emplace_back(text.substr(start));
    return parts;
}

// Undoes split: joining its pieces with the same separator gives the original text. No parts give
// an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace vantu::common
