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

#include "sessions/rank_table.hpp"

namespace vantu::sessions {

// Pieces of up to this many bytes are merged whole, so counted exactly. A longer
// one (a run of one character, a blob without spaces) is merged a window of this
// many bytes at a time, each window's last bytes merged again with the next, so
// counting it takes memory bounded by this and time linear in it; its count may
// differ from the exact one near where windows were cut.
inline constexpr std::size_t kWholePieceBytes = 256 * 1024;

class Cl100kTokenizer {
public:
    // The ranks file lines are "<base64 token bytes> <rank>". Throws std::runtime_error
    // when the file cannot be read, holds a malformed line or is not the whole encoding.
    static Cl100kTokenizer from_file(const std::filesystem::path& ranks_file);
    // The compact binary table made from the ranks file (write_table), mapped with
    // one mmap. nullopt when it is missing, damaged, or not made from the ranks
    // file whose SHA-256 is kCl100kRanksSha256 (see RankTable).
    static std::optional<Cl100kTokenizer> from_table(const std::filesystem::path& table_file);
    // Writes the binary table of this encoding, naming `ranks_sha256` (64 hex
    // digits, the ranks file's) in its header. Throws std::runtime_error.
    void write_table(const std::filesystem::path& table_file, const std::string& ranks_sha256) const;

    Cl100kTokenizer(Cl100kTokenizer&&) noexcept;
    Cl100kTokenizer& operator=(Cl100kTokenizer&&) noexcept;
    ~Cl100kTokenizer();

    // Tokens of `text` encoded as ordinary text: special-token markers such as
    // "<|endoftext|>" count as the characters they are. Invalid UTF-8 is read
    // with U+FFFD in place of the bad bytes. Safe to call from several threads.
    std::size_t count_tokens(std::string_view text) const;
    // The same with every piece merged whole, however long: the exact count, for
    // tests and benchmarks that measure how close count_tokens comes. Takes about
    // 16 bytes per byte of the longest piece.
    std::size_t count_tokens_exactly(std::string_view text) const;
    // The token ids, for tests that compare with a reference encoder.
    std::vector<std::uint32_t> encode(std::string_view text) const;
    // The pieces the pre-tokenizer splits valid UTF-8 into before merging, for
    // tests that compare them with what cl100k_split_pattern() alone gives.
    std::vector<std::string_view> pieces(std::string_view text) const;

    std::size_t vocabulary_size() const;
    // Bytes of the longest token: a text of n bytes takes at least n / this many tokens.
    std::size_t max_token_length() const;
    // Whether the ranks were mapped from the binary table.
    bool mapped() const;

    struct Impl;

private:
    explicit Cl100kTokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The pre-tokenizer's pattern: each piece is its leftmost match from where the
// last one ended.
std::string cl100k_split_pattern();

inline constexpr const char* kTokenizerDataFile = "cl100k_base.tiktoken";

// Where the ranks file is looked for, in order: beside the running executable,
// in share/vantu beside its bin folder, under the configured install prefix's
// share/vantu, then the source tree's data folder
// (which serves tests run from a build tree).
std::vector<std::filesystem::path> tokenizer_search_paths();
std::optional<std::filesystem::path> find_tokenizer_data();

// The encoding of `ranks_file`: from the binary table beside it when that is
// usable, else from the ranks file itself. Writes nothing. Throws as from_file.
Cl100kTokenizer load_cl100k(const std::filesystem::path& ranks_file);

// The process-wide encoding, loaded on first use and never retried: from the
// binary table beside the ranks file when it is usable, else from the ranks file;
// nullptr when the ranks file is missing or unusable.
const Cl100kTokenizer* cl100k_encoding();

}  // namespace vantu::sessions
