#include "ui/parse_arena.hpp"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vantu::ui {
namespace {

TEST(ParseArena, HandsOutZeroedMemoryGrowsItAndTakesItAllBack) {
    ParseArena arena;
    cmark_mem* mem = arena.mem();
    auto* first = static_cast<char*>(mem->calloc(10, 8));
    for (int i = 0; i < 80; ++i) EXPECT_EQ(first[i], 0);
    std::memset(first, 'a', 80);
    // The latest allocation grows where it is; an earlier one moves, its bytes kept.
    auto* grown = static_cast<char*>(mem->realloc(first, 400));
    EXPECT_EQ(grown, first);
    auto* second = static_cast<char*>(mem->calloc(1, 16));
    auto* moved = static_cast<char*>(mem->realloc(grown, 5u << 20));
    EXPECT_NE(moved, grown);
    EXPECT_EQ(std::string(moved, 80), std::string(80, 'a'));
    mem->free(second);
    mem->free(moved);
    // Memory the arena did not hand out goes to the general heap.
    void* outside = std::malloc(32);
    outside = mem->realloc(outside, 64);
    mem->free(outside);
    // After a reset the same memory is handed out again.
    arena.reset();
    EXPECT_EQ(mem->calloc(1, 8), static_cast<void*>(first));
}

}  // namespace
}  // namespace vantu::ui
