// What glob gathers is bounded in bytes whatever max_files asks, a search whose
// own folder cannot be listed says so in its warning, and grep reads a file that
// holds more than it reports within its time budget and bounded memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/search_budget.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/restricted_child.hpp"
#include "search/search.hpp"
#include "search/search_fixture.hpp"

using vantu::common::Json;
using namespace vantu::search;
using vantu::search::testing::TempTree;

namespace {

constexpr int kManyFiles = 300000;

// A 200-byte name ending in ".txt" that tells its index.
std::string long_name(int index) {
    std::string name = std::to_string(index) + "-";
    name.append(200 - name.size() - 4, 'n');
    return name + ".txt";
}

// `count` files of 200-byte names in `folder`: hard links to a few empty files
// (an inode holds at most some 65,000 names), made through one folder descriptor.
void make_many_files(const std::string& folder, int count) {
    std::filesystem::create_directories(folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::string empty_file;
    for (int i = 0; i < count; ++i) {
        const std::string name = long_name(i);
        if (i % 50000 != 0) {
            ASSERT_EQ(::linkat(dir, empty_file.c_str(), dir, name.c_str(), 0), 0) << "file " << i;
            continue;
        }
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << "file " << i;
        ::close(fd);
        empty_file = name;
    }
    ::close(dir);
}

// 300,000 files of 200-byte names in `many`, made once for the suite.
class GlobBound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempTree;
        make_many_files(tree_->path("many"), kManyFiles);
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }
    static TempTree* tree_;
    const TempTree& tree = *tree_;
};
TempTree* GlobBound::tree_ = nullptr;

// glob of `*.txt` (direct) and `**/*.txt` (the walk) over 300,000 files of
// 200-byte names, asking for 10^9 of them: each stops gathering at the bound in
// bytes, in the order it finds them, says so, and holds a bounded peak.
TEST_F(GlobBound, PathsStopAtABoundInBytes) {
    for (const std::string pattern : {"*.txt", "**/*.txt"}) {
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            GlobArgs args;
            args.pattern = pattern;
            args.directory = "many";
            args.max_files = 1000000000;
            args.timeout = 600;
            const Json result = glob(args, tree.resolver());
            const std::string text = vantu::common::dumps(result);
            std::vector<std::string> keys;
            for (const auto& [key, value] : result.items()) keys.push_back(key);
            return vantu::common::dumps(Json{{"keys", keys},
                                             {"count", result["count"]},
                                             {"files", result["files"].size()},
                                             {"truncated", result["truncated"]},
                                             {"warning", result.value("warning", "")},
                                             {"text_bytes", text.size()}});
        });
        SCOPED_TRACE(pattern + ": " + run.text);
        const Json summary = Json::parse(run.text);
        const long long count = summary["count"];
        EXPECT_EQ(summary["files"], count);
        EXPECT_GT(count, 50000) << "as many as the bound holds";
        EXPECT_LT(count, kManyFiles) << "fewer than there are";
        EXPECT_EQ(summary["keys"], Json({"success", "pattern", "files", "count", "truncated", "warning"}));
        EXPECT_EQ(summary["truncated"], true);
        EXPECT_EQ(summary["warning"], "Stopped at " + std::to_string(count) +
                                          " files: their paths reached the 32 MiB one search may hold - use more "
                                          "specific pattern");
        std::cout << pattern << ": " << count << " paths, peak " << run.peak_kib / 1024 << " MiB\n";
        EXPECT_LT(run.peak_kib, 200u * 1024) << "peak resident KiB";
    }
}

// The bound keeps direct mode's order: the paths of the first brace alternative
// come before those of the second, and the second's are the ones let go.
TEST_F(GlobBound, DirectModeKeepsTheFirstInRank) {
    tree.file("many/a.first", "");
    // Run in a child, so this process does not keep the memory of large results
    // that later measurements of children would inherit.
    const auto run = [&](const std::string& pattern) {
        return Json::parse(vantu::fakes::run_measuring_memory([&] {
                               GlobArgs args;
                               args.pattern = pattern;
                               args.directory = "many";
                               args.max_files = 1000000000;
                               const Json result = glob(args, tree.resolver());
                               std::size_t txt = 0;
                               for (const auto& file : result["files"])
                                   txt += file.get<std::string>().ends_with(".txt");
                               return vantu::common::dumps(
                                   Json{{"truncated", result["truncated"]},
                                        {"count", result["count"]},
                                        {"txt", txt},
                                        {"first", result["files"].empty() ? Json("") : result["files"][0]}});
                           }).text);
    };
    const Json after = run("{*.txt,a.first}");
    EXPECT_EQ(after["truncated"], true) << after.dump();
    EXPECT_GT(after["count"], 0) << after.dump();
    EXPECT_EQ(after["txt"], after["count"]) << after.dump();
    // With the first alternative's file kept, the .txt files fill the room after it.
    const Json before = run("{a.first,*.txt}");
    EXPECT_EQ(before["truncated"], true) << before.dump();
    EXPECT_TRUE(before["first"].get<std::string>().ends_with("/a.first")) << before.dump();
    EXPECT_EQ(before["txt"], before["count"].get<std::size_t>() - 1) << before.dump();
    std::filesystem::remove(tree.path("many/a.first"));
}

// A tree whose folder `locked` may be entered but not listed (by the user
// nobody when we are root, else by ourselves): inside it `open/found.txt`
// (reached by name), and beside it `plain/shut`, a sub-folder that cannot be
// listed below a folder that can be.
class UnlistedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        tree.file("locked/found.txt", "needle\n");
        tree.file("locked/open/found.txt", "needle\n");
        tree.file("plain/found.txt", "needle\n");
        tree.file("plain/shut/hidden.txt", "needle\n");
        for (const auto& [rel, mode] : {std::pair<std::string, mode_t>{"", 0711},
                                        {"locked", 0111},
                                        {"locked/open", 0755},
                                        {"plain", 0755},
                                        {"plain/shut", 0111}}) {
            ASSERT_EQ(::chmod(tree.path(rel).c_str(), mode), 0) << rel;
        }
        for (const char* rel : {"locked/found.txt", "locked/open/found.txt", "plain/found.txt"}) {
            ASSERT_EQ(::chmod(tree.path(rel).c_str(), 0644), 0) << rel;
        }
    }

    // Listable again, so the tree can be removed whoever we are.
    void TearDown() override {
        for (const char* rel : {"locked", "plain/shut"}) ::chmod(tree.path(rel).c_str(), 0755);
    }

    // What `work` returns, worked out as the user nobody (when we are root) in a child.
    static Json as_nobody(const std::function<Json()>& work) {
        const std::optional<std::string> carried =
            vantu::fakes::run_unprivileged([&] { throw std::runtime_error(vantu::common::dumps(work())); });
        if (!carried) throw std::runtime_error("the child returned nothing");
        return Json::parse(*carried);
    }

    static std::vector<std::string> keys(const Json& result) {
        std::vector<std::string> out;
        for (const auto& [key, value] : result.items()) out.push_back(key);
        return out;
    }

    TempTree tree;
};

TEST_F(UnlistedFolder, GlobSaysItsFolderCouldNotBeListed) {
    const std::string warning =
        "The folder 'locked' could not be listed (Permission denied), so the entries in it were not searched";
    struct Case {
        std::string pattern;
        std::vector<std::string> found;  // relative to the tree
    };
    for (const Case& c : std::vector<Case>{{"*.txt", {}}, {"**/*.txt", {}}, {"*/found.txt", {}}}) {
        const Json result = as_nobody([&] {
            GlobArgs args;
            args.pattern = c.pattern;
            args.directory = "locked";
            return glob(args, tree.resolver());
        });
        SCOPED_TRACE(c.pattern + ": " + result.dump());
        EXPECT_EQ(keys(result),
                  (std::vector<std::string>{"success", "pattern", "files", "count", "truncated", "warning"}));
        EXPECT_EQ(result["success"], true);
        EXPECT_EQ(result["count"], 0);
        EXPECT_EQ(result["truncated"], false);
        EXPECT_EQ(result["warning"], warning);
    }
    // A name spelled out needs no listing: found, and no warning.
    const Json named = as_nobody([&] {
        GlobArgs args;
        args.pattern = "open/*.txt";
        args.directory = "locked";
        return glob(args, tree.resolver());
    });
    EXPECT_EQ(named["count"], 1) << named.dump();
    EXPECT_FALSE(named.contains("warning")) << named.dump();
    // A sub-folder that cannot be listed is passed over without a word.
    const Json below = as_nobody([&] {
        GlobArgs args;
        args.pattern = "**/*.txt";
        args.directory = "plain";
        return glob(args, tree.resolver());
    });
    EXPECT_EQ(below["count"], 1) << below.dump();
    EXPECT_FALSE(below.contains("warning")) << below.dump();
}

TEST_F(UnlistedFolder, GrepSaysItsFolderCouldNotBeListed) {
    const Json result = as_nobody([&] {
        GrepArgs args = vantu::search::testing::args_for("needle");
        args.directory = "locked";
        return grep(args, tree.resolver());
    });
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(keys(result), (std::vector<std::string>{"success", "pattern", "matches", "match_count", "total_results",
                                                      "truncated", "warning"}));
    EXPECT_EQ(result["success"], true);
    EXPECT_TRUE(result["matches"].empty());
    EXPECT_EQ(result["truncated"], false);
    EXPECT_EQ(result["warning"],
              "The folder 'locked' could not be listed (Permission denied), so the entries in it were not searched");
    // A sub-folder that cannot be listed is passed over without a word.
    const Json below = as_nobody([&] {
        GrepArgs args = vantu::search::testing::args_for("needle");
        args.directory = "plain";
        return grep(args, tree.resolver());
    });
    EXPECT_EQ(below["match_count"], 1) << below.dump();
    EXPECT_FALSE(below.contains("warning")) << below.dump();
}

// /proc files report a size of 0, and /proc/self/pagemap holds gigabytes of
// zeros before its first mapped page: grep of it, and of the /proc/self tree that
// holds it, reads in pieces within the time budget and bounded memory, and ends
// with a result that names the file cut short; /proc/sys holds no such file. A
// /proc file is still searched.
TEST(GrepReportedSize, FilesThatHoldMoreThanTheyReportAreReadWithinTheBudget) {
    const struct {
        std::string file_path;
        std::string directory;
        bool cut;  // pagemap is met, and cut short
    } cases[] = {{"/proc/self/pagemap", "", true}, {"", "/proc/self", true}, {"", "/proc/sys", false}};
    for (const auto& c : cases) {
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            GrepArgs args = vantu::search::testing::args_for("zzzz");
            if (!c.file_path.empty()) args.file_path = c.file_path;
            if (!c.directory.empty()) args.directory = c.directory;
            vantu::common::SearchBudget budget(2);
            const auto start = std::chrono::steady_clock::now();
            Json result = grep(
                args, [](const std::string& p) { return std::filesystem::path(p); }, budget);
            result["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return vantu::common::dumps(result);
        });
        SCOPED_TRACE(c.file_path + c.directory + ": " + run.text.substr(0, 2000));
        const Json result = Json::parse(run.text);
        std::cout << c.file_path << c.directory << ": " << result["seconds"] << " s, peak " << run.peak_kib / 1024
                  << " MiB\n";
        EXPECT_LT(result["seconds"].get<double>(), 60.0);
        EXPECT_LT(run.peak_kib, 200u * 1024) << "peak resident KiB";
        EXPECT_EQ(result["success"], true);
        EXPECT_FALSE(result.contains("hint"));
        EXPECT_EQ(result["matches"], Json::array());
        const std::string note = result.value("given_up_note", "");
        if (!c.cut) {
            EXPECT_EQ(note, "");
            continue;
        }
        EXPECT_NE(note.find("pagemap"), std::string::npos);
        EXPECT_NE(note.find("holds more than the 0 bytes its size tells"), std::string::npos);
        EXPECT_NE(note.find("no later file was searched"), std::string::npos);
    }

    GrepArgs status = vantu::search::testing::args_for("^VmHWM:");
    status.file_path = "/proc/self/status";
    const Json found = grep(status, [](const std::string& p) { return std::filesystem::path(p); });
    ASSERT_EQ(found["matches"].size(), 1u) << found.dump();
    EXPECT_EQ(found["matches"][0]["content"].get<std::string>().rfind("VmHWM:", 0), 0u);
}

}  // namespace
