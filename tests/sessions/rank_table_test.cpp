/*
 * Checks that a rank table read from the text ranks file and the same table mapped from its binary
 * form give identical answers. The first test builds from text, writes the binary file, maps it,
 * compares both views token by token, then moves the mapped table and writes it out again for a
 * byte comparison. The second feeds small faulty ranks files to the text reader and pins the exact
 * error.
 */
#include "sessions/rank_table.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_folders.hpp"
#include "sessions/sessions_test_support.hpp"
#include "sessions/tokenizer.hpp"

namespace vantu::sessions {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Every rank's token is found again at its rank, and both views agree.
void expect_same_ranks(const RankView& built, const RankView& mapped) {
    // Both counts are asserted first, because built.count bounds the loop that also indexes the
    // mapped view.
    ASSERT_EQ(built.count, kCl100kRankCount);
    ASSERT_EQ(mapped.count, built.count);
    EXPECT_EQ(mapped.max_token_length, built.max_token_length);
    for (Rank rank = 0; rank < built.count; ++rank) {
        ASSERT_EQ(mapped.token(rank), built.token(rank)) << rank;
        ASSERT_EQ(built.find(built.token(rank)), rank);
        ASSERT_EQ(mapped.find(built.token(rank)), rank);
    }
    // One byte longer than the longest token, so this probe cannot match at any rank.
    EXPECT_EQ(built.find(std::string(built.max_token_length + 1, 'a')), kNoRank);
    EXPECT_EQ(built.find("\xff\xfe\xfd\xfc\xfb"), kNoRank);
}

TEST(RankTable, MappedTableHoldsTheRanksAndWritesBackTheSameBytes) {
    const auto source = find_tokenizer_data();
    ASSERT_TRUE(source);
    fakes::TempDir dir("vantu-rank-table");
    const fs::path table = dir.path() / kTokenizerTableFile;
    const fs::path again = dir.path() / "again.ranks";

    const RankTable built = RankTable::from_ranks_file(*source);
    EXPECT_FALSE(built.mapped());
    built.write_binary(table, kCl100kRanksSha256);
    std::optional<RankTable> mapped = RankTable::map_binary(table);
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->mapped());
    expect_same_ranks(built.view(), mapped->view());

    // The view stays valid when the table moves.
    const RankTable moved = std::move(*mapped);
    // Destroys the moved-from table, so the lookup below would fail if the view still leaned on
    // that object.
    mapped.reset();
    EXPECT_EQ(moved.view().find(built.view().token(1000)), 1000u);
    moved.write_binary(again, kCl100kRanksSha256);
    EXPECT_EQ(read_bytes(again), read_bytes(table));
    EXPECT_THROW(moved.write_binary(again, "abc"), std::runtime_error);
}

TEST(RankTable, BrokenRankFilesNameTheFault) {
    fakes::TempDir dir("vantu-rank-table");
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // after the file's path
    };
    // IQ== and Ig== are valid base64 for one byte each, so the rank or the line's form is at fault
    // in those rows. Ranks start at 0, which makes 100256 the first one past the end. The blank
    // line in the last row is skipped, not called malformed: two ranks are still found.
    const Case cases[] = {
        {"malformed", "IQ== 0\nnot base64! 1\n", ": malformed line 2"},
        {"no rank", "IQ==\n", ": malformed line 1"},
        {"twice", "IQ== 0\nIg== 0\n", ": rank 0 out of place on line 2"},
        {"beyond", "IQ== 100256\n", ": rank 100256 out of place on line 1"},
        {"partial", "IQ== 0\n\nIg== 1\n", ": expected 100256 ranks, found 2"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.path() / c.name;
        write_bytes(file, c.content);
        try {
            RankTable::from_ranks_file(file);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), file.string() + c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace vantu::sessions
