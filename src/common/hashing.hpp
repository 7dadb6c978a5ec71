#pragma once
// Digests, Base64, random bytes and version-4 UUIDs.
#include <string>
#include <string_view>

namespace vantu::common {

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_bytes(std::string_view data);  // 32 raw bytes
std::string base64_encode(std::string_view data);
// Throws std::invalid_argument on malformed input.
std::string base64_decode(std::string_view text);
std::string random_bytes(std::size_t count);
std::string uuid4();  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"

}  // namespace vantu::common
