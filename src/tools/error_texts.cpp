/*
 * Turns raw bytes into UTF-8 text with LF line ends, and names JSON value kinds for error
 * messages. Strict decoding validates the whole text at once and walks it sequence by sequence
 * only on failure, to find the position to report. Lossy decoding repairs the bytes first, then
 * takes the same strict path.
 */
#include "tools/error_texts.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text_file.hpp"
#include "common/utf8.hpp"

namespace vantu::tools {
namespace {

// Judges by the high bits alone: 0xE2 >> 4 is 0xE, so 3. A continuation byte such as 0x80 gives 0.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

std::size_t first_invalid_byte(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(bytes[i]));
        // A sequence cut short by the end is reported at its lead byte: in the bytes 61 E2 82, i =
        // 1 and 1 + 3 > 3, so 1 is returned.
        if (len == 0 || i + len > bytes.size() || !common::is_valid_utf8(bytes.substr(i, len))) return i;
        i += len;
    }
    return bytes.size();
}

}  // namespace

void check_utf8(std::string_view bytes, std::size_t offset) {
    if (common::is_valid_utf8(bytes)) return;
    std::size_t at = first_invalid_byte(bytes);
    unsigned value = at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", value);
    throw DecodeError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                      std::to_string(offset + at) + ": invalid utf-8 data");
}

std::string decode_text(std::string bytes) {
    check_utf8(bytes);
    // Most text has no carriage return; it is then handed back without a copy.
    if (bytes.find('\r') == std::string::npos) return bytes;
    return common::universal_newlines(bytes);
}

std::string decode_output(std::string bytes) {
    if (!common::is_valid_utf8(bytes)) bytes = common::decode_lossy(bytes);
    return decode_text(std::move(bytes));
}

const char* json_type_name(const Json& value) {
    using Type = Json::value_t;
    switch (value.type()) {
        case Type::null:
            return "NoneType";
        case Type::boolean:
            return "bool";
        case Type::string:
            return "str";
        case Type::number_integer:
        case Type::number_unsigned:
            return "int";
        case Type::number_float:
            return "float";
        case Type::array:
            return "list";
        case Type::object:
            return "dict";
        // Reached by the library's remaining kinds, binary and discarded.
        default:
            return "object";
    }
}

}  // namespace vantu::tools
