/*
 * Turns JSON values into text through one set of writers that append to a sink: a real string, a
 * counter of bytes or a comparison with a given text. Building a text takes two passes, the first
 * only counting so that the second fills a string reserved at that size. JsonText drives the same
 * writers piece by piece and places commas with a stack of open containers, so begin and end calls
 * must pair and a key must be followed by its value. Floats go through format_double;
 * round_half_even stands apart and works on decimal digits.
 */
#include "common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace vantu::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a writer would append, counted: a text is then made at its size at once
// rather than doubling its way there (which holds up to three times its size).
struct SizeCount {
    std::size_t size = 0;
    SizeCount& operator+=(char) {
        ++size;
        return *this;
    }
    SizeCount& operator+=(std::string_view text) {
        size += text.size();
        return *this;
    }
    void append(std::size_t count, char) { size += count; }
};

template <typename Out>
void append_u_escape(Out& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Short forms first, then \u00XX for the other control characters.
template <typename Out>
bool append_control_escape(Out& out, char32_t cp) {
    switch (cp) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\b':
            out += "\\b";
            return true;
        case '\f':
            out += "\\f";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            break;
    }
    if (cp < 0x20) {
        append_u_escape(out, cp);
        return true;
    }
    return false;
}

// The length of the run of plain characters at `pos`: printable ASCII that needs no escape.
std::size_t plain_run(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size()) {
        const auto c = static_cast<unsigned char>(text[end]);
        // Bytes from 0x80 up end the run because they belong to multi-byte characters and must be
        // decoded; DEL (0x7F) ends it too, since it is escaped when the output is ASCII.
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++end;
    }
    return end - pos;
}

template <typename Out>
void append_json_string(Out& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    // Walked by code point in place; invalid bytes become U+FFFD, so the output is
    // always valid JSON text.
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t run = plain_run(text, pos); run > 0) {
            out += text.substr(pos, run);
            pos += run;
            continue;
        }
        const Utf8Step step = utf8_step(text, pos);
        const char32_t cp = step.cp;
        pos += step.length;
        if (append_control_escape(out, cp)) continue;
        // Below 0x7F a character was already copied in a plain run or escaped above, so in
        // practice `ensure_ascii` decides here.
        if (cp < 0x7F || (!ensure_ascii && cp >= 0x7F)) {
            if (step.valid) {
                out += text.substr(pos - step.length, step.length);
            } else {
                out += "\xef\xbf\xbd";  // U+FFFD
            }
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

// Recurses once per nesting level. It keeps references to the options and the sink, so both must
// outlive it.
template <typename Out>
class JsonWriter {
public:
    JsonWriter(const JsonTextOptions& options, Out& out) : options_(options), out_(out) {}

    void write(const Json& value, int depth) {
        switch (value.type()) {
            case Json::value_t::null:
                out_ += "null";
                break;
            case Json::value_t::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                out_ += std::to_string(value.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(value.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                out_ += format_double(value.get<double>());
                break;
            case Json::value_t::string:
                append_json_string(out_, value.get_ref<const std::string&>(), options_.ensure_ascii);
                break;
            case Json::value_t::array:
                write_array(value, depth);
                break;
            case Json::value_t::object:
                write_object(value, depth);
                break;
            case Json::value_t::binary:
            case Json::value_t::discarded:
                throw std::invalid_argument("value is not JSON serializable");
        }
    }

private:
    const JsonTextOptions& options_;
    Out& out_;

    void separator(int depth, bool first) {
        if (!first) out_ += options_.indent < 0 ? ", " : ",";
        if (options_.indent >= 0) newline(depth);
    }
    void newline(int depth) {
        out_ += '\n';
        // Indent 2 at depth 3 appends 6 spaces. Callers test for indent >= 0 first: a negative one
        // cast to size_t would ask for a huge count.
        out_.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
    }

    void write_array(const Json& value, int depth) {
        if (value.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : value) {
            separator(depth + 1, first);
            first = false;
            write(item, depth + 1);
        }
        if (options_.indent >= 0) newline(depth);
        out_ += ']';
    }

    void write_object(const Json& value, int depth) {
        if (value.empty()) {
            out_ += "{}";
            return;
        }
        // Pointers into `value`, ordered through indexes, so sorting copies no string. Without
        // sort_keys the object's own order is kept.
        std::vector<const std::string*> keys;
        std::vector<const Json*> values;
        for (auto it = value.begin(); it != value.end(); ++it) {
            keys.push_back(&it.key());
            values.push_back(&it.value());
        }
        std::vector<std::size_t> order(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (options_.sort_keys) {
            // Byte order of UTF-8 is code-point order.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *keys[a] < *keys[b]; });
        }
        out_ += '{';
        bool first = true;
        for (std::size_t i : order) {
            separator(depth + 1, first);
            first = false;
            append_json_string(out_, *keys[i], options_.ensure_ascii);
            out_ += ": ";
            write(*values[i], depth + 1);
        }
        if (options_.indent >= 0) newline(depth);
        out_ += '}';
    }
};

// Rounds a decimal digit string (no sign, no point) at `keep` digits, half to even
// on the digits given, which are the exact expansion of the value.
bool round_digits_half_even(std::string& digits, std::size_t keep) {
    // Returns true only when the carry runs out of the top digit, which leaves no digit but zeros:
    // the caller must then account for a leading 1. With nothing to drop, the digits stay as they
    // are.
    if (keep >= digits.size()) return false;
    const char first_dropped = digits[keep];
    const bool rest_zero = digits.find_first_not_of('0', keep + 1) == std::string::npos;
    const bool last_kept_odd = keep > 0 && ((digits[keep - 1] - '0') % 2 == 1);
    // With one digit kept, "25" is a tie and stays at the even 2, "35" goes up to 4, and "251"
    // lies above the tie and becomes 3.
    const bool up = first_dropped > '5' || (first_dropped == '5' && (!rest_zero || last_kept_odd));
    digits.resize(keep);
    if (!up) return false;
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] == '9') {
            digits[i] = '0';
        } else {
            ++digits[i];
            return false;
        }
    }
    return true;  // carried out of the most significant digit
}

}  // namespace

std::string to_json_text(const Json& value, const JsonTextOptions& options) {
    SizeCount size;
    JsonWriter<SizeCount>(options, size).write(value, 0);
    std::string out;
    out.reserve(size.size);
    JsonWriter<std::string>(options, out).write(value, 0);
    return out;
}

std::string dumps(const Json& value) { return to_json_text(value); }

// What a writer would append, held against a text: whether it appends that text.
struct JsonText::Match {
    std::string_view text;
    std::size_t at = 0;
    bool same = true;

    Match& operator+=(char c) {
        // `at` moves on after a mismatch too, so it ends as the full length written, while `same`
        // never turns true again.
        same = same && at < text.size() && text[at] == c;
        ++at;
        return *this;
    }
    Match& operator+=(std::string_view piece) {
        // substr throws when its start lies past the end, hence the min; a piece running over the
        // end is compared with a shorter one and so differs.
        same = same && text.substr(std::min(at, text.size()), piece.size()) == piece;
        at += piece.size();
        return *this;
    }
    void append(std::size_t count, char c) {
        for (std::size_t i = 0; i < count; ++i) *this += c;
    }
};

// Sends the output to the sink this JsonText was made for: a string, a text to match or, with
// neither set, a count added to size_.
template <typename Write>
void JsonText::to_sink(const Write& write) {
    if (out_) {
        write(*out_);
    } else if (match_) {
        write(*match_);
    } else {
        SizeCount count;
        write(count);
        size_ += count.size;
    }
}

bool JsonText::writes(std::string_view text, const std::function<void(JsonText&)>& write) {
    Match match{text};
    JsonText matching(nullptr, &match);
    write(matching);
    // The length test turns down a writer that stopped early: writing "[1" against "[1]" matches
    // throughout but ends at 2 of 3.
    return match.same && match.at == text.size();
}

std::size_t JsonText::measure(const std::function<void(JsonText&)>& write) {
    JsonText counting(nullptr);
    write(counting);
    return counting.size_;
}

// `write` runs twice, so it must not use up its input. If the second run came out longer, the
// string would still grow, at the cost of another allocation.
std::string JsonText::make(const std::function<void(JsonText&)>& write) {
    std::string out;
    // One byte more: a line end the caller adds then needs no second copy.
    out.reserve(measure(write) + 1);
    JsonText text(&out);
    write(text);
    return out;
}

void JsonText::append(std::string_view text) {
    if (out_) out_->append(text);
    else if (match_) *match_ += text;
    else size_ += text.size();
}

// Puts the comma before a key or an array item. In {"a": 1, "b": 2} key() comes here for each name
// and then sets after_key_, so the value's own call only clears that flag; the second key finds
// first_ false and writes ", ". At the top level the stack is empty and nothing is written.
void JsonText::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) append(", ");
    first_.back() = false;
}

JsonText& JsonText::begin_object() {
    // The comma belongs to the container outside, so it is settled before the new level is pushed.
    before_value();
    append("{");
    first_.push_back(true);
    return *this;
}

JsonText& JsonText::end_object() {
    first_.pop_back();
    append("}");
    return *this;
}

JsonText& JsonText::begin_array() {
    before_value();
    append("[");
    first_.push_back(true);
    return *this;
}

JsonText& JsonText::end_array() {
    first_.pop_back();
    append("]");
    return *this;
}

JsonText& JsonText::key(std::string_view name) {
    before_value();
    write_string(name);
    append(": ");
    after_key_ = true;
    return *this;
}

JsonText& JsonText::string(std::string_view text) {
    before_value();
    write_string(text);
    return *this;
}

void JsonText::write_string(std::string_view text) {
    to_sink([&](auto& sink) { append_json_string(sink, text, true); });
}

JsonText& JsonText::value(const Json& value) {
    before_value();
    const JsonTextOptions options;
    to_sink([&]<typename Sink>(Sink& sink) { JsonWriter<Sink>(options, sink).write(value, 0); });
    return *this;
}

JsonText& JsonText::written(std::string_view json) {
    before_value();
    // Goes in unescaped and unchecked, so `json` must be one complete value.
    append(json);
    return *this;
}

std::string dumps_file(const Json& value) {
    JsonTextOptions options;
    options.indent = 2;
    return to_json_text(value, options);
}

std::string dumps_sorted(const Json& value) {
    JsonTextOptions options;
    options.sort_keys = true;
    return to_json_text(value, options);
}

std::string format_double(double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("Out of range float values are not JSON compliant");
    }
    // The shortest round-trip digits, laid out by hand: plain decimals for
    // exponents -4..15, exponent form (at least two exponent digits) otherwise.
    char buf[64];
    // Without a precision to_chars gives the shortest digits; it adds no terminating zero, so the
    // end comes from result.ptr.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, result.ptr);
    const std::size_t e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);

    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }

    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        const std::string exp_digits = std::to_string(std::abs(exponent));
        if (exp_digits.size() < 2) out += '0';
        return out + exp_digits;
    }
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // 0.00125 has digits "125" and exponent -3, so point is -2 and two zeros go in after "0.".
    if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
    // 1500 has digits "15" and point 4: two zeros fill up to the point, and ".0" marks the number
    // as a float.
    if (point >= count) return sign + digits + std::string(point - count, '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

double round_half_even(double value, int digits) {
    if (!std::isfinite(value) || value == 0.0) return value;
    // Past these bounds the outcome is known: doubles have no step as fine as 1e-400, and none is
    // as large as 1e400, so the second case is a zero with the value's sign.
    if (digits > 400) return value;
    if (digits < -400) return std::copysign(0.0, value);

    // %f prints the exact binary value in full; 1100 places cover every double.
    std::vector<char> buf(1500);
    const int len = std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(value));
    std::string text(buf.data(), static_cast<std::size_t>(len));
    const std::size_t point = text.find('.');
    std::string all_digits = text.substr(0, point) + text.substr(point + 1);
    const long long int_len = static_cast<long long>(point);

    const long long keep = int_len + digits;
    std::string rounded;
    long long result_int_len = int_len;
    // The rounding place lies at least two places above the top digit, so the value is under a
    // tenth of the unit and rounds to 0: 7 at -2 digits has keep -1.
    if (keep < 0) {
        rounded = "0";
        result_int_len = 1;
    } else {
        // A leading "0" absorbs a carry out of the top digit (9.99 -> 10.0).
        std::string work = "0" + all_digits;
        // One more digit is kept for the leading 0, which takes the carry itself, so the returned
        // flag is not needed: 9.99 at one digit is "0999...", cut to "099" and raised to "100",
        // with two digits before the point.
        round_digits_half_even(work, static_cast<std::size_t>(keep) + 1);
        rounded = work;
        result_int_len = int_len + 1;
    }
    std::string out = value < 0 ? "-" : "";
    if (digits >= 0) {
        out += rounded.substr(0, result_int_len) + "." + rounded.substr(result_int_len);
    } else {
        // With negative digits the dropped places are filled again with zeros: 1250 at -2 keeps
        // "012", a tie at an even digit, and becomes "01200".
        out += rounded + std::string(static_cast<std::size_t>(-digits), '0');
    }
    return std::strtod(out.c_str(), nullptr);
}

}  // namespace vantu::common
