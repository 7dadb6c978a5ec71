#pragma once
// The cipher of the stored strings, shared by the program and the build step
// that writes the table: UTF-8 text -> zlib stream -> XOR with a key derived
// from the package version text -> Base64.
#include <string>
#include <string_view>

namespace vantu::engine::cipher {

// SHA-256 of the fixed 10-byte value followed by the version text, cut to 16 bytes.
std::string derive_key(std::string_view version);
// Byte i of the data XOR key byte (i mod key length).
std::string xor_bytes(std::string_view data, std::string_view key);

std::string encode_string(std::string_view plain, std::string_view version);
// Characters outside the Base64 alphabet are skipped. Throws std::invalid_argument
// on bad Base64 or text that is not UTF-8, std::runtime_error on damaged
// compressed data (also what a table written for another version gives).
std::string decode_string(std::string_view encoded, std::string_view version);

}  // namespace vantu::engine::cipher
