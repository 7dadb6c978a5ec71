#include "common/hashing.hpp"

#include <cerrno>
#include <stdexcept>

#include <sys/random.h>

// The direct hash functions are kept by OpenSSL 3 as deprecated: they hash in
// place, where the EVP interface first loads the library's configuration and
// providers (about a millisecond), which a start-up that only hashes a few
// strings (the settings, the identity) does not need.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace vantu::common {

namespace {

template <typename Context, std::size_t Length>
std::string digest(int (*init)(Context*), int (*update)(Context*, const void*, std::size_t),
                   int (*final)(unsigned char*, Context*), std::string_view data) {
    unsigned char out[Length];
    Context context;
    if (init(&context) != 1 || update(&context, data.data(), data.size()) != 1 || final(out, &context) != 1) {
        throw std::runtime_error("digest failed");
    }
    return std::string(reinterpret_cast<const char*>(out), Length);
}

std::string md5(std::string_view data) {
    return digest<MD5_CTX, MD5_DIGEST_LENGTH>(MD5_Init, MD5_Update, MD5_Final, data);
}
std::string sha256(std::string_view data) {
    return digest<SHA256_CTX, SHA256_DIGEST_LENGTH>(SHA256_Init, SHA256_Update, SHA256_Final, data);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string md5_hex(std::string_view data) { return to_hex(md5(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha256_bytes(std::string_view data) { return sha256(data); }

std::string base64_encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string base64_decode(std::string_view text) {
    // Line breaks and blanks are allowed between groups; anything else must be
    // the standard alphabet with correct padding.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (!is_blank(c)) clean += c;
    }
    if (clean.size() % 4 != 0) throw std::invalid_argument("Incorrect padding");
    std::size_t padding = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const char c = clean[i];
        if (c == '=') {
            if (i + 2 < clean.size()) throw std::invalid_argument("Invalid base64 text");
            ++padding;
        } else if (padding > 0 || !is_base64_char(c)) {
            throw std::invalid_argument("Invalid base64 text");
        }
    }
    if (clean.empty()) return {};
    std::string out(3 * clean.size() / 4, '\0');
    const int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (written < 0) throw std::invalid_argument("Invalid base64 text");
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

// Straight from the kernel's generator, which also seeds OpenSSL's: OpenSSL's own
// generator would first set up its providers (about a millisecond and a few
// hundred kilobytes touched) on the way to the first request, which needs a
// session id.
std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("no random bytes available");
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

std::string uuid4() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace vantu::common
