/*
 * Packs text for storage and unpacks it again. Encoding compresses, XORs with a version-derived
 * key and writes Base64; decoding undoes these steps in reverse order, and the same XOR routine
 * serves both ways because applying it twice restores the data. Both sides must pass the same
 * version text, or the inflater receives scrambled bytes.
 */
#include "engine/protected_cipher.hpp"

#include <stdexcept>

#include <zlib.h>

#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace vantu::engine::cipher {

namespace {

// Mixed into every key; the table writer and the reader must agree on it.
constexpr unsigned char kKeySalt[10] = {0x5b, 0x1f, 0xa2, 0x37, 0xc4, 0x09, 0x6e, 0xd1, 0x83, 0x2a};

std::string zlib_compress(std::string_view data) {
    // compressBound gives the worst-case size; compress2 then replaces size with the count of
    // bytes really written, to which the resize trims the buffer.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    if (rc != Z_OK) throw std::runtime_error("zlib compression failed: error " + std::to_string(rc));
    out.resize(size);
    return out;
}

std::string zlib_decompress(std::string_view data) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("zlib: cannot start decompression");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string why = stream.msg ? stream.msg : "incomplete or truncated stream";
            inflateEnd(&stream);
            throw std::runtime_error("damaged stored string: zlib error " + std::to_string(rc) + ": " + why);
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Input used up with room left in the buffer means nothing more can come, though the
        // stream has not ended. A full buffer goes round again instead: 40000 bytes of text leave
        // in pieces of 16384, 16384 and 7232.
        if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            throw std::runtime_error("damaged stored string: incomplete or truncated stream");
        }
    }
    inflateEnd(&stream);
    return out;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

std::string derive_key(std::string_view version) {
    std::string material(reinterpret_cast<const char*>(kKeySalt), sizeof kKeySalt);
    material.append(version);
    return common::sha256_bytes(material).substr(0, 16);
}

std::string xor_bytes(std::string_view data, std::string_view key) {
    std::string out(data);
    // An empty key leaves the data unchanged and would otherwise make the modulo below divide by
    // zero. With a 16-byte key, data byte 17 meets key byte 1.
    if (key.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

std::string encode_string(std::string_view plain, std::string_view version) {
    return common::base64_encode(xor_bytes(zlib_compress(plain), derive_key(version)));
}

std::string decode_string(std::string_view encoded, std::string_view version) {
    const std::string key = derive_key(version);
    std::string filtered;
    for (char c : encoded) {
        // Drops line breaks and spaces, so wrapped text still decodes; the padding sign is kept
        // for the decoder.
        if (is_base64_char(c)) filtered += c;
    }
    const std::string text = zlib_decompress(xor_bytes(common::base64_decode(filtered), key));
    if (!common::is_valid_utf8(text)) throw std::invalid_argument("stored string is not valid UTF-8");
    return text;
}

}  // namespace vantu::engine::cipher
