// The file tools killed while they write: the file is never left half-written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_replacement.hpp"
#include "fakes/held_open.hpp"
#include "fakes/temp_folders.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using KilledWrite = testing::SessionDirTest;
const Json none;

// What a writer has done to a folder so far, as another process sees it: the
// file's inode, size and time, and the names beside it.
struct FolderState {
    ino_t inode = 0;
    off_t size = 0;
    long long changed_ns = 0;
    std::vector<std::string> names;
    bool operator==(const FolderState&) const = default;
};

FolderState folder_state(const fs::path& file) {
    FolderState state;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        state.inode = st.st_ino;
        state.size = st.st_size;
        state.changed_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    state.names = fakes::names_in(file.parent_path());
    return state;
}

// kill -9 at random moments of writes rewriting a 25 MB file: each time the file
// holds the old bytes or the new ones, never an empty or cut file, or, where it
// is written in place because another program holds it open for writing, the
// whole new text waits beside it under its kept name. The moments fall between
// the first change the write makes to the folder (before it, the child only
// reads and compares) and the time a whole write takes from there; for a file
// written in place, between the copy's appearance and the end of the write.
TEST_F(KilledWrite, AWriteKilledAtAnyMomentLeavesTheOldOrTheNewBytes) {
    std::string texts[2];
    const std::string filler(1000, '.');  // long lines keep the preview's comparison quick
    for (int i = 0; texts[0].size() < (25u << 20); ++i) texts[0] += "line " + std::to_string(i) + filler + "\n";
    texts[1] = "a new first line\n" + texts[0];
    fs::path file;
    auto start_write = [&](const std::string& text) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);  // the preview
            ::_exit(write(file.string(), text, none)["success"] == true ? 0 : 1);
        }
        return child;
    };
    auto ended = [](pid_t child) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child;
    };
    // Until the write has changed something in the folder (made the copy of a
    // file written in place), or ended without.
    auto wait_for_a_change = [&](pid_t child, bool in_place) {
        const FolderState before = folder_state(file);
        const auto changed = [&] {
            return in_place ? fs::exists(common::kept_copy_name(file)) : folder_state(file) != before;
        };
        while (!changed() && !ended(child)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    auto reap = [](pid_t child) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        return status;
    };

    for (const bool held_for_writing : {false, true}) {
        SCOPED_TRACE(held_for_writing ? "written in place" : "renamed");
        // A folder of its own: a process sweeps a folder once.
        file = dir_.path() / (held_for_writing ? "in place" : "renamed") / "big.txt";
        const fs::path kept = common::kept_copy_name(file);
        testing::write_bytes(file, texts[0]);
        std::optional<fakes::HeldOpen> holder;
        if (held_for_writing) holder.emplace(file, O_WRONLY | O_APPEND);
        const ino_t inode = folder_state(file).inode;

        // One whole write, timed from its first change to its end, or for a file
        // written in place to the end of the write over its bytes (the flush
        // after it is long, and changes no byte).
        const pid_t timed = start_write(texts[1]);
        wait_for_a_change(timed, held_for_writing);
        const auto changed = std::chrono::steady_clock::now();
        if (held_for_writing) {
            while (folder_state(file).size != static_cast<off_t>(texts[1].size()) && !ended(timed))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto written = std::chrono::steady_clock::now();
        const int whole = reap(timed);
        const auto takes = std::chrono::duration_cast<std::chrono::microseconds>(
            (held_for_writing ? written : std::chrono::steady_clock::now()) - changed);
        ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0);
        ASSERT_EQ(testing::read_bytes(file), texts[1]);
        EXPECT_EQ(folder_state(file).inode == inode, held_for_writing);

        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", a write takes " + std::to_string(takes.count()) + " us");
        std::mt19937 random(seed);
        std::uniform_int_distribution<long long> moment(0, takes.count());
        int held = 1;  // which text the file holds
        int killed = 0;
        int kept_copies = 0;
        int copies_left = 0;
        for (int run = 1; run <= (held_for_writing ? 20 : 10); ++run) {
            const std::string& writing = texts[1 - held];
            const pid_t child = start_write(writing);
            wait_for_a_change(child, held_for_writing);
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));  // a random moment, not a wait
            ::kill(child, SIGKILL);
            if (WIFSIGNALED(reap(child))) ++killed;
            const std::string now = testing::read_bytes(file);
            if (fs::exists(kept)) ++copies_left;
            if (now != texts[0] && now != texts[1]) {
                ASSERT_TRUE(fs::exists(kept)) << "run " << run << " left " << now.size() << " bytes and no copy";
                ASSERT_TRUE(testing::read_bytes(kept) == writing) << "run " << run << ": the copy is not whole";
                ++kept_copies;
                testing::write_bytes(file, writing);  // as the user would put it back
            }
            fs::remove(kept);  // judged by the user: a later write keeps it
            held = testing::read_bytes(file) == texts[1] ? 1 : 0;
        }
        EXPECT_GT(killed, 0) << "every write ended before its kill";
        std::cout << "[          ] a write takes " << takes.count() << " us; " << killed << " killed, " << kept_copies
                  << " left torn with the copy beside, " << copies_left << " copies left\n";
        // The temporary files of the killed writes go with the next write (the
        // copies beside it were the user's to judge).
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(write(file.string(), texts[0], none)["success"], true);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(fakes::names_in(file.parent_path()), std::vector<std::string>{"big.txt"});
    }
}

}  // namespace
}  // namespace vantu::tools
