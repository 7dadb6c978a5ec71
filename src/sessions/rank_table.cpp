/*
 * Builds the table that finds a token's rank from its bytes, either by parsing the text ranks file
 * or by mapping a binary table written earlier. Parsing lays the tokens out by rank in one arena,
 * with an offsets array and a hash table of slots beside it; write_binary saves those three behind
 * a checked header, and map_binary uses them in place. Either way the result is a RankView of
 * plain pointers into memory that the table's Storage owns. Bad input makes the parser throw,
 * while a binary table that fails a check gives nullopt.
 */
#include "sessions/rank_table.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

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

// Appends to `out`, which may hold part of the token after a false return. Each character adds 6
// bits and a byte leaves once 8 are held. For "QUI=", Q (16) and U (20) make 1044 with 12 bits,
// and 1044 >> 4 is 65, 'A'; I (8) makes 66824 with 10 bits, and the low byte of 66824 >> 2 is 66,
// 'B'. The last 2 bits are dropped.
bool decode_base64_token(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding may stand only in the last two places: in "QUI=" it is at i = 3, and 3 + 2 <
            // 4 is false.
            if (i + 2 < text.size()) return false;
            ++padding;
            continue;
        }
        // Refuses a letter after padding, as in "QQ=A".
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

// Slots for `count` tokens: a power of two at least twice the count keeps probes short.
std::vector<std::uint32_t> place_slots(const std::string& arena, const std::vector<std::uint32_t>& offsets) {
    const std::size_t count = offsets.size() - 1;
    // For 100,256 tokens the size doubles up to 262,144, the first power of two not below 200,512.
    std::size_t size = 1;
    while (size < 2 * count) size <<= 1;
    // A slot holds rank + 1, so that 0 can mean empty while rank 0 is still storable.
    std::vector<std::uint32_t> slots(size, 0);
    const std::string_view all(arena);
    for (std::uint32_t rank = 0; rank < count; ++rank) {
        const std::string_view bytes = all.substr(offsets[rank], offsets[rank + 1] - offsets[rank]);
        // The size is a power of two, so the mask does the work of a modulo. The positions end up
        // in the binary table, so a change to piece_hash makes tables already written wrong,
        // though their checksum still matches.
        std::uint64_t at = piece_hash(bytes) & (size - 1);
        while (slots[at] != 0) {
            const std::uint32_t other = slots[at] - 1;
            if (all.substr(offsets[other], offsets[other + 1] - offsets[other]) == bytes) {
                throw std::runtime_error("cl100k_base: a token is listed twice");
            }
            // Linear probing, wrapping from the last slot to the first. It ends because at least
            // half of the slots stay empty.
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

// Copied to and from the file as raw bytes, so field order and sizes are the file format; a change
// here needs a new kTableMagic.
struct TableHeader {
    char magic[8];
    unsigned char ranks_sha256[32];
    std::uint32_t count;
    std::uint32_t max_token_length;
    std::uint32_t slot_count;
    std::uint32_t arena_size;
    std::uint64_t checksum;  // of everything after the header
};
// 8 + 32 + 4 * 4 + 8 leaves no padding. The multiple of 4 also keeps the uint32_t arrays that
// follow the header aligned in a page-aligned mapping.
static_assert(sizeof(TableHeader) == 64);

// A fast 64-bit checksum, so a damaged table is noticed without costing the
// millisecond a cryptographic hash of it would.
std::uint64_t table_checksum(const unsigned char* data, std::size_t size) {
    // The size goes into the starting value, so it counts as well as the bytes.
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // The up to 7 bytes left after the last whole word are mixed in one at a time.
    for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// Two digits make a byte: "0aff" gives 0x0a and 0xff. An odd last digit is ignored, and std::stoi
// throws on a pair that does not begin as a number.
std::string hex_to_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Owns one mmap region. Copying is off because two owners would unmap it twice; pointers from
// bytes() end with the object.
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
    const int fd = common::open_regular_file(path);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The least size matters to table_view, which copies a whole header out before it checks
    // anything.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(TableHeader))) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    // The descriptor can already be closed here, since a mapping stays valid without it.
    if (address == MAP_FAILED) return nullptr;
    return std::make_unique<Mapping>(address, size);
}

// The view of a mapped table, or nullopt when any part of it does not hold together.
std::optional<RankView> table_view(const Mapping& mapping) {
    TableHeader header;
    std::memcpy(&header, mapping.bytes(), sizeof header);
    if (std::memcmp(header.magic, kTableMagic, sizeof kTableMagic) != 0) return std::nullopt;
    // Ties the table to one particular ranks file: a table recorded with another hash is turned
    // down.
    if (hex_to_bytes(kCl100kRanksSha256) != std::string(reinterpret_cast<const char*>(header.ranks_sha256), 32)) {
        return std::nullopt;
    }
    if (header.count != kCl100kRankCount || header.slot_count == 0 ||
        (header.slot_count & (header.slot_count - 1)) != 0 || header.slot_count < header.count) {
        return std::nullopt;
    }
    // Worked out in 64 bits, so large header values cannot wrap. It must match exactly before the
    // body is read: the pointers below are derived from these same counts.
    const std::size_t expected =
        sizeof header + 4ull * (header.count + 1) + 4ull * header.slot_count + header.arena_size;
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
    // With the first offset 0, the last the arena size and none decreasing, every token's range
    // lies inside the arena.
    for (std::uint32_t rank = 0; rank < header.count; ++rank) {
        if (view.offsets[rank + 1] < view.offsets[rank]) return std::nullopt;
        if (view.offsets[rank + 1] - view.offsets[rank] > header.max_token_length) return std::nullopt;
    }
    for (std::uint32_t at = 0; at < header.slot_count; ++at) {
        // `count` itself is allowed, because slots hold rank + 1.
        if (view.slots[at] > header.count) return std::nullopt;
    }
    return view;
}

}  // namespace

// Kept on the heap so that moving a RankTable moves only a pointer and `view` still points at the
// same arena, offsets and slots. The owned members must not change once `view` is set.
struct RankTable::Storage {
    // Owned when built from the ranks file; a mapping of the binary table otherwise.
    std::string arena;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> slots;
    std::unique_ptr<Mapping> mapping;
    RankView view;
};

RankTable::RankTable(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
RankTable::RankTable(RankTable&&) noexcept = default;
RankTable& RankTable::operator=(RankTable&&) noexcept = default;
// The destructor and moves are defined here, where Storage is a complete type. A table that has
// been moved from has no storage, so view() and mapped() must not be called on it.
RankTable::~RankTable() = default;

const RankView& RankTable::view() const { return storage_->view; }

bool RankTable::mapped() const { return storage_->mapping != nullptr; }

RankTable RankTable::from_ranks_file(const fs::path& ranks_file) {
    const std::optional<std::string> content = common::read_file(ranks_file, common::kStoreFileBytes);
    if (!content) throw std::runtime_error("cannot read " + ranks_file.string());

    auto storage = std::make_unique<Storage>();
    // Tokens are placed by rank; the file lists every rank from 0 once.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(kCl100kRankCount, {0, UINT32_MAX});
    // Holds the tokens in file order; `spans` remembers where each lies until they are copied out
    // by rank. A length of UINT32_MAX there marks a rank not seen yet.
    std::string decoded;
    decoded.reserve(content->size());
    std::string_view rest = *content;
    std::size_t line_number = 0;
    std::size_t listed = 0;
    while (!rest.empty()) {
        ++line_number;
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // The last line may lack its newline; `rest` then becomes empty and the loop ends.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t space = line.find(' ');
        const std::size_t begin = decoded.size();
        std::size_t rank = 0;
        bool ok = space != std::string_view::npos && decode_base64_token(line.substr(0, space), decoded);
        if (ok) {
            const std::string_view digits = line.substr(space + 1);
            // At most 9 digits, so std::stoul cannot overflow; a larger rank is left to the range
            // check below.
            ok = !digits.empty() && digits.size() < 10 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (ok) rank = std::stoul(std::string(digits));
        }
        if (!ok) throw std::runtime_error(ranks_file.string() + ": malformed line " + std::to_string(line_number));
        ++listed;
        if (rank >= kCl100kRankCount || spans[rank].second != UINT32_MAX) {
            throw std::runtime_error(ranks_file.string() + ": rank " + std::to_string(rank) + " out of place on line " +
                                     std::to_string(line_number));
        }
        spans[rank] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(decoded.size() - begin)};
    }
    // Ranks out of range or repeated were refused above, so the right count means every rank is
    // filled and no span keeps its UINT32_MAX mark.
    if (listed != kCl100kRankCount) {
        throw std::runtime_error(ranks_file.string() + ": expected " + std::to_string(kCl100kRankCount) +
                                 " ranks, found " + std::to_string(listed));
    }
    storage->arena.reserve(decoded.size());
    storage->offsets.reserve(kCl100kRankCount + 1);
    std::uint32_t longest = 0;
    for (const auto& [begin, length] : spans) {
        // Each offset is taken before its token is appended: lengths 1, 2 and 4 give 0, 1, 3, and
        // the push after the loop adds the closing 7. That extra entry lets the last token's
        // length be found like the others.
        storage->offsets.push_back(static_cast<std::uint32_t>(storage->arena.size()));
        storage->arena.append(decoded, begin, length);
        longest = std::max(longest, length);
    }
    storage->offsets.push_back(static_cast<std::uint32_t>(storage->arena.size()));
    storage->slots = place_slots(storage->arena, storage->offsets);
    // Made only after the arena and both vectors are final, as further growth could move what it
    // points to.
    storage->view = RankView{storage->arena,
                             storage->offsets.data(),
                             storage->slots.data(),
                             static_cast<std::uint32_t>(kCl100kRankCount),
                             static_cast<std::uint32_t>(storage->slots.size() - 1),
                             longest};
    // Every single byte must be a token, or a piece could fail to encode.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (storage->view.find(std::string_view(&c, 1)) == kNoRank) {
            throw std::runtime_error(ranks_file.string() + ": byte " + std::to_string(b) + " has no rank");
        }
    }
    return RankTable(std::move(storage));
}

std::optional<RankTable> RankTable::map_binary(const fs::path& table_file) {
    std::unique_ptr<Mapping> mapping = map_file(table_file);
    if (!mapping) return std::nullopt;
    const std::optional<RankView> view = table_view(*mapping);
    if (!view) return std::nullopt;
    auto storage = std::make_unique<Storage>();
    storage->view = *view;
    // Only the ownership moves; the mapped address stays the same, so the view copied above
    // remains valid.
    storage->mapping = std::move(mapping);
    return RankTable(std::move(storage));
}

// The hash is recorded as given, not computed here. map_binary takes the file back only if it
// equals kCl100kRanksSha256.
void RankTable::write_binary(const fs::path& table_file, const std::string& ranks_sha256) const {
    const RankView& view = storage_->view;
    if (ranks_sha256.size() != 64) throw std::runtime_error("the ranks file's SHA-256 must be 64 hex digits");
    TableHeader header{};
    std::memcpy(header.magic, kTableMagic, sizeof kTableMagic);
    const std::string sha = hex_to_bytes(ranks_sha256);
    std::memcpy(header.ranks_sha256, sha.data(), 32);
    header.count = view.count;
    header.max_token_length = view.max_token_length;
    // The mask is one less than the slot count: 262,143 gives back 262,144.
    header.slot_count = view.slot_mask + 1;
    header.arena_size = static_cast<std::uint32_t>(view.arena.size());
    std::string body;
    // The order of offsets, slots and arena must match the pointer arithmetic in table_view.
    body.append(reinterpret_cast<const char*>(view.offsets), 4ull * (view.count + 1));
    body.append(reinterpret_cast<const char*>(view.slots), 4ull * header.slot_count);
    body.append(view.arena);
    // Taken once the body is complete, since it covers everything after the header.
    header.checksum = table_checksum(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    common::write_file_atomic(table_file, std::string(reinterpret_cast<const char*>(&header), sizeof header) + body);
}

}  // namespace vantu::sessions
