// The file tools on old texts larger than a whole read may be, and previews of
// very many lines: each within a bound on memory, whatever the file holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/shown_text.hpp"
#include "fakes/peak_memory.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using testing::SessionDirTest;

const Json none;
constexpr long long kMiB = 1ll << 20;

class FileToolBounds : public SessionDirTest {
protected:
    fs::path at(const std::string& name) { return dir_.path() / name; }
    // `head` followed by zero bytes (no line break among them) up to `size`, made
    // sparse so a file of hundreds of megabytes costs neither time nor disk.
    void make_large(const std::string& name, const std::string& head, long long size) {
        testing::write_bytes(at(name), head);
        ASSERT_EQ(::truncate(at(name).c_str(), size), 0);
    }
    // What `work` returned and printed, without colours, measured in a child.
    static fakes::ChildRun measured(const std::function<Json()>& work) {
        return fakes::run_measuring_memory([&work] {
            ::testing::internal::CaptureStdout();
            const Json result = work();
            return common::dumps(result) + "\n" + common::strip_ansi(::testing::internal::GetCapturedStdout());
        });
    }
};

// A log read when it was small and grown to 600 MB since: `edit` and `multi_edit`
// refuse it without reading it, and say what to do instead.
TEST_F(FileToolBounds, EditsOfAFileGrownPastTheReadLimitAreRefusedWithoutReadingIt) {
    make_large("app.log", "started\n", 600 * kMiB);
    mark_file_read(at("app.log").string());
    const std::string refusal =
        R"({"success": false, "error": "File is 600 MB, too large to edit (over 50 MB): rewrite it with write, or )"
        R"(change it with a command"})"
        "\n";
    const struct {
        const char* tool;
        std::function<Json()> call;
    } calls[] = {
        {"edit", [] { return edit("app.log", "started", "begun"); }},
        {"multi_edit",
         [] {
             return multi_edit("app.log", Json::array({{{"old_text", "started"}, {"new_text", "x"}}}));
         }},
    };
    for (const auto& call : calls) {
        const fakes::ChildRun run = measured(call.call);
        EXPECT_EQ(run.text, refusal) << call.tool;
        EXPECT_LT(run.peak_kib, 100u * 1024) << call.tool << ": peak resident KiB";
    }
    EXPECT_EQ(fs::file_size(at("app.log")), 600u * kMiB);
    std::string head(8, '\0');
    std::ifstream(at("app.log"), std::ios::binary).read(head.data(), 8);
    EXPECT_EQ(head, "started\n");
}

// `write` of 18 bytes over it writes them; the preview counts the old lines in
// pieces and says why it shows no diff.
TEST_F(FileToolBounds, WriteOverAFileTooLargeToReadWritesAndPreviewsItsSummary) {
    make_large("app.log", "one\ntwo\n", 600 * kMiB);
    const std::string text = "eighteen bytes!!!\n";
    const fakes::ChildRun run = measured([&text] { return write("app.log", text, none); });
    EXPECT_EQ(run.text, R"({"success": true, "file_path": "app.log", "bytes_written": 18, "diff_displayed": true})"
                        "\n\n• Edited app.log (+1 -3)\n"
                        "diff not shown: the old text is 600 MB, too large to compare\n\n");
    EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB";
    EXPECT_EQ(testing::read_bytes(at("app.log")), text);
}

// The old text is still checked as UTF-8 before anything is written: a byte that
// is not, near the end of a large file, fails the write and leaves the file.
TEST_F(FileToolBounds, WriteOverALargeFileThatIsNotUtf8IsRefusedAndTheFileKept) {
    const long long size = 60 * kMiB;
    make_large("data.bin", "head\n", size);
    {
        std::fstream file(at("data.bin"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(size - 3);
        file.put('\xff');
    }
    const fakes::ChildRun run = measured([] { return write("data.bin", "new\n", none); });
    EXPECT_EQ(run.text, R"({"success": false, "error": "'utf-8' codec can't decode byte 0xff in position )" +
                            std::to_string(size - 3) +
                            R"(: invalid utf-8 data", "hint": "Check that the file path is valid and you have write )"
                            R"(permissions"})"
                            "\n");
    EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB";
    const std::string kept = testing::read_bytes(at("data.bin"));
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(kept.substr(0, 5), "head\n");
    EXPECT_EQ(kept[static_cast<std::size_t>(size - 3)], '\xff');
}

// 10,000,002 one-letter lines, the first and the last changed: the two texts
// share no line at either end, and the lines between are far too many to align.
// The preview is its summary, with the two changed lines counted, and the call
// stays within 30 MB and five times the 20 MB text.
TEST_F(FileToolBounds, WriteOfTenMillionLinesPreviewsItsSummaryWithinTheMemoryGoal) {
    constexpr std::size_t kLines = 10'000'002;
    {
        // Let go before the measured child is forked, which would hold it too.
        std::string old_text;
        old_text.reserve(2 * kLines);
        for (std::size_t n = 0; n < kLines; ++n) old_text += "a\n";
        testing::write_bytes(at("letters.txt"), old_text);
    }
    const fakes::ChildRun run = measured([] {
        std::string text;
        text.reserve(2 * kLines);
        text += "b\n";
        for (std::size_t n = 2; n < kLines; ++n) text += "a\n";
        text += "b\n";
        return write("letters.txt", Json(std::move(text)), none);
    });
    EXPECT_EQ(run.text,
              R"({"success": true, "file_path": "letters.txt", "bytes_written": 20000004, "diff_displayed": true})"
              "\n\n• Edited letters.txt (+2 -2)\ndiff too large to show\n\n");
    EXPECT_LT(run.peak_kib, (30u + 5u * 20u) * 1024) << "peak resident KiB";
    const std::string written = testing::read_bytes(at("letters.txt"));
    EXPECT_EQ(written.size(), 2 * kLines);
    EXPECT_EQ(written.substr(0, 4), "b\na\n");
    EXPECT_EQ(written.substr(written.size() - 4), "a\nb\n");
}

}  // namespace
}  // namespace vantu::tools
