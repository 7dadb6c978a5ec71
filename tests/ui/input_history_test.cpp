/*
 * Checks that inputs given to InputHistory reach its file and come back from it. A second object
 * on the same path plays the restarted program: the constructor reads the file, and add() has
 * written its entry by the time it returns. The file format is also tested directly through
 * parse() and format_entry(), and failing writes must harm neither the file nor the running
 * prompt. The fixture gives each test an empty folder of its own.
 */
#include "ui/input_history.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "fakes/file_size_limit.hpp"

namespace vantu::ui {
namespace {

namespace fs = std::filesystem;

class InputHistoryTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantu_history_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "input_history.txt"; }
    fs::path dir_;
};

TEST_F(InputHistoryTest, EntriesSurviveARestartWithTheirLineBreaks) {
    {
        InputHistory history(file());
        EXPECT_TRUE(history.entries().empty());
        history.add("first");
        // An empty input is not stored, so it is missing from the entries expected below.
        history.add("");
        history.add("two\nlines\n");
        history.add("two\nlines\n");  // a repeat of the latest is not stored again
        // The text holds both signs that mark lines in the file, and must not be taken for markup
        // when read back.
        history.add("+plus and # hash");
    }
    InputHistory again(file());
    EXPECT_EQ(again.entries(), (std::vector<std::string>{"first", "two\nlines\n", "+plus and # hash"}));
}

TEST_F(InputHistoryTest, TheFileIsPrivate) {
    InputHistory history(file());
    history.add("secret paste");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(file().c_str(), 0644);
    // Opening alone has to tighten the mode of a file that already exists; nothing is added here.
    InputHistory reopened(file());
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An entry whose write a full disk cuts short leaves no part of itself: the
// next start reads exactly the earlier entries, and the next one is whole.
TEST_F(InputHistoryTest, AnEntryCutShortByAFullDiskLeavesNothingBehind) {
    {
        InputHistory history(file());
        history.add("first");
        history.add("second\nline");
    }
    const std::string before = common::read_file(file(), common::kStoreFileBytes).value_or("");
    // Room for 12 more bytes lets the write of the 3000-character entry begin but not finish.
    const auto thrown = fakes::run_with_file_size_limit(static_cast<off_t>(before.size()) + 12, [&] {
        InputHistory history(file());
        history.add(std::string(3000, 'x'));  // the failure is swallowed; the prompt goes on
    });
    EXPECT_FALSE(thrown) << *thrown;
    EXPECT_EQ(common::read_file(file(), common::kStoreFileBytes), before);

    InputHistory again(file());
    EXPECT_EQ(again.entries(), (std::vector<std::string>{"first", "second\nline"}));
    again.add("third");
    EXPECT_EQ(InputHistory(file()).entries(), (std::vector<std::string>{"first", "second\nline", "third"}));
}

TEST_F(InputHistoryTest, ParsesTheFileFormat) {
    // Lines with + that follow each other form one entry, so a bare + before +c gives an empty
    // first line. The garbage line ends that entry, which makes d one of its own.
    const std::string text = "\n# 2026-12-16T05:00:00\n+a\n+b\n\n# 2026-12-16T05:01:00\n+\n+c\ngarbage\n+d";
    EXPECT_EQ(InputHistory::parse(text), (std::vector<std::string>{"a\nb", "\nc", "d"}));
    EXPECT_EQ(InputHistory::format_entry("x\ny", "T"), "\n# T\n+x\n+y\n");
}

TEST_F(InputHistoryTest, AnUnwritableFileKeepsTheEntryInMemory) {
    // The folder does not exist, so the entry cannot reach a file.
    InputHistory history(dir_ / "missing_folder" / "input_history.txt");
    history.add("kept");
    EXPECT_EQ(history.entries(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vantu::ui
