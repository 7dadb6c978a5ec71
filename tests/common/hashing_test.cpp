/*
 * Checks the digest, Base64 and random-id helpers against known values, round trips and a format
 * pattern, with no state shared between the tests.
 */
#include "common/hashing.hpp"

#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

TEST(Hashing, KnownDigests) {
    struct Case {
        std::string data, md5, sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5_hex(c.data), c.md5);
        EXPECT_EQ(sha256_hex(c.data), c.sha256);
        // The raw digest is 32 bytes, half the length of its 64-character hex form.
        EXPECT_EQ(sha256_bytes(c.data).size(), 32u);
    }
}

TEST(Base64, RoundTripsAndKnownForms) {
    struct Case {
        std::string data, text;
    };
    // The lengths cover each remainder by three: "f" needs two padding signs, "fo" one, "foo"
    // none. The last case holds a zero byte, so its length is given, and its text uses both `/`
    // and `+`.
    const Case cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.data), c.text);
        EXPECT_EQ(base64_decode(c.text), c.data);
    }
    const std::string big(100000, 'x');
    EXPECT_EQ(base64_decode(base64_encode(big)), big);
    // Line breaks are skipped, so this reads as "Zm9vYg==".
    EXPECT_EQ(base64_decode("Zm9v\nYg==\n"), "foob");
}

TEST(Base64, RejectsMalformedText) {
    // Bad length, too much padding, text after the padding and characters outside the standard
    // alphabet must throw, not give partial bytes.
    for (const char* bad : {"Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm-v"}) {
        EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
    }
}

TEST(Uuid4, VersionAndVariantBitsAndUniqueness) {
    // The third group starts with the version, 4; the variant bits 10 leave only 8, 9, a or b to
    // start the fourth.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_EQ(random_bytes(33).size(), 33u);
}

}  // namespace
}  // namespace vantu::common
