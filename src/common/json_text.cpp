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

void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The quoting of a printed string: single quotes unless the text holds a single
// quote and no double quote.
void append_printed_string(std::string& out, std::string_view text) {
    // Quotes are ASCII, and an ASCII byte is always a character of its own.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        const char32_t cp = step.cp;
        pos += step.length;
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (is_printable(cp)) {
            append_utf8(out, cp);
        } else if (cp <= 0xFF) {
            append_hex_escape(out, 'x', cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex_escape(out, 'u', cp, 4);
        } else {
            append_hex_escape(out, 'U', cp, 8);
        }
    }
    out += quote;
}

std::string printed_double(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return format_double(value);
}

void append_printed(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "None";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += printed_double(value.get<double>());
            break;
        case Json::value_t::string:
            append_printed_string(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_printed(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                append_printed_string(out, it.key());
                out += ": ";
                append_printed(out, it.value());
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
            out += "b''";
            break;
        case Json::value_t::discarded:
            out += "None";
            break;
    }
}

// Rounds a decimal digit string (no sign, no point) at `keep` digits, half to even
// on the digits given, which are the exact expansion of the value.
bool round_digits_half_even(std::string& digits, std::size_t keep) {
    if (keep >= digits.size()) return false;
    const char first_dropped = digits[keep];
    const bool rest_zero = digits.find_first_not_of('0', keep + 1) == std::string::npos;
    const bool last_kept_odd = keep > 0 && ((digits[keep - 1] - '0') % 2 == 1);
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

std::size_t JsonText::measure(const std::function<void(JsonText&)>& write) {
    JsonText counting(nullptr);
    write(counting);
    return counting.size_;
}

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
    else size_ += text.size();
}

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
    if (out_) {
        append_json_string(*out_, text, true);
    } else {
        SizeCount count;
        append_json_string(count, text, true);
        size_ += count.size;
    }
}

JsonText& JsonText::value(const Json& value) {
    before_value();
    const JsonTextOptions options;
    if (out_) {
        JsonWriter<std::string>(options, *out_).write(value, 0);
    } else {
        SizeCount count;
        JsonWriter<SizeCount>(options, count).write(value, 0);
        size_ += count.size;
    }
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
    if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
    if (point >= count) return sign + digits + std::string(point - count, '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

double round_half_even(double value, int digits) {
    if (!std::isfinite(value) || value == 0.0) return value;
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
    if (keep < 0) {
        rounded = "0";
        result_int_len = 1;
    } else {
        // A leading "0" absorbs a carry out of the top digit (9.99 -> 10.0).
        std::string work = "0" + all_digits;
        round_digits_half_even(work, static_cast<std::size_t>(keep) + 1);
        rounded = work;
        result_int_len = int_len + 1;
    }
    std::string out = value < 0 ? "-" : "";
    if (digits >= 0) {
        out += rounded.substr(0, result_int_len) + "." + rounded.substr(result_int_len);
    } else {
        out += rounded + std::string(static_cast<std::size_t>(-digits), '0');
    }
    return std::strtod(out.c_str(), nullptr);
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character is never a quote that ends the string
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;  // unbalanced brackets are the reader's to refuse
        }
    }
    return false;
}

Json parse_json(const std::string& text) {
    if (nests_deeper_than(text)) {
        throw Json::parse_error::create(
            101, std::size_t{0}, "JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    }
    return Json::parse(text);
}

Json try_parse_json(std::string_view text, bool* ok) {
    Json value = nests_deeper_than(text) ? Json(Json::value_t::discarded) : Json::parse(text, nullptr, false);
    if (ok) *ok = !value.is_discarded();
    return value;
}

namespace {

constexpr char16_t kFirstHigh = 0xD800;
constexpr char16_t kFirstLow = 0xDC00;
constexpr char16_t kLastLow = 0xDFFF;

// The four hex digits at `at` as a code unit.
std::optional<char16_t> hex_unit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned unit = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
    if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
    return static_cast<char16_t>(unit);
}

// The \uXXXX escape at `at`, when there is one and it is a surrogate half.
std::optional<char16_t> surrogate_escape(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || text.compare(at, 2, "\\u") != 0) return std::nullopt;
    const std::optional<char16_t> unit = hex_unit(text, at + 2);
    if (!unit || *unit < kFirstHigh || *unit > kLastLow) return std::nullopt;
    return unit;
}

struct StringEdges {
    std::optional<char16_t> opening_low;
    std::optional<char16_t> closing_high;
};

// Copies the string token opening at `at` (a quote) to `out` with its lone halves
// as \ufffd; returns where the token ends. An unclosed token is copied as it is
// and left for the reader to refuse.
std::size_t copy_string_token(std::string_view text, std::size_t at, std::string& out, StringEdges& edges) {
    constexpr std::size_t kEscape = 6;  // \uXXXX
    out += '"';
    std::size_t i = at + 1;
    std::optional<char16_t> opening_low;
    std::optional<char16_t> last_lone_high;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            out += '"';
            edges = {opening_low, last_lone_high};
            return i + 1;
        }
        const bool first = i == at + 1;
        last_lone_high.reset();
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const std::optional<char16_t> unit = surrogate_escape(text, i);
        if (!unit) {
            out.append(text, i, 2);  // any other escape; \u's digits follow as plain characters
            i += 2;
            continue;
        }
        if (*unit < kFirstLow) {
            const std::optional<char16_t> low = surrogate_escape(text, i + kEscape);
            if (low && *low >= kFirstLow) {
                out.append(text, i, 2 * kEscape);
                i += 2 * kEscape;
                continue;
            }
            last_lone_high = unit;
        } else if (first) {
            opening_low = unit;
        }
        out += "\\ufffd";
        i += kEscape;
    }
    return i;
}

struct Container {
    bool object = false;
    bool expecting_key = false;
    std::string key;
    std::size_t index = 0;
};

std::string pointer_of(const std::vector<Container>& path) {
    std::string pointer;
    for (const Container& level : path) {
        pointer += '/';
        if (!level.object) {
            pointer += std::to_string(level.index);
            continue;
        }
        for (char c : level.key) {
            if (c == '~') pointer += "~0";
            else if (c == '/') pointer += "~1";
            else pointer += c;
        }
    }
    return pointer;
}

std::string key_of(const std::string& token) {
    if (token.find('\\') == std::string::npos) return token.substr(1, token.size() - 2);
    bool ok = false;
    const Json key = try_parse_json(token, &ok);
    return ok && key.is_string() ? key.get<std::string>() : token;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text, std::vector<LoneSurrogate>* edges) {
    std::string out;
    out.reserve(text.size());
    std::vector<Container> path;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '"') {
            if (c == '{' || c == '[') {
                Container level;
                level.object = level.expecting_key = c == '{';
                path.push_back(std::move(level));
            } else if ((c == '}' || c == ']') && !path.empty()) {
                path.pop_back();
            } else if (c == ',' && !path.empty()) {
                Container& level = path.back();
                level.object ? void(level.expecting_key = true) : void(++level.index);
            } else if (c == ':' && !path.empty()) {
                path.back().expecting_key = false;
            }
            out += c;
            ++i;
            continue;
        }
        const std::size_t token_start = out.size();
        StringEdges found;
        i = copy_string_token(text, i, out, found);
        if (!path.empty() && path.back().object && path.back().expecting_key) {
            path.back().key = key_of(out.substr(token_start));
            continue;
        }
        if (!edges) continue;
        const std::string pointer = pointer_of(path);
        std::erase_if(*edges, [&](const LoneSurrogate& edge) { return edge.pointer == pointer; });
        if (found.opening_low) edges->push_back({pointer, *found.opening_low});
        if (found.closing_high) edges->push_back({pointer, *found.closing_high});
    }
    return out;
}

Json try_parse_json_with_lone_surrogates(std::string_view text, bool* ok) {
    bool parsed_ok = false;
    Json parsed = try_parse_json(text, &parsed_ok);
    if (!parsed_ok && text.find("\\u") != std::string_view::npos) {
        const std::string repaired = replace_lone_surrogates(text);
        if (repaired != text) parsed = try_parse_json(repaired, &parsed_ok);
    }
    if (ok) *ok = parsed_ok;
    return parsed;
}

std::string printed_form(const Json& value) {
    std::string out;
    append_printed(out, value);
    return out;
}

std::string str_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return printed_form(value);
}

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is given
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
    }
    return false;
}

const Json& member_or_null(const Json& object, const char* name) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

}  // namespace vantu::common
