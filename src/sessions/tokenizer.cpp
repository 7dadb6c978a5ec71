#include "sessions/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <unordered_map>

#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/files.hpp"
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

struct PieceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const noexcept {
        // FNV-1a: tokens are short, so a simple byte hash beats a block hash here.
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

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
    std::string arena;   // every token's bytes, back to back
    std::unordered_map<std::string_view, Rank, PieceHash, std::equal_to<>> ranks;
    pcre2_code* pattern = nullptr;

    ~Impl() { pcre2_code_free(pattern); }

    Rank rank_of(std::string_view bytes) const {
        const auto it = ranks.find(bytes);
        return it == ranks.end() ? kNoRank : it->second;
    }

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

// The same merges in O(n log n): a linked list of parts and a heap of candidate
// pairs ordered by (rank, position), so long runs (thousands of spaces, a long
// base64 blob) do not take quadratic time.
template <typename Emit>
void Cl100kTokenizer::Impl::byte_pair_merge_large(std::string_view piece, Emit&& emit) const {
    const std::size_t n = piece.size();
    std::vector<std::size_t> start(n + 1), next(n + 1), prev(n + 1);
    std::vector<Rank> rank(n + 1, kNoRank);
    std::vector<bool> alive(n + 1, true);
    for (std::size_t i = 0; i <= n; ++i) {
        start[i] = i;
        next[i] = i + 1;
        prev[i] = i == 0 ? SIZE_MAX : i - 1;
    }
    // Part i spans [start[i], start[next[i]]); node n is the end sentinel.
    auto joined_rank = [&](std::size_t i) -> Rank {
        if (i >= n) return kNoRank;
        const std::size_t j = next[i];
        if (j >= n) return kNoRank;
        const std::size_t k = next[j];
        return rank_of(piece.substr(start[i], start[k] - start[i]));
    };
    using Candidate = std::pair<Rank, std::size_t>;   // (rank, node); node order is position order
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        rank[i] = joined_rank(i);
        if (rank[i] != kNoRank) heap.emplace(rank[i], i);
    }
    while (!heap.empty()) {
        const auto [r, i] = heap.top();
        heap.pop();
        if (!alive[i] || rank[i] != r) continue;   // stale entry
        const std::size_t j = next[i];
        alive[j] = false;
        next[i] = next[j];
        prev[next[j]] = i;
        rank[i] = joined_rank(i);
        if (rank[i] != kNoRank) heap.emplace(rank[i], i);
        if (prev[i] != SIZE_MAX) {
            const std::size_t p = prev[i];
            rank[p] = joined_rank(p);
            if (rank[p] != kNoRank) heap.emplace(rank[p], p);
        }
    }
    for (std::size_t i = 0; i < n; i = next[i]) emit(piece.substr(start[i], start[next[i]] - start[i]));
}

template <typename Emit>
void Cl100kTokenizer::Impl::encode_pieces(std::string_view text, Emit&& emit) const {
    std::string repaired;
    if (!common::is_valid_utf8(text)) {
        repaired = common::decode_lossy(text);
        text = repaired;
    }
    for_each_piece(text, [&](std::string_view piece) {
        if (ranks.count(piece) != 0) {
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
    // Offsets first: views into the arena are taken once it stops growing.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<Rank> ranks;
    spans.reserve(CL100K_RANK_COUNT);
    ranks.reserve(CL100K_RANK_COUNT);
    impl->arena.reserve(content->size());
    std::string_view rest = *content;
    std::size_t line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t space = line.find(' ');
        const std::size_t begin = impl->arena.size();
        Rank rank = 0;
        bool ok = space != std::string_view::npos && decode_base64_token(line.substr(0, space), impl->arena);
        if (ok) {
            const std::string_view digits = line.substr(space + 1);
            ok = !digits.empty() && digits.size() < 10 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (ok) rank = static_cast<Rank>(std::stoul(std::string(digits)));
        }
        if (!ok) throw std::runtime_error(ranks_file.string() + ": malformed line " + std::to_string(line_number));
        spans.emplace_back(begin, impl->arena.size() - begin);
        ranks.push_back(rank);
    }
    if (spans.size() != CL100K_RANK_COUNT) {
        throw std::runtime_error(ranks_file.string() + ": expected " + std::to_string(CL100K_RANK_COUNT) +
                                 " ranks, found " + std::to_string(spans.size()));
    }
    impl->ranks.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        impl->ranks.emplace(std::string_view(impl->arena).substr(spans[i].first, spans[i].second), ranks[i]);
    }
    // Every single byte must be a token, or a piece could fail to encode.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (impl->rank_of(std::string_view(&c, 1)) == kNoRank) {
            throw std::runtime_error(ranks_file.string() + ": byte " + std::to_string(b) + " has no rank");
        }
    }

    const std::string pattern = split_pattern();
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    impl->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (impl->pattern == nullptr) throw std::runtime_error("cl100k_base: the split pattern does not compile");
    pcre2_jit_compile(impl->pattern, PCRE2_JIT_COMPLETE);
    return Cl100kTokenizer(std::move(impl));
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

std::size_t Cl100kTokenizer::vocabulary_size() const { return impl_->ranks.size(); }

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
            return new Cl100kTokenizer(Cl100kTokenizer::from_file(*path));
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return encoding;
}

}  // namespace vantu::sessions
