#pragma once
// Texts of the failures the tools report: undecodable text, system errors and
// argument types.
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vantu::tools {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Strict UTF-8 (throws DecodeError naming the first bad byte) with CR LF and
// lone CR turned into LF.
std::string decode_text(std::string bytes);
// Throws decode_text's DecodeError when `bytes` is no valid UTF-8; the position it
// names counts from `offset` (where the bytes stand in their file).
void check_utf8(std::string_view bytes, std::size_t offset = 0);
// A command's output as text, whatever bytes it wrote: each sequence that is no
// UTF-8 becomes U+FFFD (the output and the exit code are worth more than the odd
// byte), with CR LF and lone CR turned into LF.
std::string decode_output(std::string bytes);

// The kind of a JSON value as the model's error texts name it: str, int, float,
// bool, list, dict, NoneType.
const char* json_type_name(const Json& value);

}  // namespace vantu::tools
