/*
 * Hands the cmark-gfm parser memory cut piece after piece from large blocks. The three callbacks
 * find the thread's current arena through a thread-local pointer and use the C heap when there is
 * none. Each piece sits behind a header with its size, which reallocation reads to know how much
 * to copy. Releasing an earlier piece gives nothing back until reset(), which rewinds to the first
 * block and keeps them all.
 */
#include "ui/parse_arena.hpp"

#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vantu::ui {

namespace {

// Every allocation is preceded by its size, and both keep this alignment.
constexpr std::size_t kAlign = alignof(std::max_align_t);
constexpr std::size_t kHeader = kAlign;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

thread_local ParseArena* t_arena = nullptr;

std::size_t aligned(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

std::size_t& size_of(void* pointer) {
    return *reinterpret_cast<std::size_t*>(static_cast<std::byte*>(pointer) - kHeader);
}

void* arena_calloc(std::size_t count, std::size_t size) {
    // Half the range is the limit, so that adding the header and rounding up cannot wrap either.
    if (size != 0 && count > SIZE_MAX / 2 / size) return nullptr;
    return t_arena != nullptr ? t_arena->allocate(count * size) : std::calloc(count, size);
}

void* arena_realloc(void* old, std::size_t bytes) {
    return t_arena != nullptr ? t_arena->reallocate(old, bytes) : std::realloc(old, bytes);
}

void arena_free(void* pointer) {
    if (t_arena != nullptr) t_arena->release(pointer);
    else std::free(pointer);
}

// Holds no arena itself: each call looks up the thread's current one, so memory must come back
// while the arena it came from is current.
cmark_mem g_arena_mem{arena_calloc, arena_realloc, arena_free};

}  // namespace

ParseArena::ParseArena() : previous_(t_arena) { t_arena = this; }

// Arenas on one thread nest, so they must end on that thread in reverse order of creation.
ParseArena::~ParseArena() { t_arena = previous_; }

cmark_mem* ParseArena::mem() { return &g_arena_mem; }

void ParseArena::reset() {
    current_ = 0;
    used_ = 0;
    last_ = nullptr;
}

bool ParseArena::owns(const void* pointer) const {
    const auto* at = static_cast<const std::byte*>(pointer);
    return std::any_of(blocks_.begin(), blocks_.end(), [at](const Block& block) {
        return at >= block.bytes.get() && at < block.bytes.get() + block.size;
    });
}

// Skips blocks too full for the request; their leftovers wait for reset(). With 16-byte alignment,
// 20 bytes need 16 + 32 = 48. Zero counts as one, so every piece has room of its own.
std::byte* ParseArena::take(std::size_t bytes) {
    const std::size_t need = kHeader + aligned(std::max<std::size_t>(bytes, 1));
    while (current_ < blocks_.size() && blocks_[current_].size - used_ < need) {
        ++current_;
        used_ = 0;
    }
    if (current_ == blocks_.size()) {
        const std::size_t size = std::max(kBlockBytes, need);
        blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
        used_ = 0;
    }
    std::byte* start = blocks_[current_].bytes.get() + used_;
    used_ += need;
    last_ = start + kHeader;
    size_of(last_) = bytes;
    return last_;
}

void* ParseArena::allocate(std::size_t bytes) {
    std::byte* pointer = take(bytes);
    // Reused blocks still hold old bytes, and the parser expects calloc's zeroes.
    std::memset(pointer, 0, bytes);
    return pointer;
}

void* ParseArena::reallocate(void* old, std::size_t bytes) {
    if (old == nullptr) return take(bytes);
    if (!owns(old)) return std::realloc(old, bytes);
    const std::size_t size = size_of(old);
    // The latest allocation grows where it is while its block has room.
    if (old == last_) {
        // last_ lies in the current block, since take() sets both together.
        const std::size_t start = static_cast<std::size_t>(last_ - kHeader - blocks_[current_].bytes.get());
        const std::size_t need = kHeader + aligned(std::max<std::size_t>(bytes, 1));
        if (blocks_[current_].size - start >= need) {
            used_ = start + need;
            size_of(old) = bytes;
            return old;
        }
    }
    std::byte* moved = take(bytes);
    std::memcpy(moved, old, std::min(size, bytes));
    return moved;
}

void ParseArena::release(void* pointer) {
    if (pointer == nullptr) return;
    if (!owns(pointer)) {
        std::free(pointer);
        return;
    }
    // The latest allocation is taken back at once; the others wait for reset().
    if (pointer == last_) {
        used_ = static_cast<std::size_t>(last_ - kHeader - blocks_[current_].bytes.get());
        // The piece before it is not recorded, so only one step can be undone.
        last_ = nullptr;
    }
}

}  // namespace vantu::ui
