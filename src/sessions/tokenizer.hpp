#pragma once
// The cl100k_base encoding: a byte-pair encoder over the published ranks file,
// asked only how many tokens a text takes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::sessions {

class Cl100kTokenizer {
public:
    // The ranks file lines are "<base64 token bytes> <rank>". Throws std::runtime_error
    // when the file cannot be read, holds a malformed line or is not the whole encoding.
    static Cl100kTokenizer from_file(const std::filesystem::path& ranks_file);

    Cl100kTokenizer(Cl100kTokenizer&&) noexcept;
    Cl100kTokenizer& operator=(Cl100kTokenizer&&) noexcept;
    ~Cl100kTokenizer();

    // Tokens of `text` encoded as ordinary text: special-token markers such as
    // "<|endoftext|>" count as the characters they are. Invalid UTF-8 is read
    // with U+FFFD in place of the bad bytes. Safe to call from several threads.
    std::size_t count_tokens(std::string_view text) const;
    // The token ids, for tests that compare with a reference encoder.
    std::vector<std::uint32_t> encode(std::string_view text) const;

    std::size_t vocabulary_size() const;

    struct Impl;

private:
    explicit Cl100kTokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

inline constexpr const char* TOKENIZER_DATA_FILE = "cl100k_base.tiktoken";
inline constexpr std::size_t CL100K_RANK_COUNT = 100256;

// Where the ranks file is looked for, in order: beside the running executable,
// in share/vantu beside its bin folder, under the configured install prefix's
// share/vantu, then the source tree's data folder
// (which serves tests run from a build tree).
std::vector<std::filesystem::path> tokenizer_search_paths();
std::optional<std::filesystem::path> find_tokenizer_data();

// The process-wide encoding, loaded on first use and never retried: nullptr when
// the ranks file is missing or unusable.
const Cl100kTokenizer* cl100k_encoding();

}  // namespace vantu::sessions
