// What a read of a session file costs in memory: a short session gets a buffer
// of its own size, never one of a long session's pieces.
#include "sessions/session_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Appends `count` bytes `byte` to the file, a piece at a time.
void append_run(const fs::path& file, char byte, std::size_t count) {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string piece(1u << 20, byte);
    for (std::size_t left = count; left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        ASSERT_EQ(std::fwrite(piece.data(), 1, n, f), n);
        left -= n;
    }
    std::fclose(f);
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

// A line holding a raw NUL byte or longer than saving writes is damaged: it is
// handed over as kDamagedLine, never held, and the lines after it are read on;
// the holes of a sparse file are leapt, not read. A line of exactly the largest
// size is still a line.
TEST(SessionFileReads, ReadPastDamagedLinesAndHoldNoneOfThem) {
    fakes::TempDir dir("vantu-session-tail");
    const fs::path file = dir.path() / "s.jsonl";
    const std::string head = "one\ntwo\r\n";
    const std::string damaged(kDamagedLine);
    struct Case {
        std::string name;
        std::function<void()> add_tail;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"64 MiB of NUL bytes",
         [&] { ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(head.size() + (64u << 20))), 0); },
         {"one", "two", damaged}},
        {"a line holding a NUL byte, then lines",
         [&] { write_bytes(file, head + std::string("th\0ree\nfour\n", 12)); },
         {"one", "two", damaged, "four"}},
        {"5 GB of NUL bytes, then lines",
         [&] {
             ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(head.size()) + (off_t{5} << 30)), 0);
             append_run(file, '\n', 1);
             append_run(file, 'y', 3);
         },
         {"one", "two", damaged, "yyy"}},
        {"a line past the largest line",
         [&] { append_run(file, 'x', kLargestLineBytes + 1); },
         {"one", "two", damaged}},
        {"a line past the largest line, then lines",
         [&] {
             append_run(file, 'x', kLargestLineBytes + 1);
             append_run(file, '\n', 1);
             append_run(file, 'y', 3);
         },
         {"one", "two", damaged, "yyy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file, head);
        c.add_tail();
        std::vector<std::string> lines;
        EXPECT_LE(largest_allocation([&] { lines = read_session_lines(file); }), std::size_t{2} << 20);
        EXPECT_EQ(lines, c.lines);
        std::size_t count = 0;
        EXPECT_LE(largest_allocation([&] { count = count_session_lines(file); }), std::size_t{2} << 20);
        EXPECT_EQ(count, c.lines.size());
    }

    // The largest line itself, ended: a line, counted without being held.
    write_bytes(file, head);
    append_run(file, 'x', kLargestLineBytes);
    append_run(file, '\n', 1);
    std::size_t count = 0;
    EXPECT_LE(largest_allocation([&] { count = count_session_lines(file); }), std::size_t{2} << 20);
    EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace vantu::sessions
