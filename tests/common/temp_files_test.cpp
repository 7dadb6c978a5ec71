#include "common/temp_files.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/file_replacement.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "fakes/file_size_limit.hpp"
#include "fakes/restricted_child.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/temp_writers.hpp"
#include "files_fixture.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::leftover;

// `writer` placed elsewhere: its machine (0), boot (1) or pid namespace (2) digest changed.
TempWriter moved(TempWriter writer, int part, const std::string& digits = "0123abcd") {
    writer.place.replace(static_cast<std::size_t>(part) * 8, 8, digits);
    return writer;
}

// A writer named in the earlier form, by its host name alone.
TempWriter named_by_host(TempWriter writer, const std::string& host) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    writer.place = sha256_hex(host.empty() ? std::string(name) : host).substr(0, 12);
    return writer;
}

// A temporary file goes when its writer is known to be gone, however young: it
// ran on this machine in an earlier boot, or in this boot and pid namespace and
// has ended. One whose writer runs, or cannot be looked up from here (another
// machine, another pid namespace, a place not known), stays, and so does every
// name no writer of ours gives, a link and a folder too, however old. Names of
// the earlier form, placed by host name alone, keep their rule. A folder is
// swept once per process.
TEST_F(FilesTest, TheSweepRemovesTheTemporaryFilesOfWritersThatAreGone) {
    using std::chrono::minutes;
    const TempWriter gone = fakes::gone_writer();
    TempWriter restarted = this_writer();  // this process's id, another start: a later process
    restarted.start_time += 1;
    const fakes::RunningWriter running;
    const std::vector<fs::path> removed = {
        fakes::leave_temp_file(dir_ / "topic.md", gone),
        fakes::leave_temp_file(dir_ / "notes", gone, ".pdf"),
        fakes::leave_temp_file(dir_ / "auth.json", gone, ".tmp"),
        fakes::leave_temp_file(dir_ / "list.json", restarted),
        fakes::leave_temp_file(dir_ / "boot.md", moved(running.writer(), 1)),  // its id runs again, in this boot
        fakes::leave_temp_file(dir_ / "old-form.md", named_by_host(gone, "")),
    };
    const std::vector<fs::path> kept = {
        fakes::leave_temp_file(dir_ / "topic.md", this_writer()),
        fakes::leave_temp_file(dir_ / "plan.md", running.writer()),
        fakes::leave_temp_file(dir_ / "notes", named_by_host(gone, "another host")),
        fakes::leave_temp_file(dir_ / "machine.md", moved(gone, 0)),
        fakes::leave_temp_file(dir_ / "namespace.md", moved(gone, 2)),
        fakes::leave_temp_file(dir_ / "unknown.md", moved(gone, 1, "00000000")),
        leftover(dir_ / ".notes.tmp.backup", minutes(600)),
        leftover(dir_ / ".notes.tmp.v2copy", minutes(600)),
        leftover(dir_ / ".topic.md.tmp.a1B2c3", minutes(600)),  // an older form, without its writer
        leftover(dir_ / "auth-Ab12Cd.tmp", minutes(600)),
        leftover(dir_ / (temp_name_for("topic.md", gone, "a1B2c3").string() + ".x-y"), minutes(600)),
        leftover(dir_ / temp_name_for("topic.md", gone, "a1B2c").string(), minutes(600)),
    };
    const fs::path link = dir_ / temp_name_for("link", gone, "a1B2c3");
    fs::create_symlink("notes", link);
    fs::create_symlink(removed[0].filename(), dir_ / ".notes.tmp.mylink");
    const fs::path folder = dir_ / temp_name_for("folder", gone, "a1B2c3");
    fs::create_directory(folder);

    remove_replacement_leftovers(dir_);
    for (const fs::path& file : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(dir_ / ".notes.tmp.mylink"));
    EXPECT_TRUE(fs::is_directory(folder));

    // Swept already: one left afterwards waits for the next process.
    const fs::path later = fakes::leave_temp_file(dir_ / "later.md", gone);
    remove_replacement_leftovers(dir_);
    EXPECT_TRUE(fs::exists(later));
}

// Makes the calling process root of a new user namespace and its next child the
// first process of a new pid namespace, as `unshare --user --map-root-user --pid
// --fork` does; false when the system refuses.
bool enter_new_pid_namespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return written;
    };
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A writer in another pid namespace with this host's name (a container sharing
// it) cannot be looked up from here: its temporary file survives a replacement in
// the same folder by a process outside, and its own replacement then succeeds.
TEST_F(FilesTest, AWriterInAnotherPidNamespaceKeepsItsTemporaryFile) {
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const std::string big(8u << 20, 'b');
    const pid_t outer = ::fork();
    if (outer == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        if (!enter_new_pid_namespace()) {
            [[maybe_unused]] const ssize_t told = ::write(ready[1], "s", 1);
            ::_exit(0);
        }
        const pid_t inner = ::fork();
        if (inner == 0) {
            try {
                FileReplacement replacement(dir_ / "big.txt");
                append_file(replacement.temp_path(), big);
                [[maybe_unused]] const ssize_t told = ::write(ready[1], "y", 1);
                char byte = 0;
                [[maybe_unused]] const ssize_t heard = ::read(go[0], &byte, 1);
                replacement.commit();
                ::_exit(::getpid() == 1 ? 0 : 3);
            } catch (...) {
                ::_exit(2);
            }
        }
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char told = 0;
    [[maybe_unused]] const ssize_t heard = ::read(ready[0], &told, 1);
    ::close(ready[0]);
    if (told != 'y') {
        ::close(go[1]);
        ::waitpid(outer, nullptr, 0);
        GTEST_SKIP() << "no new pid namespace here";
    }
    const std::vector<std::string> theirs = fakes::names_in(dir_);
    ASSERT_EQ(theirs.size(), 1u);

    replace_user_file(dir_ / "small.txt", "small");
    EXPECT_TRUE(fs::exists(dir_ / theirs[0])) << "the inner writer's file was swept";
    [[maybe_unused]] const ssize_t sent = ::write(go[1], "y", 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(dir_ / "big.txt", kStoreFileBytes), big);
    EXPECT_EQ(read_file(dir_ / "small.txt", kStoreFileBytes), "small");
    EXPECT_EQ(fakes::names_in(dir_), (std::vector<std::string>{"big.txt", "small.txt"}));
}

TEST_F(FilesTest, TemporaryNamesCarryTheirWriter) {
    for (const std::string place : {"0a1b2c3d4e5f", "0a1b2c3d4e5f67890a1b2c3d"}) {
        const TempWriter writer{place, 4194304, 18446744073709551615ull};
        for (const std::string suffix : {"", ".pdf", ".tmp"}) {
            const fs::path name = temp_name_for(dir_ / "notes.txt", writer, "Zz9Yy8", suffix);
            EXPECT_EQ(name, dir_ / (".notes.txt.tmp." + place + ".4194304.18446744073709551615.Zz9Yy8" + suffix));
            EXPECT_EQ(writer_of_temp_name(name.filename().string()), writer) << name;
        }
    }
    EXPECT_EQ(this_writer().place.size(), 24u);
    EXPECT_EQ(writer_of_temp_name(".notes.txt.tmp.0a1b2c3d4e5f67890a1b2c3.1.5.Zz9Yy8"), std::nullopt);
    for (const char* name :
         {".notes.tmp.backup", ".notes.txt.tmp.0a1b2c3d4e5f.0.5.Zz9Yy8", ".notes.txt.tmp.0A1B2C3D4E5F.1.5.Zz9Yy8",
          ".notes.txt.tmp.0a1b2c3d4e5f.1.5.Zz9Yy8.pdf.x", ".tmp.0a1b2c3d4e5f.1.5.Zz9Yy8",
          "notes.txt.tmp.0a1b2c3d4e5f.1.5.Zz9Yy8", ".notes.txt.tmp.0a1b2c3d4e5f.-1.5.Zz9Yy8"}) {
        EXPECT_EQ(writer_of_temp_name(name), std::nullopt) << name;
    }
    // A process's own and a forked child's.
    EXPECT_EQ(this_writer().pid, ::getpid());
    EXPECT_GT(this_writer().start_time, 0u);
    EXPECT_TRUE(may_be_writing(this_writer()));
    EXPECT_FALSE(may_be_writing(fakes::gone_writer()));
}

}  // namespace
}  // namespace vantu::common
