// grep and glob over a folder of a million entries: searched as it is listed, in
// bounded memory, with the same results, and stopped by the user's interrupt
// while it is being listed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "fakes/peak_memory.hpp"
#include "search/search.hpp"
#include "search/search_fixture.hpp"

using vantu::common::Json;
using namespace vantu::search;
using vantu::search::testing::TempTree;

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 1000000;
constexpr int kNeedleEvery = 10000;  // these files hold a line "needle <index>"

// A 122-character name that tells its index: "0010000-nnn…n.txt".
std::string entry_name(int index) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%07d-", index);
    return prefix + std::string(110, 'n') + ".txt";
}

std::string needle_line(int index) { return "needle " + std::to_string(index); }

// The big folder's entries, made through one folder descriptor: hard links to a
// few empty files (an inode holds at most some 65,000 names), and the needle files
// of their own. Beside them a sub-folder that is searched and one that is pruned.
void make_big_folder(const TempTree& tree) {
    tree.file("big/deeper/needle.txt", "needle deep\n");
    tree.file("big/node_modules/needle.txt", "needle pruned\n");
    const int dir = ::open(tree.path("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    constexpr int kNamesPerEmptyFile = 50000;
    std::string empty_file;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = entry_name(i);
        if (i % kNeedleEvery != 0 && i % kNamesPerEmptyFile != 1) {
            ASSERT_EQ(::linkat(dir, empty_file.c_str(), dir, name.c_str(), 0), 0) << "entry " << i;
            continue;
        }
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << "entry " << i;
        if (i % kNeedleEvery == 0) {
            const std::string line = needle_line(i) + "\n";
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        } else {
            empty_file = name;
        }
        ::close(fd);
    }
    ::close(dir);
}

// The first `count` regular files of `folder` in the order the file system lists them.
std::vector<std::string> listed_files(const fs::path& folder, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (out.size() == count) break;
        if (entry.is_regular_file() && !entry.is_symlink()) out.push_back(entry.path().string());
    }
    return out;
}

std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

// A brace group of the numbers from `first` to `last`, each written with `digits` digits.
std::string numbers_group(int first, int last, int digits) {
    std::string group = "{";
    for (int n = first; n <= last; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%0*d", digits, n);
        group += (n == first ? "" : ",") + std::string(number);
    }
    return group + "}";
}

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// Requests the user's interrupt once the search holds `folder` open, that is
// while it is listing it.
class InterruptWhileListing {
public:
    explicit InterruptWhileListing(std::string folder) : folder_(std::move(folder)) {
        thread_ = std::thread([this] { run(); });
    }
    ~InterruptWhileListing() {
        stop_ = true;
        thread_.join();
    }
    bool requested() const { return requested_; }

private:
    bool folder_is_open() const {
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
            std::error_code unreadable;
            if (fs::read_symlink(fd.path(), unreadable) == folder_) return true;
        }
        return false;
    }
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (folder_is_open()) {
                requested_ = true;
                vantu::common::request_interrupt();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    fs::path folder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> requested_{false};
    std::thread thread_;
};

// A million entries of 122-character names in one folder: each search's peak
// memory stays far below the folder's listing (about 190 MB held whole), its
// results are the ones the fixture was made to give, brace alternatives by the
// thousand cost one listing, a search past its time stops inside the listing, and
// Ctrl+C while the folder is listed ends each search, after which the next search runs.
TEST(AMillionEntryFolder, IsSearchedAsItIsListed) {
    TempTree tree;
    make_big_folder(tree);
    if (HasFatalFailure()) return;
    const std::string big = tree.path("big");

    std::vector<std::string> needle_files;
    std::vector<std::string> needle_records;
    for (int i = 0; i < kEntries; i += kNeedleEvery) {
        needle_files.push_back(big + "/" + entry_name(i));
        needle_records.push_back(Json{{"file", needle_files.back()}, {"line", 1}, {"content", needle_line(i)}}.dump());
    }
    // The needle files in listing order: where direct globbing must give them.
    std::vector<std::string> needle_files_listed;
    const std::set<std::string> needle_set(needle_files.begin(), needle_files.end());
    for (const auto& entry : fs::directory_iterator(big)) {
        if (needle_set.count(entry.path().string())) needle_files_listed.push_back(entry.path().string());
    }

    auto measured = [](const std::function<Json()>& search) {
        const vantu::fakes::ChildRun child = vantu::fakes::run_measuring_memory([&] { return search().dump(); });
        EXPECT_LT(child.peak_kib, 100u * 1024) << "peak resident KiB";
        return Json::parse(child.text);
    };
    auto glob_in_big = [&](const std::string& pattern) {
        GlobArgs args;
        args.pattern = pattern;
        args.directory = big;
        args.timeout = 3600;
        return glob(args, tree.resolver());
    };
    auto grep_in_big = [&](bool recursive) {
        GrepArgs args;
        args.pattern = "needle";
        args.directory = big;
        args.recursive = recursive;
        return grep(args, tree.resolver());
    };
    auto grep_records = [](const Json& result) {
        std::vector<std::string> out;
        for (const auto& m : result["matches"]) out.push_back(m.dump());
        return out;
    };

    {
        SCOPED_TRACE("direct globbing stops at its cap, in listing order");
        const Json all = measured([&] { return glob_in_big("*.txt"); });
        EXPECT_EQ(strings(all["files"]), listed_files(big, 1000));
        EXPECT_EQ(all["truncated"], true);
        EXPECT_EQ(all["warning"], "Reached max_files limit (1000) - use more specific pattern");
    }
    {
        SCOPED_TRACE("direct globbing lists every match of the folder");
        const Json some = measured([&] { return glob_in_big("*0000-*"); });
        EXPECT_EQ(strings(some["files"]), needle_files_listed);
        EXPECT_EQ(some["truncated"], false);
    }
    {
        SCOPED_TRACE("the walk stops at the cap");
        const Json all = measured([&] { return glob_in_big("**/*.txt"); });
        EXPECT_EQ(all["count"], 1000);
        EXPECT_EQ(all["truncated"], true);
    }
    {
        SCOPED_TRACE("the walk finds every match");
        const Json some = measured([&] { return glob_in_big("**/*0000-*"); });
        EXPECT_EQ(sorted(strings(some["files"])), sorted(needle_files));
        EXPECT_EQ(some["truncated"], false);
    }
    {
        SCOPED_TRACE("direct globbing lists the folder once for 100 alternatives, in their order");
        // "00" to "09", then one digit, then "0000-": the 100 needle files, one for each alternative.
        const Json some =
            measured([&] { return glob_in_big(numbers_group(0, 9, 2) + numbers_group(0, 9, 1) + "0000-*.txt"); });
        EXPECT_EQ(strings(some["files"]), needle_files);
        EXPECT_EQ(some["truncated"], false);
    }
    {
        SCOPED_TRACE("the walk tries each entry against 1,000 alternatives");
        const Json some = measured([&] { return glob_in_big("**/" + numbers_group(0, 999, 3) + "0000-*.txt"); });
        EXPECT_EQ(sorted(strings(some["files"])), sorted(needle_files));
        EXPECT_EQ(some["truncated"], false);
    }
    {
        // 10,000 alternatives that every name must be tried against, with a second
        // to run: the folder cannot be searched in time, and the search stops
        // inside its listing.
        SCOPED_TRACE("past its time a search stops between two entries and says so");
        for (const std::string& pattern :
             {"*" + numbers_group(0, 9999, 4) + "-*", "**/*" + numbers_group(0, 9999, 4) + "-*"}) {
            GlobArgs args;
            args.pattern = pattern;
            args.directory = big;
            args.max_files = kEntries;
            args.timeout = 1;
            args.timeout_text = "1";
            const Json cut = measured([&] { return glob(args, tree.resolver()); });
            EXPECT_EQ(cut["truncated"], true) << pattern.substr(0, 3);
            EXPECT_EQ(cut["warning"], "Search timed out after 1s - use more specific pattern or directory");
            EXPECT_LT(cut["count"].get<long long>(), kEntries);
        }
    }
    {
        SCOPED_TRACE("grep over the folder's own files");
        const Json flat = measured([&] { return grep_in_big(false); });
        EXPECT_EQ(sorted(grep_records(flat)), sorted(needle_records));
        EXPECT_EQ(flat["truncated"], false);
    }
    {
        SCOPED_TRACE("grep over the tree: the sub-folder after the files, node_modules pruned");
        const Json tree_result = measured([&] { return grep_in_big(true); });
        std::vector<std::string> records = grep_records(tree_result);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(),
                  Json({{"file", big + "/deeper/needle.txt"}, {"line", 1}, {"content", "needle deep"}}).dump());
        records.pop_back();
        EXPECT_EQ(sorted(records), sorted(needle_records));
    }

    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    const std::vector<std::pair<std::string, std::function<Json()>>> searches = {
        {"direct globbing", [&] { return glob_in_big("*.none"); }},
        {"globbing over the walk", [&] { return glob_in_big("**/*.none"); }},
        {"direct globbing with alternatives", [&] { return glob_in_big("{a,b,c}*.none"); }},
        {"globbing over the walk with alternatives", [&] { return glob_in_big("**/{a,b,c}*.none"); }},
        {"grep over the folder's own files", [&] { return grep_in_big(false); }},
        {"grep over the tree", [&] { return grep_in_big(true); }},
    };
    for (const auto& [what, search] : searches) {
        SCOPED_TRACE(what);
        {
            InterruptWhileListing user(big);
            EXPECT_THROW(search(), vantu::common::UserInterrupt);
            EXPECT_TRUE(user.requested());
        }
        EXPECT_FALSE(vantu::common::interrupt_pending()) << "the search took the interrupt";
        vantu::common::clear_interrupt();
        const Json next = glob_in_big("deeper/needle.txt");
        EXPECT_EQ(strings(next["files"]), std::vector<std::string>{big + "/deeper/needle.txt"}) << next.dump();
    }
}

}  // namespace
