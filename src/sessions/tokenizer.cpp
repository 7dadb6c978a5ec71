#include "sessions/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <stdexcept>

#include "common/regex.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

// The pre-tokenizer of cl100k_base. Its \s is Unicode White_Space, spelled out
// because PCRE2's \s also takes U+180E.
constexpr const char* kWhiteSpace =
    "\\t\\n\\x0b\\f\\r \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

}  // namespace

std::string cl100k_split_pattern() {
    const std::string ws = kWhiteSpace;
    return "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
           "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"
           "|\\p{N}{1,3}"
           "| ?[^" +
           ws +
           "\\p{L}\\p{N}]+[\\r\\n]*"
           "|[" +
           ws +
           "]*[\\r\\n]+"
           "|[" +
           ws + "]+(?![^" + ws +
           "])"
           "|[" +
           ws + "]+";
}

namespace {

// The pre-tokenizer, compiled once per encoding. Throws when it does not compile.
common::Regex compile_split_pattern() {
    std::optional<common::Regex> regex =
        common::Regex::compile(cl100k_split_pattern(), common::Regex::Options{.own = true});
    if (!regex) throw std::runtime_error("cl100k_base: the split pattern does not compile");
    return std::move(*regex);
}

// The byte length of a character of kWhiteSpace at `at`, else 0.
std::size_t split_space_length(std::string_view text, std::size_t at) {
    if (text.substr(at).starts_with("\xe1\xa0\x8e")) return 0;  // U+180E, which White_Space leaves out
    return common::pattern_space_length(text, at);
}

// The piece that starts at `at` when a run of two or more white-space characters
// does, as the split pattern takes it; nothing otherwise. Past its first
// character no other alternative can match there, and the two that take white
// space backtrack once per character of the run: [\s]*[\r\n]+ takes the run up
// to its last line break, else [\s]+(?![^\s]) the run but its last character
// (which then goes with the word after it), or all of it at the end of the text.
std::optional<std::size_t> white_space_piece_end(std::string_view text, std::size_t at) {
    const std::size_t first = split_space_length(text, at);
    if (first == 0 || split_space_length(text, at + first) == 0) return std::nullopt;
    std::size_t end = at;
    std::size_t last_start = at;
    std::optional<std::size_t> after_last_break;
    for (std::size_t length; (length = split_space_length(text, end)) != 0; end += length) {
        last_start = end;
        if (text[end] == '\r' || text[end] == '\n') after_last_break = end + 1;
    }
    if (after_last_break) return *after_last_break;
    return end == text.size() ? end : last_start;
}

}  // namespace

struct Cl100kTokenizer::Impl {
    explicit Impl(RankTable ranks) : table(std::move(ranks)), view(table.view()), pattern(compile_split_pattern()) {}

    RankTable table;
    RankView view;  // a copy of the table's, for one indirection less per lookup
    common::Regex pattern;

    Rank rank_of(std::string_view bytes) const { return view.find(bytes); }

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
    // Merges a piece longer than `window` bytes a window at a time (see
    // kWholePieceBytes).
    template <typename Emit>
    void merge_in_windows(std::string_view piece, std::size_t window, Emit&& emit) const;
    // Emits the bytes of every token of `text`, pieces longer than
    // `whole_piece_bytes` merged in windows of that size.
    template <typename Emit>
    void encode_pieces(std::string_view text, std::size_t whole_piece_bytes, Emit&& emit) const;
};

template <typename Emit>
void Cl100kTokenizer::Impl::for_each_piece(std::string_view text, Emit&& emit) const {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // A run of white space is split by hand: the pattern would read it once
        // per character it backtracks over.
        if (const std::optional<std::size_t> end = white_space_piece_end(text, offset)) {
            emit(text.substr(offset, *end - offset));
            offset = *end;
            continue;
        }
        // The text was checked once; checking it again at every match would make
        // the split quadratic.
        const common::Regex::Scan found = pattern.scan_valid(text, offset);
        if (found.status != common::Regex::Scan::Status::Found) {
            // The last alternative matches any white space and every other
            // alternative covers the rest, so this is a failure of the engine.
            const int rc = found.status == common::Regex::Scan::Status::Failed ? found.error_code : -1;
            throw std::runtime_error("cl100k_base: the pre-tokenizer failed (" + std::to_string(rc) + ")");
        }
        const std::size_t start = found.match.start;
        const std::size_t end = found.match.end;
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
        Rank rank;  // rank of this part joined with the next one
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

namespace {

// The start of the character that holds byte `at` of valid UTF-8.
std::size_t character_start(std::string_view text, std::size_t at) {
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
    return at;
}

}  // namespace

// Each window is merged whole; its tokens that end before its last 4 KiB are
// kept and the next window starts where the last kept one ends, so the bytes
// near a cut are merged again with what follows them. The count differs from the
// exact one only when the whole piece's merge puts no token boundary where a
// window's merge puts its last kept one. A cut changes only the few tokens next
// to it (cutting without merging again is off by about one token in ten cuts on
// random letters and symbols), so 4 KiB away the boundaries are the whole
// piece's: the benchmark finds no difference on runs of one character, random
// letters, ideographs, symbols and bytes.
template <typename Emit>
void Cl100kTokenizer::Impl::merge_in_windows(std::string_view piece, std::size_t window, Emit&& emit) const {
    constexpr std::size_t redone = 4096;
    static_assert(kWholePieceBytes > 2 * redone);
    std::size_t at = 0;
    while (piece.size() - at > window) {
        const std::size_t end = character_start(piece, at + window);
        const std::size_t keep_end = end - redone;
        std::size_t kept_end = at;
        byte_pair_merge(piece.substr(at, end - at), [&](std::string_view token) {
            const auto token_end = static_cast<std::size_t>(token.data() - piece.data()) + token.size();
            if (token_end > keep_end) return;
            emit(token);
            kept_end = token_end;
        });
        // Tokens are at most a few hundred bytes, far fewer than a window less
        // the bytes merged again, so some token always ends by keep_end.
        at = kept_end;
    }
    byte_pair_merge(piece.substr(at), emit);
}

template <typename Emit>
void Cl100kTokenizer::Impl::encode_pieces(std::string_view text, std::size_t whole_piece_bytes, Emit&& emit) const {
    std::string repaired;
    if (!common::is_valid_utf8(text)) {
        repaired = common::decode_lossy(text);
        text = repaired;
    }
    for_each_piece(text, [&](std::string_view piece) {
        if (rank_of(piece) != kNoRank) {
            emit(piece);
        } else if (piece.size() > whole_piece_bytes) {
            merge_in_windows(piece, whole_piece_bytes, emit);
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
    return Cl100kTokenizer(std::make_unique<Impl>(RankTable::from_ranks_file(ranks_file)));
}

std::optional<Cl100kTokenizer> Cl100kTokenizer::from_table(const fs::path& table_file) {
    std::optional<RankTable> table = RankTable::map_binary(table_file);
    if (!table) return std::nullopt;
    return Cl100kTokenizer(std::make_unique<Impl>(std::move(*table)));
}

void Cl100kTokenizer::write_table(const fs::path& table_file, const std::string& ranks_sha256) const {
    impl_->table.write_binary(table_file, ranks_sha256);
}

std::size_t Cl100kTokenizer::count_tokens(std::string_view text) const {
    std::size_t count = 0;
    impl_->encode_pieces(text, kWholePieceBytes, [&](std::string_view) { ++count; });
    return count;
}

std::size_t Cl100kTokenizer::count_tokens_exactly(std::string_view text) const {
    std::size_t count = 0;
    impl_->encode_pieces(text, SIZE_MAX, [&](std::string_view) { ++count; });
    return count;
}

std::vector<std::string_view> Cl100kTokenizer::pieces(std::string_view text) const {
    std::vector<std::string_view> found;
    impl_->for_each_piece(text, [&](std::string_view piece) { found.push_back(piece); });
    return found;
}

std::vector<std::uint32_t> Cl100kTokenizer::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    impl_->encode_pieces(text, kWholePieceBytes, [&](std::string_view token) { ids.push_back(impl_->rank_of(token)); });
    return ids;
}

std::size_t Cl100kTokenizer::vocabulary_size() const { return impl_->view.count; }

std::size_t Cl100kTokenizer::max_token_length() const { return impl_->view.max_token_length; }

bool Cl100kTokenizer::mapped() const { return impl_->table.mapped(); }

Cl100kTokenizer load_cl100k(const fs::path& ranks_file) {
    if (auto table = Cl100kTokenizer::from_table(ranks_file.parent_path() / kTokenizerTableFile)) {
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
        paths.push_back(*dir / kTokenizerDataFile);
        // An installed copy: <prefix>/bin/vantu beside <prefix>/share/vantu, whatever the prefix.
        paths.push_back(dir->parent_path() / "share" / "vantu" / kTokenizerDataFile);
    }
#ifdef VANTU_INSTALL_DATADIR
    paths.push_back(fs::path(VANTU_INSTALL_DATADIR) / kTokenizerDataFile);
#endif
#ifdef VANTU_SOURCE_DATADIR
    paths.push_back(fs::path(VANTU_SOURCE_DATADIR) / kTokenizerDataFile);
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
