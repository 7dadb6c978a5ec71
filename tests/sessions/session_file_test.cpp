// What a read of a session file costs in memory: a short session gets a buffer
// of its own size, never one of a long session's pieces.
#include "sessions/session_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fakes/temp_folders.hpp"
#include "sessions/sessions_test_support.hpp"

namespace {

// The largest single allocation this thread made while `counting` was on.
thread_local bool counting = false;
thread_local std::size_t largest = 0;

void* counted_allocation(std::size_t size) {
    if (counting && size > largest) largest = size;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace vantu::sessions {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

// The largest allocation `work` makes on this thread.
template <typename Work>
std::size_t largest_allocation(Work&& work) {
    largest = 0;
    counting = true;
    work();
    counting = false;
    return largest;
}

// A one-line session is read, counted and listed with a small buffer; a session
// longer than a piece is still read whole, line for line, in pieces.
TEST(SessionFileReads, AreSizedToTheFile) {
    fakes::TempDir dir("vantu-session-reads");
    const fs::path file = dir.path() / "s.jsonl";
    const std::string line = R"({"role": "user", "content": "say hi", "timestamp": "2026-01-02T03:04:05.000000"})";
    write_bytes(file, line + "\n");
    constexpr std::size_t kSmall = 16 * 1024;

    std::vector<std::string> lines;
    EXPECT_LE(largest_allocation([&] { lines = read_session_lines(file); }), kSmall);
    EXPECT_EQ(lines, std::vector<std::string>{line});
    std::size_t count = 0;
    EXPECT_LE(largest_allocation([&] { count = count_session_lines(file); }), kSmall);
    EXPECT_EQ(count, 1u);

    // 3 MiB of short lines, a CR LF among them: read in pieces, nothing lost at their seams.
    std::string long_session;
    std::size_t written = 0;
    while (long_session.size() < 3u * 1024 * 1024) {
        long_session += std::to_string(written);
        long_session += ++written % 1000 == 0 ? "\r\n" : "\n";
    }
    write_bytes(file, long_session);
    std::size_t seen = 0;
    bool in_order = true;
    for_each_session_line(file, [&](std::string_view text) { in_order = in_order && text == std::to_string(seen++); });
    EXPECT_TRUE(in_order);
    EXPECT_EQ(seen, written);
    EXPECT_EQ(count_session_lines(file), written);
}

}  // namespace
}  // namespace vantu::sessions
