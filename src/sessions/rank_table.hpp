#pragma once
// The cl100k_base ranks: each token's bytes by rank and a hash table from bytes
// back to rank, built from the published ranks file or mapped from the compact
// binary table made from it.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::sessions {

inline constexpr std::size_t kCl100kRankCount = 100256;
inline constexpr const char* kTokenizerTableFile = "cl100k_base.ranks";
// The SHA-256 of the pinned ranks file; a binary table naming another is ignored.
inline constexpr const char* kCl100kRanksSha256 = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7";

using Rank = std::uint32_t;
inline constexpr Rank kNoRank = UINT32_MAX;

// A word-at-a-time hash of a token's bytes: tokens are at most 128 bytes, and
// every merge of a long piece looks up a few. The binary table stores slots
// placed by it, so changing it means changing the table's magic.
inline std::uint64_t piece_hash(std::string_view bytes) noexcept {
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = bytes.size() * kMultiplier;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 29;
    }
    if (i < bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, bytes.size() - i);
        h = (h ^ word) * kMultiplier;
    }
    return h ^ (h >> 32);
}

// The ranks as three arrays, the same whether built from the ranks file or mapped
// from the binary table: every token's bytes back to back (`arena`), where each
// rank's token starts (`offsets`, one more than the ranks), and an open-addressing
// hash table of rank + 1 (0: empty) over the token bytes (`slots`).
struct RankView {
    std::string_view arena;
    const std::uint32_t* offsets = nullptr;
    const std::uint32_t* slots = nullptr;
    std::uint32_t count = 0;
    std::uint32_t slot_mask = 0;
    std::uint32_t max_token_length = 0;

    std::string_view token(std::uint32_t rank) const {
        return arena.substr(offsets[rank], offsets[rank + 1] - offsets[rank]);
    }
    Rank find(std::string_view bytes) const {
        if (bytes.size() > max_token_length) return kNoRank;
        for (std::uint64_t at = piece_hash(bytes) & slot_mask;; at = (at + 1) & slot_mask) {
            const std::uint32_t slot = slots[at];
            if (slot == 0) return kNoRank;
            if (token(slot - 1) == bytes) return slot - 1;
        }
    }
};

class RankTable {
public:
    // The ranks file lines are "<base64 token bytes> <rank>". Throws std::runtime_error
    // when the file cannot be read, holds a malformed line or is not the whole encoding.
    static RankTable from_ranks_file(const std::filesystem::path& ranks_file);
    // The compact binary table (write_binary), mapped with one mmap. nullopt when it
    // is missing, damaged, or not made from the ranks file whose SHA-256 is
    // kCl100kRanksSha256.
    static std::optional<RankTable> map_binary(const std::filesystem::path& table_file);
    // Writes the binary table, naming `ranks_sha256` (64 hex digits, the ranks
    // file's) in its header. Throws std::runtime_error.
    void write_binary(const std::filesystem::path& table_file, const std::string& ranks_sha256) const;

    RankTable(RankTable&&) noexcept;
    RankTable& operator=(RankTable&&) noexcept;
    ~RankTable();

    // Stays valid while the table lives, moves included.
    const RankView& view() const;
    // Whether the ranks were mapped from the binary table.
    bool mapped() const;

    struct Storage;

private:
    explicit RankTable(std::unique_ptr<Storage> storage);
    std::unique_ptr<Storage> storage_;
};

}  // namespace vantu::sessions
