#include "sessions/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

using Rank = std::uint32_t;
constexpr Rank kNoRank = UINT32_MAX;

// The pre-tokenizer of cl100k_base. Its \s is Unicode White_Space, spelled out
// because PCRE2's \s leaves out U+0085.
constexpr const char* kWhiteSpace = "\\t\\n\\x0b\\f\\r \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
                                    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

std::string split_pattern() {
    const std::string ws = kWhiteSpace;
    return "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
           "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"
           "|\\p{N}{1,3}"
           "| ?[^" + ws + "\\p{L}\\p{N}]+[\\r\\n]*"
           "|[" + ws + "]*[\\r\\n]+"
           "|[" + ws + "]+(?![^" + ws + "])"
           "|[" + ws + "]+";
}

// Base64 of the ranks file, decoded here because 100,256 short calls into a
// general decoder cost more than the whole rest of loading.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool decode_base64_token(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (i + 2 < text.size()) return false;
            ++padding;
            continue;
        }
        if (padding > 0) return false;
        const int v = base64_value(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

// A word-at-a-time hash of a token's bytes: tokens are at most 128 bytes, and
// every merge of a long piece looks up a few. The binary table stores slots
// placed by it, so changing it means changing the table's magic.
std::uint64_t piece_hash(std::string_view bytes) noexcept {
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

// Slots for `count` tokens: a power of two at least twice the count keeps probes short.
std::vector<std::uint32_t> place_slots(const std::string& arena, const std::vector<std::uint32_t>& offsets) {
    const std::size_t count = offsets.size() - 1;
    std::size_t size = 1;
    while (size < 2 * count) size <<= 1;
    std::vector<std::uint32_t> slots(size, 0);
    const std::string_view all(arena);
    for (std::uint32_t rank = 0; rank < count; ++rank) {
        const std::string_view bytes = all.substr(offsets[rank], offsets[rank + 1] - offsets[rank]);
        std::uint64_t at = piece_hash(bytes) & (size - 1);
        while (slots[at] != 0) {
            const std::uint32_t other = slots[at] - 1;
            if (all.substr(offsets[other], offsets[other + 1] - offsets[other]) == bytes) {
                throw std::runtime_error("cl100k_base: a token is listed twice");
            }
            at = (at + 1) & (size - 1);
        }
        slots[at] = rank + 1;
    }
    return slots;
}

// ---- the binary table ---------------------------------------------------------
// Header, then offsets (count + 1), slots (slot_count) and the arena, all in the
// machine's byte order: the table is made by the build for the machine it runs on.

constexpr char kTableMagic[8] = {'V', 'N', 'T', 'R', 'A', 'N', 'K', '2'};

struct TableHeader {
    char magic[8];
    unsigned char ranks_sha256[32];
    std::uint32_t count;
    std::uint32_t max_token_length;
    std::uint32_t slot_count;
    std::uint32_t arena_size;
    std::uint64_t checksum;   // of everything after the header
};
static_assert(sizeof(TableHeader) == 64);

// A fast 64-bit checksum, so a damaged table is noticed without costing the
// millisecond a cryptographic hash of it would.
std::uint64_t table_checksum(const unsigned char* data, std::size_t size) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

std::string hex_to_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

class Mapping {
public:
    Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
    ~Mapping() { ::munmap(address_, size_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(address_); }
    std::size_t size() const { return size_; }

private:
    void* address_;
    std::size_t size_;
};

std::unique_ptr<Mapping> map_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(TableHeader))) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) return nullptr;
    return std::make_unique<Mapping>(address, size);
}

// The view of a mapped table, or nullopt when any part of it does not hold together.
std::optional<RankView> table_view(const Mapping& mapping) {
    TableHeader header;
    std::memcpy(&header, mapping.bytes(), sizeof header);
    if (std::memcmp(header.magic, kTableMagic, sizeof kTableMagic) != 0) return std::nullopt;
    if (hex_to_bytes(CL100K_RANKS_SHA256) != std::string(reinterpret_cast<const char*>(header.ranks_sha256), 32)) {
        return std::nullopt;
    }
    if (header.count != CL100K_RANK_COUNT || header.slot_count == 0 ||
        (header.slot_count & (header.slot_count - 1)) != 0 || header.slot_count < header.count) {
        return std::nullopt;
    }
    const std::size_t expected = sizeof header + 4ull * (header.count + 1) + 4ull * header.slot_count + header.arena_size;
    if (mapping.size() != expected) return std::nullopt;
    const unsigned char* body = mapping.bytes() + sizeof header;
    if (table_checksum(body, mapping.size() - sizeof header) != header.checksum) return std::nullopt;

    RankView view;
    view.count = header.count;
    view.offsets = reinterpret_cast<const std::uint32_t*>(body);
    view.slots = view.offsets + header.count + 1;
    view.slot_mask = header.slot_count - 1;
    view.arena = std::string_view(reinterpret_cast<const char*>(view.slots + header.slot_count), header.arena_size);
    view.max_token_length = header.max_token_length;
    // Bounds, so even a table made to pass the checksum cannot send a read astray.
    if (view.offsets[0] != 0 || view.offsets[header.count] != header.arena_size) return std::nullopt;
    for (std::uint32_t rank = 0; rank < header.count; ++rank) {
        if (view.offsets[rank + 1] < view.offsets[rank]) return std::nullopt;
        if (view.offsets[rank + 1] - view.offsets[rank] > header.max_token_length) return std::nullopt;
    }
    for (std::uint32_t at = 0; at < header.slot_count; ++at) {
        if (view.slots[at] > header.count) return std::nullopt;
    }
    return view;
}

struct MatchScratch {
    pcre2_match_data* data;
    pcre2_match_context* context;
    pcre2_jit_stack* stack;
    MatchScratch()
        : data(pcre2_match_data_create(1, nullptr)),
          context(pcre2_match_context_create(nullptr)),
          stack(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)) {
        if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~MatchScratch() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
};

MatchScratch& match_scratch() {
    thread_local MatchScratch scratch;
    return scratch;
}

}  // namespace

struct Cl100kTokenizer::Impl {
    // Owned when built from the ranks file; a mapping of the binary table otherwise.
    std::string arena;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> slots;
    std::unique_ptr<Mapping> mapping;
    RankView view;
    pcre2_code* pattern = nullptr;

    ~Impl() { pcre2_code_free(pattern); }

    Rank rank_of(std::string_view bytes) const { return view.find(bytes); }

    void compile_pattern();
    template <typename Emit>
    void for_each_piece(std::string_view text, Emit&& emit) const;
    // Merges the lowest-ranked adjacent pair, the leftmost among equals, until no
    // pair is a token; emits the bytes of every resulting token.
    template <typename Emit>
    void byte_pair_merge(std::string_view piece, Emit&& emit) const;
    template <typename Emit>
    void byte_pair_merge_small(std::string_view piece, Emit&& emit) const;
    template <typename Emit>
    void byte_pair_merge_large(std::string_view piece, Emit&& emit) const;
    template <typename Emit>
    void encode_pieces(std::string_view text, Emit&& emit) const;
};

void Cl100kTokenizer::Impl::compile_pattern() {
    const std::string text = split_pattern();
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP,
                            &error_code, &error_offset, nullptr);
    if (pattern == nullptr) throw std::runtime_error("cl100k_base: the split pattern does not compile");
    pcre2_jit_compile(pattern, PCRE2_JIT_COMPLETE);
}

template <typename Emit>
void Cl100kTokenizer::Impl::for_each_piece(std::string_view text, Emit&& emit) const {
    MatchScratch& scratch = match_scratch();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        // The text was checked once; checking it again at every match would make
        // the split quadratic.
        int rc = pcre2_match(pattern, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, scratch.data,
                             scratch.context);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            rc = pcre2_match(pattern, subject, text.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT,
                             scratch.data, scratch.context);
        }
        if (rc < 0) {
            // The last alternative matches any white space and every other
            // alternative covers the rest, so this is a failure of the engine.
            throw std::runtime_error("cl100k_base: the pre-tokenizer failed (" + std::to_string(rc) + ")");
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data);
        const std::size_t start = ovector[0];
        const std::size_t end = ovector[1];
        if (end <= offset) throw std::runtime_error("cl100k_base: the pre-tokenizer stalled");
        // Bytes between matches cannot occur (every character is matched), but a
        // gap would still be counted rather than lost.
        if (start > offset) emit(text.substr(offset, start - offset));
        emit(text.substr(start, end - start));
        offset = end;
    }
}

template <typename Emit>
void Cl100kTokenizer::Impl::byte_pair_merge(std::string_view piece, Emit&& emit) const {
    if (piece.size() < 96) {
        byte_pair_merge_small(piece, emit);
    } else {
        byte_pair_merge_large(piece, emit);
    }
}

template <typename Emit>
void Cl100kTokenizer::Impl::byte_pair_merge_small(std::string_view piece, Emit&& emit) const {
    struct Part {
        std::size_t start;
        Rank rank;   // rank of this part joined with the next one
    };
    std::array<Part, 98> storage;
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < piece.size(); ++i) storage[count++] = {i, rank_of(piece.substr(i, 2))};
    storage[count++] = {piece.size() - 1, kNoRank};
    storage[count++] = {piece.size(), kNoRank};

    auto pair_rank = [&](std::size_t i) {
        if (i + 3 >= count) return kNoRank;
        return rank_of(piece.substr(storage[i].start, storage[i + 3].start - storage[i].start));
    };
    for (;;) {
        Rank best = kNoRank;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            if (storage[i].rank < best) {
                best = storage[i].rank;
                at = i;
            }
        }
        if (best == kNoRank) break;
        if (at > 0) storage[at - 1].rank = pair_rank(at - 1);
        storage[at].rank = pair_rank(at);
        std::copy(storage.begin() + static_cast<long>(at) + 2, storage.begin() + static_cast<long>(count),
                  storage.begin() + static_cast<long>(at) + 1);
        --count;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        emit(piece.substr(storage[i].start, storage[i + 1].start - storage[i].start));
    }
}

namespace {

// A candidate pair in 48 bits: its rank above (17 bits hold every rank) and its
// left part's position below (31 bits), so the heap orders by rank and then
// position in one comparison and holds six bytes per candidate.
struct [[gnu::packed]] Candidate {
    std::uint16_t high;
    std::uint32_t low;

    Candidate(Rank rank, std::uint32_t node)
        : high(static_cast<std::uint16_t>(rank >> 1)), low((static_cast<std::uint32_t>(rank & 1) << 31) | node) {}
    std::uint64_t key() const { return (static_cast<std::uint64_t>(high) << 32) | low; }
    Rank rank() const { return static_cast<Rank>(key() >> 31); }
    std::uint32_t node() const { return low & 0x7fffffffu; }
};
static_assert(sizeof(Candidate) == 6);

// A four-way min-heap: half the depth of a binary one, and a node's four children
// share a cache line or two, so a sift through a heap far larger than the caches
// misses half as often.
class CandidateHeap {
public:
    explicit CandidateHeap(std::size_t capacity) { items_.reserve(capacity); }

    bool empty() const { return items_.empty(); }
    bool full() const { return items_.size() == items_.capacity(); }
    // Adds without ordering; make() orders everything added so.
    void add(Candidate c) { items_.push_back(c); }
    void make() {
        if (items_.size() < 2) return;
        for (std::size_t i = (items_.size() - 2) / 4 + 1; i-- > 0;) sift_down(i);
    }
    void push(Candidate c) {
        items_.push_back(c);
        sift_up(items_.size() - 1);
    }
    Candidate pop() {
        const Candidate top = items_.front();
        items_.front() = items_.back();
        items_.pop_back();
        if (!items_.empty()) sift_down(0);
        return top;
    }
    // Drops the candidates `stale` says are out of date, then orders the rest.
    template <typename Stale>
    void sweep(Stale&& stale) {
        items_.erase(std::remove_if(items_.begin(), items_.end(), stale), items_.end());
        make();
    }

private:
    void sift_up(std::size_t i) {
        const Candidate moving = items_[i];
        const std::uint64_t key = moving.key();
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (items_[parent].key() <= key) break;
            items_[i] = items_[parent];
            i = parent;
        }
        items_[i] = moving;
    }
    void sift_down(std::size_t i) {
        const std::size_t size = items_.size();
        const Candidate moving = items_[i];
        const std::uint64_t key = moving.key();
        for (;;) {
            const std::size_t first = 4 * i + 1;
            if (first >= size) break;
            std::size_t best = first;
            std::uint64_t best_key = items_[first].key();
            const std::size_t last = std::min(first + 4, size);
            for (std::size_t child = first + 1; child < last; ++child) {
                const std::uint64_t child_key = items_[child].key();
                if (child_key < best_key) {
                    best_key = child_key;
                    best = child;
                }
            }
            if (best_key >= key) break;
            items_[i] = items_[best];
            i = best;
        }
        items_[i] = moving;
    }

    std::vector<Candidate> items_;
};

constexpr std::size_t kLongestPiece = (1u << 31) - 1;

}  // namespace

// The same merges in O(n log n), for long runs (thousands of spaces, a long
// base64 blob): a linked list of parts over the byte positions (a part starts
// where its node is, so no start array) and a heap of candidate pairs. About 16
// bytes per byte: a 32-bit link and the rank of each part joined with the next,
// and a heap of six-byte candidates with room for a quarter more. No backward
// link: the part before a node is a token, so it starts at most the longest
// token's length back, at the nearest live node. Stale candidates are recognised
// by the rank array and swept out when the heap is full.
template <typename Emit>
void Cl100kTokenizer::Impl::byte_pair_merge_large(std::string_view piece, Emit&& emit) const {
    if (piece.size() > kLongestPiece) throw std::runtime_error("cl100k_base: a piece over 2 GB");
    const auto n = static_cast<std::uint32_t>(piece.size());
    // next[i] of a merged-away node is 0: no live node's next is.
    std::vector<std::uint32_t> next(n + 1);
    for (std::uint32_t i = 0; i <= n; ++i) next[i] = i + 1;
    auto joined_rank = [&](std::uint32_t i) -> Rank {
        const std::uint32_t j = next[i];
        if (j >= n) return kNoRank;
        return rank_of(piece.substr(i, next[j] - i));
    };
    auto previous = [&](std::uint32_t i) {
        std::uint32_t p = i - 1;
        while (next[p] == 0) --p;
        return p;
    };
    std::vector<Rank> rank(n);
    CandidateHeap heap(static_cast<std::size_t>(n) + n / 4 + 16);
    for (std::uint32_t i = 0; i < n; ++i) {
        rank[i] = joined_rank(i);
        if (rank[i] != kNoRank) heap.add(Candidate(rank[i], i));
    }
    heap.make();
    auto is_current = [&](const Candidate& c) { return next[c.node()] != 0 && rank[c.node()] == c.rank(); };
    auto update = [&](std::uint32_t node) {
        rank[node] = joined_rank(node);
        if (rank[node] == kNoRank) return;
        if (heap.full()) heap.sweep([&](const Candidate& c) { return !is_current(c); });
        heap.push(Candidate(rank[node], node));
    };
    while (!heap.empty()) {
        const Candidate top = heap.pop();
        if (!is_current(top)) continue;
        const std::uint32_t i = top.node();
        const std::uint32_t j = next[i];
        next[i] = next[j];
        next[j] = 0;
        update(i);
        if (i > 0) update(previous(i));
    }
    for (std::uint32_t i = 0; i < n; i = next[i]) emit(piece.substr(i, next[i] - i));
}

template <typename Emit>
void Cl100kTokenizer::Impl::encode_pieces(std::string_view text, Emit&& emit) const {
    std::string repaired;
    if (!common::is_valid_utf8(text)) {
        repaired = common::decode_lossy(text);
        text = repaired;
    }
    for_each_piece(text, [&](std::string_view piece) {
        if (rank_of(piece) != kNoRank) {
            emit(piece);
        } else {
            byte_pair_merge(piece, emit);
        }
    });
}

Cl100kTokenizer::Cl100kTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cl100kTokenizer::Cl100kTokenizer(Cl100kTokenizer&&) noexcept = default;
Cl100kTokenizer& Cl100kTokenizer::operator=(Cl100kTokenizer&&) noexcept = default;
Cl100kTokenizer::~Cl100kTokenizer() = default;

Cl100kTokenizer Cl100kTokenizer::from_file(const fs::path& ranks_file) {
    const std::optional<std::string> content = common::read_file(ranks_file);
    if (!content) throw std::runtime_error("cannot read " + ranks_file.string());

    auto impl = std::make_unique<Impl>();
    // Tokens are placed by rank; the file lists every rank from 0 once.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(CL100K_RANK_COUNT, {0, UINT32_MAX});
    std::string decoded;
    decoded.reserve(content->size());
    std::string_view rest = *content;
    std::size_t line_number = 0;
    std::size_t listed = 0;
    while (!rest.empty()) {
        ++line_number;
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t space = line.find(' ');
        const std::size_t begin = decoded.size();
        std::size_t rank = 0;
        bool ok = space != std::string_view::npos && decode_base64_token(line.substr(0, space), decoded);
        if (ok) {
            const std::string_view digits = line.substr(space + 1);
            ok = !digits.empty() && digits.size() < 10 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (ok) rank = std::stoul(std::string(digits));
        }
        if (!ok) throw std::runtime_error(ranks_file.string() + ": malformed line " + std::to_string(line_number));
        ++listed;
        if (rank >= CL100K_RANK_COUNT || spans[rank].second != UINT32_MAX) {
            throw std::runtime_error(ranks_file.string() + ": rank " + std::to_string(rank) +
                                     " out of place on line " + std::to_string(line_number));
        }
        spans[rank] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(decoded.size() - begin)};
    }
    if (listed != CL100K_RANK_COUNT) {
        throw std::runtime_error(ranks_file.string() + ": expected " + std::to_string(CL100K_RANK_COUNT) +
                                 " ranks, found " + std::to_string(listed));
    }
    impl->arena.reserve(decoded.size());
    impl->offsets.reserve(CL100K_RANK_COUNT + 1);
    std::uint32_t longest = 0;
    for (const auto& [begin, length] : spans) {
        impl->offsets.push_back(static_cast<std::uint32_t>(impl->arena.size()));
        impl->arena.append(decoded, begin, length);
        longest = std::max(longest, length);
    }
    impl->offsets.push_back(static_cast<std::uint32_t>(impl->arena.size()));
    impl->slots = place_slots(impl->arena, impl->offsets);
    impl->view = RankView{impl->arena, impl->offsets.data(), impl->slots.data(),
                          static_cast<std::uint32_t>(CL100K_RANK_COUNT),
                          static_cast<std::uint32_t>(impl->slots.size() - 1), longest};
    // Every single byte must be a token, or a piece could fail to encode.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (impl->rank_of(std::string_view(&c, 1)) == kNoRank) {
            throw std::runtime_error(ranks_file.string() + ": byte " + std::to_string(b) + " has no rank");
        }
    }
    impl->compile_pattern();
    return Cl100kTokenizer(std::move(impl));
}

std::optional<Cl100kTokenizer> Cl100kTokenizer::from_table(const fs::path& table_file) {
    std::unique_ptr<Mapping> mapping = map_file(table_file);
    if (!mapping) return std::nullopt;
    const std::optional<RankView> view = table_view(*mapping);
    if (!view) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->view = *view;
    impl->mapping = std::move(mapping);
    impl->compile_pattern();
    return Cl100kTokenizer(std::move(impl));
}

void Cl100kTokenizer::write_table(const fs::path& table_file, const std::string& ranks_sha256) const {
    const RankView& view = impl_->view;
    if (ranks_sha256.size() != 64) throw std::runtime_error("the ranks file's SHA-256 must be 64 hex digits");
    TableHeader header{};
    std::memcpy(header.magic, kTableMagic, sizeof kTableMagic);
    const std::string sha = hex_to_bytes(ranks_sha256);
    std::memcpy(header.ranks_sha256, sha.data(), 32);
    header.count = view.count;
    header.max_token_length = view.max_token_length;
    header.slot_count = view.slot_mask + 1;
    header.arena_size = static_cast<std::uint32_t>(view.arena.size());
    std::string body;
    body.append(reinterpret_cast<const char*>(view.offsets), 4ull * (view.count + 1));
    body.append(reinterpret_cast<const char*>(view.slots), 4ull * header.slot_count);
    body.append(view.arena);
    header.checksum = table_checksum(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    common::write_file_atomic(table_file, std::string(reinterpret_cast<const char*>(&header), sizeof header) + body);
}

std::size_t Cl100kTokenizer::count_tokens(std::string_view text) const {
    std::size_t count = 0;
    impl_->encode_pieces(text, [&](std::string_view) { ++count; });
    return count;
}

std::vector<std::uint32_t> Cl100kTokenizer::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    impl_->encode_pieces(text, [&](std::string_view token) { ids.push_back(impl_->rank_of(token)); });
    return ids;
}

std::size_t Cl100kTokenizer::vocabulary_size() const { return impl_->view.count; }

std::size_t Cl100kTokenizer::max_token_length() const { return impl_->view.max_token_length; }

bool Cl100kTokenizer::mapped() const { return impl_->mapping != nullptr; }

Cl100kTokenizer load_cl100k(const fs::path& ranks_file) {
    if (auto table = Cl100kTokenizer::from_table(ranks_file.parent_path() / TOKENIZER_TABLE_FILE)) {
        return std::move(*table);
    }
    return Cl100kTokenizer::from_file(ranks_file);
}

namespace {

std::optional<fs::path> executable_dir() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::vector<fs::path> tokenizer_search_paths() {
    std::vector<fs::path> paths;
    if (const auto dir = executable_dir()) {
        paths.push_back(*dir / TOKENIZER_DATA_FILE);
        // An installed copy: <prefix>/bin/vantu beside <prefix>/share/vantu, whatever the prefix.
        paths.push_back(dir->parent_path() / "share" / "vantu" / TOKENIZER_DATA_FILE);
    }
#ifdef VANTU_INSTALL_DATADIR
    paths.push_back(fs::path(VANTU_INSTALL_DATADIR) / TOKENIZER_DATA_FILE);
#endif
#ifdef VANTU_SOURCE_DATADIR
    paths.push_back(fs::path(VANTU_SOURCE_DATADIR) / TOKENIZER_DATA_FILE);
#endif
    return paths;
}

std::optional<fs::path> find_tokenizer_data() {
    for (const fs::path& path : tokenizer_search_paths()) {
        std::error_code error;
        if (fs::is_regular_file(path, error)) return path;
    }
    return std::nullopt;
}

const Cl100kTokenizer* cl100k_encoding() {
    static const Cl100kTokenizer* const encoding = []() -> const Cl100kTokenizer* {
        try {
            const auto path = find_tokenizer_data();
            if (!path) return nullptr;
            // Never destroyed: background threads may still count tokens at exit.
            return new Cl100kTokenizer(load_cl100k(*path));
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return encoding;
}

}  // namespace vantu::sessions
