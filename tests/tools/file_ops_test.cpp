/*
 * Checks the read, write, edit and multi_edit tools against real files: a test puts bytes on disk,
 * calls a tool, then compares the returned JSON record, and often the file's bytes, with literal
 * expectations. Relative names resolve against the session folder, which the tests share with the
 * files-read record. A whole read, the creation of a file or mark_file_read enters a file in that
 * record, and edit and multi_edit refuse a file that is not in it. Previews go to stdout, so calls
 * that may print run between CaptureStdout and GetCapturedStdout. Costly inputs run through
 * run_measuring_memory, which gives back both the text and the peak memory, and the last tests use
 * threads to check locking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/small_file_system.hpp"
#include "fakes/temp_folders.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using testing::SessionDirTest;

Json parse(const std::string& text) { return common::parse_json(text); }
// A null Json stands for an argument the caller left out, such as a range with no end_line.
const Json none;

// Gives each test short names inside the session folder. The helpers go to the disk directly, so
// setting up or checking a file leaves the files-read record alone; only read_whole goes through
// the tool.
class FileTools : public SessionDirTest {
protected:
    std::string abs(const std::string& name) { return (dir_.path() / name).string(); }
    void make(const std::string& name, const std::string& bytes) { testing::write_bytes(dir_.path() / name, bytes); }
    std::string bytes(const std::string& name) { return testing::read_bytes(dir_.path() / name); }
    // With neither start nor end given, read takes its whole-file path, which has its own record
    // ("lines", "truncated") and its own size limit.
    Json read_whole(const std::string& name) { return read(name, none, none); }
};

TEST_F(FileTools, LineRanges) {
    make("three.txt", "one\ntwo\nthree\n");
    struct Case {
        Json start, end;
        std::string expected;
    } cases[] = {
        {2, none,
         R"({"success": true, "file_path": "three.txt", "content": "two\nthree\n", "total_lines": 3, "start_line": 2, "end_line": 3, "lines_read": 2})"},
        {3, none,
         R"({"success": true, "file_path": "three.txt", "content": "three\n", "total_lines": 3, "start_line": 3, "end_line": 3, "lines_read": 1})"},
        {4, none, R"({"success": false, "error": "Invalid start_line: 4"})"},
        {-2, none, R"({"success": false, "error": "Invalid start_line: -2"})"},
        {1, 4, R"({"success": false, "error": "Invalid end_line: 4"})"},
        {3, 2,
         R"({"success": true, "file_path": "three.txt", "content": "", "total_lines": 3, "start_line": 3, "end_line": 2, "lines_read": 0})"},
        {1, -1,
         R"({"success": true, "file_path": "three.txt", "content": "one\ntwo\n", "total_lines": 3, "start_line": 1, "end_line": -1, "lines_read": 2})"},
        {0, 0,
         R"({"success": true, "file_path": "three.txt", "content": "one\ntwo\nthree\n", "total_lines": 3, "start_line": 1, "end_line": 3, "lines_read": 3})"},
        {1.5, none,
         R"({"success": false, "error": "slice indices must be integers or None or have an __index__ method", "hint": "Check that the file path is correct and the file is readable"})"},
    };
    // Putting both sides through dumps compares the complete record as text, so an extra or
    // missing key fails as well as a wrong value.
    for (const auto& c : cases) {
        EXPECT_EQ(common::dumps(read("three.txt", c.start, c.end)), common::dumps(parse(c.expected)))
            << c.start << " " << c.end;
    }
    // None of the range reads above entered the file in the record, not even 0 to 0, which
    // returned its full content. Editing would still need a whole read.
    EXPECT_FALSE(has_file_been_read(abs("three.txt")));
    make("empty.txt", "");
    EXPECT_EQ(read("empty.txt", none, 1)["error"], "Invalid start_line: None");
    EXPECT_EQ(common::dumps(read_whole("empty.txt")),
              R"({"success": true, "file_path": "empty.txt", "content": "", "lines": 0, "truncated": false})");
}

// Vertical tab, form feed and U+2028 end a line for the count but stay in the content, while CR LF
// and a lone CR become "\n". So "x\r\ny\rz" is 3 lines, and a last line counts with or without its
// line end: "a\nb" and "a\nb\n" are both 2.
TEST_F(FileTools, WholeReadsCountLinesAndConvertLineEnds) {
    struct Case {
        std::string bytes;
        std::string content;
        int lines;
    } cases[] = {
        {"a\nb", "a\nb", 2},
        {"a\nb\n", "a\nb\n", 2},
        {"\n", "\n", 1},
        {"x\r\ny\rz", "x\ny\nz", 3},
        {"a\x0b"
         "b\x0c"
         "c",
         "a\x0b"
         "b\x0c"
         "c",
         3},
        {"p\u2028q", "p\u2028q", 2},
    };
    for (const auto& c : cases) {
        make("f.txt", c.bytes);
        Json result = read_whole("f.txt");
        EXPECT_EQ(result["content"], c.content);
        EXPECT_EQ(result["lines"], c.lines);
    }
    EXPECT_TRUE(has_file_been_read(abs("f.txt")));
}

// Messages repeat the path as the caller gave it for a missing file, but give the absolute path
// for a directory. An empty path resolves to the session folder itself, hence the directory error.
TEST_F(FileTools, ReadFailures) {
    // The bytes 'o' and 'k' take positions 0 and 1, so the first undecodable byte, 0xff, is
    // reported at position 2.
    make("bad.txt", "ok\xff\xfe");
    fs::create_directories(dir_.path() / "folder");
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"nope.txt", R"({"success": false, "error": "File not found: nope.txt"})"},
        {"bad.txt",
         R"({"success": false, "error": "'utf-8' codec can't decode byte 0xff in position 2: invalid utf-8 data", "hint": "Check that the file path is correct and the file is readable"})"},
        {"folder", R"({"success": false, "error": "Is a directory: ')" + abs("folder") +
                       R"('", "hint": "Check that the file path is correct and the file is readable"})"},
        {"", R"({"success": false, "error": "Is a directory: ')" + dir_.path().string() +
                 R"('", "hint": "Check that the file path is correct and the file is readable"})"},
        {"~/x.txt", R"({"success": false, "error": "File not found: ~/x.txt"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::dumps(read_whole(c.path)), common::dumps(parse(c.expected))) << c.path;
}

// Devices, FIFOs and sockets are refused without blocking; a directory keeps its record.
TEST_F(FileTools, FilesThatAreNotFiles) {
    // Opening a FIFO to read normally blocks until a writer opens it, and /dev/zero never reaches
    // an end, so a tool that opened and read these like plain files would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(abs("pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because strcpy also writes the terminating NUL into sun_path. When
    // the temporary folder's path is too long for a socket address, the socket case is left out
    // and the others still run.
    const bool has_socket = abs("sock").size() < sizeof address.sun_path;
    if (has_socket) {
        std::strcpy(address.sun_path, abs("sock").c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::vector<std::string> special = {"/dev/zero", abs("pipe"), "/dev/full"};
    if (has_socket) special.push_back(abs("sock"));
    ::testing::internal::CaptureStdout();
    for (const std::string& path : special) {
        // The path is placed in the JSON text as it is, with no escaping, so this expectation
        // holds only for paths free of quotes, backslashes and control characters.
        const std::string refused = R"({"success": false, "error": "Not a regular file: )" + path + R"("})";
        EXPECT_EQ(common::dumps(read_whole(path)), refused);
        EXPECT_EQ(common::dumps(read(path, 1, 2)), refused);
        EXPECT_EQ(common::dumps(write(path, "x", none)), refused);
        EXPECT_EQ(common::dumps(edit(path, "a", "b")), refused);
        EXPECT_EQ(common::dumps(multi_edit(path, parse(R"([{"old_text": "a", "new_text": "b"}])"))), refused);
    }
    ::testing::internal::GetCapturedStdout();
    ::close(sock);
    // A directory is not a regular file either, but it must keep its own, more telling message.
    fs::create_directory(dir_.path() / "folder");
    EXPECT_EQ(read_whole("folder")["error"], "Is a directory: '" + abs("folder") + "'");
}

// Above 50 MB a whole read is refused; a line range is read as a stream.
TEST_F(FileTools, LargeFilesAreReadInLineRanges) {
    const std::string filler(1000, '.');
    {
        // Long lines keep the test quick; every third ends in CR LF.
        std::string text;
        for (int i = 1; text.size() <= (50u << 20); ++i) {
            text += "entry " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n") + filler + "\n";
        }
        // The last line has no line end, so the tail read below also checks that an unterminated
        // line is counted and returned.
        text += "last";
        testing::write_bytes(dir_.path() / "large.log", text);
    }
    const auto size = fs::file_size(dir_.path() / "large.log");
    const Json whole = read_whole("large.log");
    // The size is rounded up to whole MiB: a file a few bytes over 50 MiB is reported as 51 MB,
    // never as the 50 MB that would be allowed.
    EXPECT_EQ(common::dumps(whole), R"({"success": false, "error": "File is )" +
                                        std::to_string((size + (1 << 20) - 1) >> 20) +
                                        R"j( MB: read it in line ranges (start_line, end_line)"})j");
    const Json range = read("large.log", 50001, 50004);
    ASSERT_EQ(range["success"], true) << common::dumps(range);
    EXPECT_EQ(range["content"], "entry 25001\n" + filler + "\nentry 25002\n" + filler + "\n");
    EXPECT_EQ(range["lines_read"], 4);
    const long long total = range["total_lines"];
    const Json tail = read("large.log", total, none);
    EXPECT_EQ(tail["content"], "last");
    EXPECT_EQ(tail["lines_read"], 1);
    EXPECT_EQ(read("large.log", 1, -total + 1)["content"], "entry 1\n") << "a range counted from the end";
}

// A line too long for one read is never gathered: a range holding it, or a range
// larger than a whole read may be, is refused with advice; other ranges work.
TEST_F(FileTools, OverlongLinesAndRangesAreRefused) {
    {
        std::string text = "first\n" + std::string(51u << 20, 'x') + "\n" + std::string(30u << 20, 'y') + "\n" +
                           std::string(30u << 20, 'z') + "\n";
        for (int i = 1; i <= 1000; ++i) text += "after " + std::to_string(i) + "\n";
        testing::write_bytes(dir_.path() / "lines.txt", text);
    }
    const std::string line_refusal =
        R"({"success": false, "error": "Line 2 is over 50 MB, too long to read: read other line ranges (start_line, end_line), or search the file with grep"})";
    EXPECT_EQ(common::dumps(read("lines.txt", 2, 3)), line_refusal);
    EXPECT_EQ(common::dumps(read("lines.txt", 1, none)), line_refusal);
    EXPECT_EQ(
        common::dumps(read("lines.txt", 3, 4)),
        R"j({"success": false, "error": "Lines 3 to 4 are over 50 MB: read them in smaller line ranges (start_line, end_line)"})j");
    EXPECT_EQ(
        common::dumps(read("lines.txt", 3, none)),
        R"j({"success": false, "error": "Lines 3 to the end are over 50 MB: read them in smaller line ranges (start_line, end_line)"})j");

    EXPECT_EQ(common::dumps(read("lines.txt", 1, 1)),
              R"({"success": true, "file_path": "lines.txt", "content": "first\n", "total_lines": 1004, )"
              R"("start_line": 1, "end_line": 1, "lines_read": 1})");
    EXPECT_EQ(read("lines.txt", 5, 6)["content"], "after 1\nafter 2\n");
    const Json back = read("lines.txt", 1003, -1);
    EXPECT_EQ(back["content"], "after 999\n") << "a range counted from the end";
    EXPECT_EQ(read("lines.txt", 1005, none)["error"], "Invalid start_line: 1005");

    // Decoding stays strict over the whole file, lines not asked for included.
    testing::write_bytes(dir_.path() / "bad.txt", "ok\n" + std::string(51u << 20, 'x') + "\xff\n");
    // The position counts from the start of the file, not of the line: 3 bytes of "ok\n" plus the
    // 51 MiB of 'x' before the bad byte.
    EXPECT_EQ(read("bad.txt", 1, 1)["error"], "'utf-8' codec can't decode byte 0xff in position " +
                                                  std::to_string(3 + (51u << 20)) + ": invalid utf-8 data");
}

// The 2 GB line of a sparse file: the refusal comes after reading just past the
// limit, in bounded memory.
TEST_F(FileTools, RangeOfAHugeSparseFileIsRefusedInBoundedMemory) {
    testing::write_bytes(dir_.path() / "big.bin", "");
    ASSERT_EQ(::truncate((dir_.path() / "big.bin").c_str(), 2ll << 30), 0);
    const fakes::ChildRun run = fakes::run_measuring_memory([] { return common::dumps(read("big.bin", 1, 2)); });
    EXPECT_EQ(
        run.text,
        R"({"success": false, "error": "Line 1 is over 50 MB, too long to read: read other line ranges (start_line, end_line), or search the file with grep"})");
    // 64 MiB leaves 14 MiB above the 50 MiB a line may take, so gathering much more than the limit
    // before refusing would show here.
    EXPECT_LT(run.peak_kib, 64u * 1024) << "peak resident KiB";
}

// Every line break, and line ends converted: a range is the whole read's lines joined.
TEST_F(FileTools, RangesAreTheWholeReadsLines) {
    // The text holds 11 lines, one of them empty and the last without a line end. The literal is
    // split after some escapes because a hex escape takes in each hex digit that follows it:
    // "\x0bd" would be read as one escape, not as \x0b and 'd'.
    make("breaks.txt",
         "a\r\nb\rc\x0b"
         "d\x0c"
         "e\x1c"
         "f\xc2\x85g\xe2\x80\xa8h\xe2\x80\xa9i\n\nlast");
    const Json whole = read_whole("breaks.txt");
    // The lines are split from the content the whole read returned, where line ends are already
    // converted, so the joined text below can be compared with a range directly.
    const auto lines = common::split_lines_all(whole["content"].get<std::string>(), /*keep_ends=*/true);
    ASSERT_EQ(whole["lines"], lines.size());
    const long long total = static_cast<long long>(lines.size());
    // Goes through each non-empty range, 66 of them for 11 lines, so a slip at either edge of a
    // range or at one kind of line break can't go unnoticed.
    for (long long start = 1; start <= total; ++start) {
        for (long long end = start; end <= total; ++end) {
            std::string joined;
            for (long long i = start - 1; i < end; ++i) joined += lines[static_cast<std::size_t>(i)];
            const Json range = read("breaks.txt", start, end);
            EXPECT_EQ(range["content"], joined) << start << ".." << end;
            EXPECT_EQ(range["total_lines"], total);
        }
    }
    EXPECT_EQ(read("breaks.txt", 2, -1)["content"],
              "b\nc\x0b"
              "d\x0c"
              "e\x1c"
              "f\xc2\x85g\xe2\x80\xa8h\xe2\x80\xa9i\n\n");

    // The file's own fault is told before a faulty line number, as a whole read tells it.
    make("bad.txt", "ok\n\xff");
    EXPECT_EQ(read("bad.txt", 1.5, none)["error"],
              "'utf-8' codec can't decode byte 0xff in position 3: invalid utf-8 data");
}

// Fifty million empty lines: a range of two is read without a string per line.
TEST_F(FileTools, RangeOfManyShortLinesIsReadInBoundedMemory) {
    // 50,000,000 bytes is a little under 50 MiB (52,428,800), so size alone does not refuse this
    // file. The strain is in the number of lines: at 24 bytes or more for a string object, one per
    // line would take over 1 GB.
    make("empty-lines.txt", std::string(50000000, '\n'));
    const fakes::ChildRun run =
        fakes::run_measuring_memory([] { return common::dumps(read("empty-lines.txt", 1, 2)); });
    EXPECT_EQ(run.text,
              R"({"success": true, "file_path": "empty-lines.txt", "content": "\n\n", "total_lines": 50000000, )"
              R"("start_line": 1, "end_line": 2, "lines_read": 2})");
    EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB";
}

// Lines "line 0000001" to "line 1000000" (13 MB), the one way or with `word` in
// place of "line".
std::string million_lines(const std::string& word = "line") {
    std::string text;
    text.reserve(13'000'000);
    char number[16];
    for (int n = 1; n <= 1'000'000; ++n) {
        std::snprintf(number, sizeof number, " %07d\n", n);
        text += word;
        text += number;
    }
    return text;
}

// Replacing every line of a file of a million: the preview is the title and one
// dim line, the file is written, and the call stays within a few times the file.
TEST_F(FileTools, WriteReplacingAMillionLinesPreviewsItsSummaryInBoundedMemory) {
    make("big.txt", million_lines());
    const fakes::ChildRun run = fakes::run_measuring_memory([] {
        // The new text is built inside the measured call, so its 13 MB count towards the peak
        // checked below.
        const Json content = million_lines("LINE");
        ::testing::internal::CaptureStdout();
        // The preview is printed where the call runs, so it is captured there and sent back as
        // part of the returned text, after the record.
        const Json result = write("big.txt", content, none);
        return common::dumps(result) + "\n" + common::strip_ansi(::testing::internal::GetCapturedStdout());
    });
    EXPECT_EQ(run.text,
              R"({"success": true, "file_path": "big.txt", "bytes_written": 13000000, "diff_displayed": true})"
              "\n\n• Edited big.txt (+1000000 -1000000)\ndiff too large to show\n\n");
    // The file is about 12.4 MiB, so the bound is roughly ten times its size, covering the old
    // text, the new text and the work of comparing them.
    EXPECT_LT(run.peak_kib, 130u * 1024) << "peak resident KiB";
    EXPECT_TRUE(bytes("big.txt") == million_lines("LINE"));
}

// One line of the million edited: the preview is drawn as ever, in bounded memory.
TEST_F(FileTools, OneLineEditOfAMillionLinesPreviewsItInBoundedMemory) {
    make("big.txt", million_lines());
    // Without this record the edit would be refused. Setting it directly spares a whole read of
    // the file.
    mark_file_read(abs("big.txt"));
    const fakes::ChildRun run = fakes::run_measuring_memory([] {
        ::testing::internal::CaptureStdout();
        const Json result = edit("big.txt", "line 0500000\n", "edited\n");
        return common::dumps(result) + "\n" + common::strip_ansi(::testing::internal::GetCapturedStdout());
    });
    // The rule character takes three bytes in UTF-8 and doesn't fit in a char, so 60 dashes are
    // made first and then replaced.
    const std::string rule = common::replace_all(std::string(60, '-'), "-", "─");
    std::string expected = R"({"success": true, "file_path": "big.txt", "chars_replaced": 13, "chars_added": 7, )"
                           R"("diff_displayed": true})"
                           "\n\n• Edited big.txt (+1 -1)\n" +
                           rule + "\n@@ -499997,7 +499997,7 @@\n";
    for (int n = 499997; n <= 500003; ++n) {
        if (n == 500000) {
            expected += "     │-line 0500000\n     │+edited\n";
            continue;
        }
        // These numbers have six digits, so the literal 0 before them completes the seven-digit
        // form that million_lines writes.
        expected += std::to_string(n) + " │ line 0" + std::to_string(n) + "\n";
    }
    expected += rule + "\n\n";
    EXPECT_EQ(run.text, expected);
    EXPECT_LT(run.peak_kib, 130u * 1024) << "peak resident KiB";
    EXPECT_EQ(bytes("big.txt").substr(13 * 499998, 13 + 7 + 13), "line 0499999\nedited\nline 0500001\n");
}

// bytes_written counts characters: "héllo" gives 5 although it takes 6 bytes in UTF-8. A new file
// prints no preview and goes into the files-read record, so it can be edited without a read.
TEST_F(FileTools, WriteNewAndExistingFiles) {
    ::testing::internal::CaptureStdout();
    Json created = write("deep/er/new.txt", "héllo", none);
    std::string printed_for_new = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(common::dumps(created),
              R"({"success": true, "file_path": "deep/er/new.txt", "bytes_written": 5, "new_file": true})");
    EXPECT_EQ(printed_for_new, "");
    EXPECT_EQ(bytes("deep/er/new.txt"), "héllo");
    EXPECT_TRUE(has_file_been_read(abs("deep/er/new.txt")));

    ::testing::internal::CaptureStdout();
    // Writing the same text again still counts as replacing a file: the record reports a displayed
    // diff, and a preview is printed.
    Json replaced = write("deep/er/new.txt", "héllo", true);
    std::string preview = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(common::dumps(replaced),
              R"({"success": true, "file_path": "deep/er/new.txt", "bytes_written": 5, "diff_displayed": true})");
    EXPECT_EQ(preview.front(), '\n');
    EXPECT_EQ(preview.back(), '\n');

    make("crlf.txt", "a\r\nb\r\n");
    // The read turns CR LF into "\n", and write stores text as given, so reading a file and
    // writing it back leaves it with LF line ends.
    Json text = read_whole("crlf.txt")["content"];
    ::testing::internal::CaptureStdout();
    write("crlf.txt", text, none);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes("crlf.txt"), "a\nb\n");
}

TEST_F(FileTools, WriteFailures) {
    make("bad.txt", "\xff");
    fs::create_directories(dir_.path() / "folder");
    EXPECT_EQ(
        common::dumps(write("missing/x.txt", "x", false)),
        common::dumps(parse(
            R"({"success": false, "error": "Parent directory does not exist: )" + abs("missing") +
            R"j(", "hint": "Use create_directories=True to auto-create parent directories, or create them manually with bash('mkdir -p ...')"})j")));
    // With directory creation turned off, a failed write must not leave the parent folder behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));

    ::testing::internal::CaptureStdout();
    // The existing file has to decode as UTF-8 before it can be replaced, so this write fails and
    // the byte 0xff stays. None of the three failures prints a preview.
    Json over_bad = write("bad.txt", "new", none);
    Json over_dir = write("folder", "new", none);
    Json not_text = write("t.txt", 5, none);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(over_bad["hint"], "Check that the file path is valid and you have write permissions");
    EXPECT_EQ(bytes("bad.txt"), "\xff");
    EXPECT_EQ(over_dir["error"], "Is a directory: '" + abs("folder") + "'");
    EXPECT_EQ(not_text["error"], "write() argument must be str, not int");
    EXPECT_FALSE(fs::exists(dir_.path() / "t.txt"));
}

// old_text must occur exactly once, counted from the left without overlap: "aa" is found once in
// "aaa", giving "ba". An empty old_text occurs at each gap between characters, so 5 characters
// give 6 matches, while an empty file gives 1 and the edit succeeds. Matching runs on text with
// converted line ends, so "a\r\nb" is never found; a successful edit saves the file with "\n", and
// a refused one leaves CR LF in place.
TEST_F(FileTools, EditRecords) {
    const std::string read_first =
        R"({"success": false, "error": "You must use the Read tool to read this file before editing it", "hint": "Use read(file_path='f.txt') first to see the file contents"})";
    struct Case {
        std::string label;
        std::string before;
        bool read_first;
        Json old_text, new_text;
        std::string expected;
        std::string after;
    } cases[] = {
        {"not read", "abc", false, "b", "x", read_first, "abc"},
        {"replaces once", "abc", true, "b", "XY",
         R"({"success": true, "file_path": "f.txt", "chars_replaced": 1, "chars_added": 2, "diff_displayed": true})",
         "aXYc"},
        {"no overlap", "aaa", true, "aa", "b",
         R"({"success": true, "file_path": "f.txt", "chars_replaced": 2, "chars_added": 1, "diff_displayed": true})",
         "ba"},
        {"missing text", "abc", true, "z", "x",
         R"({"success": false, "error": "old_text not found in file", "hint": "Make sure old_text exactly matches the content"})",
         "abc"},
        {"twice", "abab", true, "ab", "x",
         R"({"success": false, "error": "old_text appears 2 times in file", "hint": "Provide more context in old_text to make it unique"})",
         "abab"},
        {"empty old text", "héllo", true, "", "x",
         R"({"success": false, "error": "old_text appears 6 times in file", "hint": "Provide more context in old_text to make it unique"})",
         "héllo"},
        {"empty file", "", true, "", "new",
         R"({"success": true, "file_path": "f.txt", "chars_replaced": 0, "chars_added": 3, "diff_displayed": true})",
         "new"},
        {"same text", "abc", true, "b", "b",
         R"({"success": true, "file_path": "f.txt", "chars_replaced": 1, "chars_added": 1, "diff_displayed": true})",
         "abc"},
        {"crlf file", "a\r\nb\r\n", true, "a\nb", "c\nd",
         R"({"success": true, "file_path": "f.txt", "chars_replaced": 3, "chars_added": 3, "diff_displayed": true})",
         "c\nd\n"},
        {"crlf text", "a\r\nb\r\n", true, "a\r\nb", "x",
         R"({"success": false, "error": "old_text not found in file", "hint": "Make sure old_text exactly matches the content"})",
         "a\r\nb\r\n"},
        {"not text", "abc", true, 5, "x", R"({"success": false, "error": "old_text must be str, not int"})", "abc"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh folder per case, so the files-read record starts without the file.
        fakes::TempDir fresh;
        // edit is given the bare name "f.txt", so the session folder has to move to the new folder
        // for the name to reach this case's file.
        set_session_cwd(fresh.path());
        testing::write_bytes(fresh.path() / "f.txt", c.before);
        if (c.read_first) mark_file_read((fresh.path() / "f.txt").string());
        ::testing::internal::CaptureStdout();
        Json result = edit("f.txt", c.old_text, c.new_text);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(common::dumps(result), common::dumps(parse(c.expected))) << c.label;
        EXPECT_EQ(testing::read_bytes(fresh.path() / "f.txt"), c.after) << c.label;
        ++n;
    }
}

TEST_F(FileTools, ReadFirstRule) {
    make("f.txt", "one\ntwo\n");
    fs::create_directories(dir_.path() / "folder");
    // A range read shows only part of the file, so it doesn't satisfy the read-first rule.
    read("f.txt", 1, 1);
    EXPECT_EQ(edit("f.txt", "one", "1")["error"], "You must use the Read tool to read this file before editing it");
    // The record is checked before the kind of file, so a folder gets the read-first message
    // rather than the directory one.
    EXPECT_EQ(edit("folder", "one", "1")["error"], "You must use the Read tool to read this file before editing it");
    read_whole("f.txt");
    ::testing::internal::CaptureStdout();
    // The file was read by its relative name and is edited by its absolute one: the record goes by
    // the resolved file, not by the spelling. It also outlasts an edit, since the multi_edit below
    // needs no new read.
    EXPECT_EQ(edit(abs("f.txt"), "one", "1")["success"], true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(multi_edit("f.txt", parse(R"([{"old_text": "two", "new_text": "2"}])"))["success"], true);
    EXPECT_EQ(bytes("f.txt"), "1\n2\n");
}

// Each edit works on the result of the one before: "alpha one two" becomes "beta gamma one two",
// then "beta delta one two". On failure edits_applied tells how many edits matched before the
// faulty one, though nothing was saved. Unlike edit, an empty old_text is refused as missing; an
// empty new_text is valid and deletes.
TEST_F(FileTools, MultiEditIsAllOrNothing) {
    struct Case {
        std::string label;
        std::string edits;
        std::string expected;
        std::string after;
    } cases[] = {
        {"chained", R"([{"old_text": "alpha", "new_text": "beta gamma"}, {"old_text": "gamma", "new_text": "delta"}])",
         R"({"success": true, "file_path": "m.txt", "edits_applied": 2, "total_edits": 2, "backup_created": false})",
         "beta delta one two\n"},
        {"fails third",
         R"([{"old_text": "one", "new_text": "1"}, {"old_text": "two", "new_text": "2"}, {"old_text": "nine", "new_text": "9"}])",
         R"({"success": false, "error": "Edit #3: old_text not found in file", "edits_applied": 2, "hint": "Make sure old_text exactly matches the content"})",
         "alpha one two\n"},
        {"ambiguous", R"([{"old_text": "o", "new_text": "0"}])",
         R"({"success": false, "error": "Edit #1: old_text appears 2 times in file", "edits_applied": 0, "hint": "Provide more context in old_text to make it unique"})",
         "alpha one two\n"},
        {"empty old text", R"([{"old_text": "", "new_text": "x"}])",
         R"({"success": false, "error": "Edit #1: Missing 'old_text' or 'new_text'", "edits_applied": 0})",
         "alpha one two\n"},
        {"null new text", R"([{"old_text": "one", "new_text": "1"}, {"old_text": "two", "new_text": null}])",
         R"({"success": false, "error": "Edit #2: Missing 'old_text' or 'new_text'", "edits_applied": 1})",
         "alpha one two\n"},
        {"deletes", R"([{"old_text": " one", "new_text": ""}])",
         R"({"success": true, "file_path": "m.txt", "edits_applied": 1, "total_edits": 1, "backup_created": false})",
         "alpha two\n"},
        {"no edits", R"([])",
         R"({"success": true, "file_path": "m.txt", "edits_applied": 0, "total_edits": 0, "backup_created": false})",
         "alpha one two\n"},
        {"not a list", R"({"old_text": "one"})", R"({"success": false, "error": "edits must be a list, not dict"})",
         "alpha one two\n"},
    };
    for (const auto& c : cases) {
        make("m.txt", "alpha one two\r\n");
        mark_file_read(abs("m.txt"));
        ::testing::internal::CaptureStdout();
        Json result = multi_edit("m.txt", parse(c.edits));
        // multi_edit prints no preview, on success or on failure.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.label;
        EXPECT_EQ(common::dumps(result), common::dumps(parse(c.expected))) << c.label;
        // The file starts with CR LF. A success saves it with "\n", even for an empty list of
        // edits, while a failure must leave the original bytes, so the same visible text stands
        // for two different expectations.
        std::string after =
            c.after == "alpha one two\n" && !result["success"].get<bool>() ? "alpha one two\r\n" : c.after;
        EXPECT_EQ(bytes("m.txt"), after) << c.label;
    }
}

// On a full disk write, edit and multi_edit fail with the system's error and the
// file keeps every byte, with no temporary file left. A file written in place (it
// has another name) is refused before a byte is written, also when it would need
// no new block: its new text cannot be kept beside it meanwhile.
TEST(FileToolsOnAFullDisk, EachFailsAndTheFileKeepsItsBytes) {
    fakes::SmallFileSystem disk(8);
    // Where the small file system can't be set up, the test is skipped with the reason it gives,
    // not failed.
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    const fs::path file = disk.path() / "notes.txt";
    std::string old_text;
    for (int i = 1; old_text.size() < 1400 * 1024; ++i) old_text += "line " + std::to_string(i) + "\n";
    testing::write_bytes(file, old_text);
    const fs::path linked = disk.path() / "linked.txt";
    const std::string linked_text = old_text.substr(0, 64 * 1024);
    testing::write_bytes(linked, linked_text);
    // A hard link gives the same file a second name. Moving a finished copy over one name would
    // leave the other name with the old text, so such a file has to be written in place.
    ASSERT_EQ(::link(linked.c_str(), (disk.path() / "same file.txt").c_str()), 0);
    mark_file_read(file.string());
    mark_file_read(linked.string());
    // Filling comes last, because the test files and the link need room themselves. It adds the
    // entry "filler" that the folder listings below expect.
    disk.fill();

    auto no_space = [](const fs::path& path) { return "[Errno 28] No space left on device: '" + path.string() + "'"; };
    auto edits = [](const std::string& old_text, const std::string& new_text) {
        // A braced list of pairs that start with a string becomes a JSON object, so this is an
        // array holding one edit.
        return Json::array({{{"old_text", old_text}, {"new_text", new_text}}});
    };
    struct Case {
        const char* name;
        std::function<Json()> call;
    } cases[] = {
        {"write", [&] { return write(file.string(), "line 0\n" + old_text, none); }},
        {"edit", [&] { return edit(file.string(), "line 1\n", "line one\n"); }},
        {"edit that shortens the file", [&] { return edit(file.string(), "line 2\n", ""); }},
        {"multi_edit", [&] { return multi_edit(file.string(), edits("line 3\n", "line three\n")); }},
    };
    // The full list of names, in sorted order, so a temporary file left behind by a failed call
    // would show as an extra entry.
    const std::vector<std::string> entries = {"filler", "linked.txt", "notes.txt", "same file.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        const Json result = c.call();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["error"], no_space(file));
        EXPECT_EQ(testing::read_bytes(file), old_text);
        EXPECT_EQ(fakes::names_in(disk.path()), entries);
    }

    const Json grown = multi_edit(linked.string(), edits("line 4\n", "line 4\n" + std::string(256 * 1024, 'x')));
    EXPECT_EQ(grown["error"], no_space(linked));
    EXPECT_EQ(testing::read_bytes(linked), linked_text);
    // The replacement has the same length, so writing over the old blocks would fit. It is still
    // refused, because a write that broke off halfway could not be undone.
    const Json same_size = multi_edit(linked.string(), edits("line 5\n", "LINE 5\n"));
    EXPECT_EQ(same_size["error"], no_space(linked));
    // Read through the other name, which must show the same untouched text.
    EXPECT_EQ(testing::read_bytes(disk.path() / "same file.txt"), linked_text);
    EXPECT_EQ(fakes::names_in(disk.path()), entries);
}

// A file that grows past the whole-read limit after its size was looked at is
// refused once the read passes the limit, as a large file is.
TEST_F(FileTools, AFileGrowingPastTheLimitWhileReadIsRefused) {
    // Ten bytes below 50 MiB, so the size check lets the file through and only the read itself can
    // notice the growth.
    make("growing.log", std::string((50u << 20) - 10, 'x'));
    std::unique_lock held = lock_file_for_update(dir_.path() / "growing.log");  // read takes it after the size check
    // Zero means the reader has not started yet. It is atomic because this thread polls it while
    // the reader sets it.
    std::atomic<pid_t> reader_id{0};
    Json result;
    std::thread reader([&] {
        reader_id = ::gettid();
        result = read_whole("growing.log");
    });
    // Past the size check once it waits for the lock.
    const std::string waiting = std::to_string(SYS_futex) + " ";
    bool at_the_lock = false;
    // Looks every 5 ms for up to 60 seconds, so a reader that never reaches the lock fails the
    // test instead of hanging it.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !at_the_lock && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        const pid_t id = reader_id;
        at_the_lock =
            id != 0 && testing::read_bytes("/proc/self/task/" + std::to_string(id) + "/syscall").starts_with(waiting);
    }
    if (at_the_lock) {
        // The stream closes at the end of this block, which puts the added bytes in the file
        // before the lock is released. 50 MiB - 10 plus 2 MiB rounds up to the 52 MB in the
        // expected message.
        std::ofstream more(dir_.path() / "growing.log", std::ios::binary | std::ios::app);
        more << std::string(2u << 20, 'y');
    }
    // Unlocking and joining come before the assertion: ASSERT_TRUE returns from the test on
    // failure, and destroying a thread that is still joinable ends the program. The join also
    // makes result ready to read here.
    held.unlock();
    reader.join();
    ASSERT_TRUE(at_the_lock) << "the read never came to the lock";
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result.value("error", ""), "File is 52 MB: read it in line ranges (start_line, end_line)");
}

// Parallel workers editing one file never lose each other's changes; run under
// ThreadSanitizer by `make tsan`.
TEST(Concurrency, ParallelEditsOfOneFileAreAllKept) {
    fakes::TempDir dir;
    const int workers = 8, per_worker = 10;
    std::string text;
    for (int w = 0; w < workers; ++w) {
        // Each of the 80 tokens is unique, and the brackets mark where it ends, so an edit always
        // has exactly one match whatever the other workers have changed.
        for (int i = 0; i < per_worker; ++i) text += "<" + std::to_string(w) + "-" + std::to_string(i) + ">\n";
    }
    fs::path file = dir.path() / "shared.txt";
    testing::write_bytes(file, text);
    // One mark made before the threads start serves them all, as the record belongs to the file
    // and not to a thread.
    mark_file_read(file.string());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    ::testing::internal::CaptureStdout();
    for (int w = 0; w < workers; ++w) {
        // The worker number is captured by value because the loop changes w while threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_worker; ++i) {
                std::string token = "<" + std::to_string(w) + "-" + std::to_string(i) + ">";
                // Odd steps use multi_edit and even ones edit, so the two tools also compete with
                // each other for the file.
                Json result =
                    i % 2 ? multi_edit(file.string(), Json::array({{{"old_text", token}, {"new_text", "done"}}}))
                          : edit(file.string(), token, "done");
                if (result["success"] != true) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, 0);
    std::string expected;
    // If two workers started from the same text, the later save would bring back the other's
    // token. 80 lines of "done" therefore mean that no change was lost, which the success flags
    // alone could not show.
    for (int n = 0; n < workers * per_worker; ++n) expected += "done\n";
    EXPECT_EQ(testing::read_bytes(file), expected);
}

}  // namespace
}  // namespace vantu::tools
