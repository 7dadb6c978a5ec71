/*
 * Renders a Json value as text by walking it recursively, and answers two small questions about
 * values for callers. printed_form hands an empty string to append_printed, which appends to it
 * and calls itself for array items and object members. Nested strings and object keys share one
 * quoting routine, while str_of skips quoting only for a string at the top level. is_truthy and
 * member_or_null stand apart from the printing.
 */
#include "common/printed_form.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, keeping leading zeros: value 0x1B with 2
// digits shifts by 4, then 0, and gives \x1b. Higher bits would be dropped, so the caller must
// pick a width that holds the value.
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
    // Text with both kinds of quote gets single quotes, and the loop then escapes only the single
    // ones inside: it's "x" becomes 'it\'s "x"'.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        const char32_t cp = step.cp;
        pos += step.length;
        // Tested before is_printable: the quote and the backslash are printable themselves and
        // would otherwise go out bare, ending the string early or starting a false escape.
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
            // What is_printable refuses falls through to the narrowest escape that fits: U+0007
            // gives \x07, while a refused code point above U+FFFF takes eight digits.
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
            // Read as unsigned, since a value above the int64_t maximum would turn negative in the
            // branch above.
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
                // Keys are quoted like any string, so {"a":[1,null]} becomes {'a': [1, None]}.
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

}  // namespace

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
            // Json::empty() is false for a string or binary value even when it holds nothing, so
            // both ask the held data instead.
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
    }
    return false;
}

// The result refers into `object` or to one shared null, so it must not outlive `object`. A member
// that is present but null looks the same as an absent one.
const Json& member_or_null(const Json& object, const char* name) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

}  // namespace vantu::common
