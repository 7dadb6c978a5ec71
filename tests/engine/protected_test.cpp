/*
 * Checks the string cipher by itself, then the table compiled into the program, then lookups that
 * combine a table with development files. The lookup tests share a fixture that supplies an empty
 * table, a temporary root folder and a fixed version. A test fills the table or writes files under
 * the root, builds a ProtectedStrings from them and queries it. Several tests change a source
 * after the first query, because which results are remembered and which are looked up again is
 * part of the behaviour being pinned down.
 */
#include "engine/protected.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/version.hpp"
#include "engine/protected_cipher.hpp"
#include "engine_test_support.hpp"

namespace vantu::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TempDir;

// An output stream does not create missing folders, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, so the content is readable as soon as the
// function returns.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) { return common::read_file(path, common::kStoreFileBytes).value(); }

// ---- the cipher ------------------------------------------------------------------

TEST(Cipher, RoundTripsUnicodeTextForItsVersion) {
    for (const std::string& text : {std::string(""), std::string("https://proxy.vantu.invalid"),
                                    std::string("Grüße — 你好 🚀\nline two\n"), std::string(5000, 'x')}) {
        EXPECT_EQ(cipher::decode_string(cipher::encode_string(text, "0.7.11"), "0.7.11"), text);
    }
}

TEST(Cipher, KeyDependsOnTheVersionAndRepeatsEvery16Bytes) {
    const std::string key = cipher::derive_key("0.7.11");
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(cipher::derive_key("0.7.11"), key);
    EXPECT_NE(cipher::derive_key("0.0.0"), key);
    // Forty equal bytes make the key's repetition visible: bytes 0 to 15 and 16 to 31 meet the
    // same key bytes and must come out equal, and the last 8 meet only half the key. Applying XOR
    // twice restores the data.
    const std::string data(40, '\x01');
    const std::string x = cipher::xor_bytes(data, key);
    EXPECT_EQ(x.substr(0, 16), x.substr(16, 16));
    EXPECT_EQ(cipher::xor_bytes(x, key), data);
}

TEST(Cipher, DecodeFailures) {
    const std::string encoded = cipher::encode_string("secret", "0.7.11");
    // A table written for another version does not decode.
    EXPECT_THROW(cipher::decode_string(encoded, "0.7.12"), std::runtime_error);
    // Characters outside the Base64 alphabet are skipped ...
    std::string spaced;
    // Puts a line feed and a space after each character, so "QUJD" would become "Q\n U\n J\n D\n
    // ".
    for (char c : encoded) (spaced += c) += "\n ";
    EXPECT_EQ(cipher::decode_string(spaced, "0.7.11"), "secret");
    // ... but a wrong "=" fill is an error.
    EXPECT_THROW(cipher::decode_string(encoded + "=", "0.7.11"), std::invalid_argument);
    // Decoded bytes must be UTF-8.
    EXPECT_THROW(cipher::decode_string(cipher::encode_string("\xff\xfe", "0.7.11"), "0.7.11"), std::invalid_argument);
    // Damaged compressed data.
    std::string cut = encoded.substr(0, encoded.size() - 8);
    while (cut.size() % 4) cut.pop_back();
    // The cut length is a multiple of four, so the Base64 layer has no odd length to complain
    // about and the error comes from the data inside. The expected types tell the layers apart:
    // std::invalid_argument is not a std::runtime_error.
    EXPECT_THROW(cipher::decode_string(cut, "0.7.11"), std::runtime_error);
}

// ---- the build's table ---------------------------------------------------------

TEST(GeneratedTable, HoldsOurSettingsFilesEnciphered) {
    const fs::path scripts = fs::path(VANTU_SOURCE_DIR) / "scripts";
    const auto expected = Json::parse(read(scripts / "dev_strings.json"));
    const EncodedTable* table = detail::generated_table();
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->ENCODED_STRINGS.has_value());
    // The loop below walks the development file's keys only, so this count is what notices a table
    // entry that the file does not have.
    EXPECT_EQ(table->ENCODED_STRINGS->size(), 8u);
    for (const auto& [key, value] : expected.items()) {
        EXPECT_EQ(get_url(key), value.get<std::string>()) << key;
        // The value is enciphered in the program, never stored as written.
        if (!value.get<std::string>().empty()) {
            // Searching for an empty text succeeds at position 0, so an empty value could not pass
            // this check and is left out of it.
            EXPECT_EQ(table->ENCODED_STRINGS->at(key).find(value.get<std::string>()), std::string::npos);
        }
    }
    EXPECT_EQ(get_url("posthog_api_key"), "");
    EXPECT_EQ(get_system_prompt(), read(scripts / "system_prompt.txt"));
}

TEST(GeneratedTable, ServiceAddressesShareOnePlaceholderDomain) {
    for (const char* key : {"ferrolt_proxy", "api_base", "posthog_host", "package_index_url", "package_registry_url",
                            "privacy_policy_url", "privacy_terms_url"}) {
        const std::string url = get_url(key);
        EXPECT_THAT(url, ::testing::MatchesRegex(R"(https://([a-z]+\.)?vantu\.invalid(/.*)?)")) << key;
    }
}

// ---- lookups over given sources ------------------------------------------------------

class Lookups : public ::testing::Test {
protected:
    TempDir root;
    EncodedTable table;
    const std::string version = "9.9.9";

    std::string enc(const std::string& text) { return cipher::encode_string(text, version); }
    // Hands over the address of the fixture's table, not a copy, so a test can edit the table and
    // see whether an existing object notices.
    ProtectedStrings strings(bool with_table) {
        return ProtectedStrings({with_table ? &table : nullptr, root.path(), version});
    }
    fs::path dev_strings() { return root.path() / "scripts" / "dev_strings.json"; }
    fs::path prompt_file() { return root.path() / "scripts" / "system_prompt.txt"; }
};

// The fallback works key by key: api_base is in both sources and comes from the table, while
// posthog_host is missing from the table and comes from the file.
TEST_F(Lookups, TableWinsOverTheDevelopmentFile) {
    table.ENCODED_STRINGS = std::map<std::string, std::string>{{"api_base", enc("https://table")}};
    write(dev_strings(), R"({"api_base": "https://dev", "posthog_host": "https://dev-host"})");
    auto s = strings(true);
    EXPECT_EQ(s.get_url("api_base"), "https://table");
    EXPECT_EQ(s.get_url("posthog_host"), "https://dev-host");
}

TEST_F(Lookups, UnknownKeyIsAKeyErrorNamingTheKey) {
    auto s = strings(false);
    try {
        s.get_url("api_base");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Unknown protected string: 'api_base'");
    }
    // The missing file was looked at once: creating it now changes nothing.
    write(dev_strings(), R"({"api_base": "https://late"})");
    EXPECT_THROW(s.get_url("api_base"), std::out_of_range);
}

TEST_F(Lookups, SecondLookupIsServedFromTheCache) {
    table.ENCODED_STRINGS = std::map<std::string, std::string>{{"api_base", enc("https://table")}};
    auto s = strings(true);
    EXPECT_EQ(s.get_url("api_base"), "https://table");
    // The new entry cannot be decoded, so a second lookup that went back to the table would throw
    // instead of returning the first answer.
    table.ENCODED_STRINGS->at("api_base") = "not base64 at all!";
    EXPECT_EQ(s.get_url("api_base"), "https://table");
}

// The entry is written for version 1.0.0 but read as 9.9.9. The error must reach the caller
// although the development file holds a usable value, and the same object must succeed once the
// entry is replaced.
TEST_F(Lookups, UndecodableTableValueFailsWithoutFallingBackOrCaching) {
    table.ENCODED_STRINGS =
        std::map<std::string, std::string>{{"api_base", cipher::encode_string("https://table", "1.0.0")}};
    write(dev_strings(), R"({"api_base": "https://dev"})");
    auto s = strings(true);
    EXPECT_THROW(s.get_url("api_base"), std::runtime_error);
    table.ENCODED_STRINGS->at("api_base") = enc("https://fixed");
    EXPECT_EQ(s.get_url("api_base"), "https://fixed");
}

TEST_F(Lookups, BrokenDevelopmentFileIsReadAgainNextTime) {
    // Extreme nesting must surface as the same parse error as plain malformed text. Unlike a
    // missing file, whose absence is remembered, a broken one is read again by the same object.
    const std::string too_deep = "{\"api_base\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& broken : {std::string("{not json"), too_deep}) {
        SCOPED_TRACE(broken.substr(0, 20));
        write(dev_strings(), broken);
        auto s = strings(false);
        EXPECT_THROW(s.get_url("api_base"), Json::parse_error);
        write(dev_strings(), R"({"api_base": "https://dev"})");
        EXPECT_EQ(s.get_url("api_base"), "https://dev");
    }
}

TEST_F(Lookups, PromptFromTheFileKeepsItsFinalLineBreak) {
    table.ENCODED_STRINGS = std::map<std::string, std::string>{{"api_base", enc("https://table")}};
    write(prompt_file(), "Be helpful.\n");
    auto s = strings(true);  // a table without a prompt
    EXPECT_EQ(s.get_url("api_base"), "https://table");
    EXPECT_EQ(s.get_system_prompt(), "Be helpful.\n");
}

TEST_F(Lookups, PromptFromTheTable) {
    table.ENCODED_PROMPT = enc("From the table.");
    write(prompt_file(), "From the file.");
    EXPECT_EQ(strings(true).get_system_prompt(), "From the table.");
}

TEST_F(Lookups, EmptyPromptFileIsCachedWithoutWarning) {
    write(prompt_file(), "");
    LogCapture warnings("vantu._protected");
    auto s = strings(false);
    EXPECT_EQ(s.get_system_prompt(), "");
    // With the file gone, only a remembered value can answer without a warning, so an empty prompt
    // has to count as found.
    fs::remove(prompt_file());
    EXPECT_EQ(s.get_system_prompt(), "");
    EXPECT_TRUE(warnings.lines().empty());
}

// A missing prompt is not remembered, so each call looks again and warns again, and a file created
// later is picked up by the same object.
TEST_F(Lookups, MissingPromptWarnsAtEveryCall) {
    LogCapture warnings("vantu._protected");
    auto s = strings(false);
    EXPECT_EQ(s.get_system_prompt(), "");
    EXPECT_EQ(s.get_system_prompt(), "");
    const std::string text = "System prompt not found — running without encoded data or source file";
    EXPECT_THAT(warnings.lines(), ElementsAre(text, text));
    write(prompt_file(), "Now there.");
    EXPECT_EQ(s.get_system_prompt(), "Now there.");
}

TEST_F(Lookups, TableDecodesOnlyForTheVersionItWasWrittenFor) {
    table.ENCODED_STRINGS =
        std::map<std::string, std::string>{{"api_base", cipher::encode_string("https://zero", "0.0.0")}};
    ProtectedStrings zero({&table, root.path(), "0.0.0"});
    EXPECT_EQ(zero.get_url("api_base"), "https://zero");
    EXPECT_THROW(strings(true).get_url("api_base"), std::runtime_error);
}

TEST(DevelopmentRoot, IsTwoLevelsAboveTheExecutableNeverTheCurrentFolder) {
    const fs::path exe = fs::canonical("/proc/self/exe");
    EXPECT_EQ(development_root(), exe.parent_path().parent_path());

    TempDir cwd;
    write(cwd.path() / "scripts" / "dev_strings.json", R"({"only_in_cwd": "x"})");
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process. It is restored at the end, before the
    // temporary folder is destroyed, and the check in between is an EXPECT so that a failure still
    // reaches that line.
    fs::current_path(cwd.path());
    ProtectedStrings s({nullptr, development_root(), kVersion});
    EXPECT_THROW(s.get_url("only_in_cwd"), std::out_of_range);
    fs::current_path(before);
}

}  // namespace
}  // namespace vantu::engine
