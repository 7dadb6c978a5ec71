#include "common/file_replacement.hpp"

#include <atomic>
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
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "fakes/file_size_limit.hpp"
#include "fakes/held_open.hpp"
#include "fakes/restricted_child.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/temp_writers.hpp"
#include "files_fixture.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::leftover;

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A user's file is replaced by a new file renamed over it, with its permission
// bits; a link stays a link and its last target is replaced in its own folder; a
// new file gets 0666 less the umask; nothing else is left in either folder.
TEST_F(FilesTest, AUserFileIsRenamedIntoPlaceKeepingItsModeAndLinks) {
    const fs::path plain = dir_ / "plain.sh";
    append_file(plain, "old", 0751);
    const ino_t before = inode_of(plain);
    replace_user_file(plain, "new bytes");
    EXPECT_EQ(read_file(plain, kStoreFileBytes), "new bytes");
    EXPECT_EQ(mode_of(plain), 0751u);
    EXPECT_NE(inode_of(plain), before) << "not renamed into place";

    fs::create_directories(dir_ / "real");
    const fs::path target = dir_ / "real" / "target.txt";
    append_file(target, "old target", 0640);
    fs::create_symlink("real/target.txt", dir_ / "second");
    fs::create_symlink("second", dir_ / "first");
    replace_user_file(dir_ / "first", "through two links");
    EXPECT_TRUE(fs::is_symlink(dir_ / "first"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "second"));
    EXPECT_EQ(read_file(target, kStoreFileBytes), "through two links");
    EXPECT_EQ(mode_of(target), 0640u);

    fs::create_symlink("real/made.txt", dir_ / "dangling");
    const mode_t old_umask = ::umask(027);
    replace_user_file(dir_ / "dangling", "made");
    replace_user_file(dir_ / "fresh.txt", "fresh");
    ::umask(old_umask);
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(read_file(dir_ / "real" / "made.txt", kStoreFileBytes), "made");
    EXPECT_EQ(mode_of(dir_ / "real" / "made.txt"), 0640u);
    EXPECT_EQ(mode_of(dir_ / "fresh.txt"), 0640u);

    EXPECT_EQ(fakes::names_in(dir_),
              (std::vector<std::string>{"dangling", "first", "fresh.txt", "plain.sh", "real", "second"}));
    EXPECT_EQ(fakes::names_in(dir_ / "real"), (std::vector<std::string>{"made.txt", "target.txt"}));
}

// New contents put in place carry the set-ID bits a write into the file would
// leave, whether vantu writes them or a program writes the temporary file (a PDF
// renderer): the kernel's own write, by the same unprivileged writer, is the reference.
TEST_F(FilesTest, ReplacedContentsLoseTheSetIdBitsAWriteWouldClear) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const fs::path own = dir_ / "own";
    fs::create_directory(own);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(own.c_str(), fakes::kNobody, fakes::kNobody), 0);
    }
    for (const mode_t mode : {04755, 02755, 02745, 06775, 0755}) {
        SCOPED_TRACE(mode);
        const fs::path written = own / "written";
        const fs::path replaced = own / "replaced";
        const fs::path committed = own / "committed";
        for (const fs::path& file : {written, replaced, committed}) {
            append_file(file, "old");
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(file.c_str(), fakes::kNobody, fakes::kNobody), 0);
            }
            ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        }
        EXPECT_EQ(fakes::run_unprivileged([&] {
                      const int fd = ::open(written.c_str(), O_WRONLY | O_TRUNC);
                      if (fd < 0 || ::write(fd, "new", 3) != 3) throw std::runtime_error("the plain write failed");
                      ::close(fd);
                      replace_user_file(replaced, "new");
                      FileReplacement replacement(committed);
                      append_file(replacement.temp_path(), "new");
                      replacement.commit();
                  }),
                  std::nullopt);
        EXPECT_EQ(read_file(replaced, kStoreFileBytes), "new");
        EXPECT_EQ(read_file(committed, kStoreFileBytes), "new");
        EXPECT_EQ(mode_of(replaced), mode_of(written));
        EXPECT_EQ(mode_of(committed), mode_of(written));
        for (const fs::path& file : {written, replaced, committed}) fs::remove(file);
    }
}

// Where renaming would change what the file is, or is not ours to do, the file
// is written in place: same inode, and what made it so is kept.
TEST_F(FilesTest, AUserFileThatRenamingWouldChangeIsWrittenInPlace) {
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // an unprivileged writer may come in
    using fakes::kNobody;
    const auto nothing = [](const fs::path&, const fs::path&) { return std::string(); };
    const auto no_check = [](const fs::path&, const fs::path&) {};
    struct Case {
        std::string name;
        std::function<std::string(const fs::path& folder, const fs::path& file)> prepare;  // why skipped, if it is
        std::function<void(const fs::path& folder, const fs::path& file)> check;
        bool in_place = true;
        bool unprivileged = false;
        std::string file_name = "file.txt";
    };
    const std::vector<Case> cases = {
        {"a plain file (renamed)", nothing, no_check, false},
        {"another name of the same file",
         [](const fs::path& folder, const fs::path& file) {
             EXPECT_EQ(::link(file.c_str(), (folder / "other name").c_str()), 0);
             return std::string();
         },
         [](const fs::path& folder, const fs::path&) {
             EXPECT_EQ(read_file(folder / "other name", kStoreFileBytes), "new bytes");
         }},
        {"another owner",
         [&](const fs::path&, const fs::path& file) {
             if (!root) return std::string("only root gives a file away");
             EXPECT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
             return std::string();
         },
         [&](const fs::path&, const fs::path& file) {
             struct stat st {};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, kNobody);
             EXPECT_EQ(st.st_gid, kNobody);
         }},
        {"an extended attribute",
         [](const fs::path&, const fs::path& file) {
             if (::setxattr(file.c_str(), "user.origin", "kept", 4, 0) != 0) {
                 return std::string("no user extended attributes here: ") + std::strerror(errno);
             }
             return std::string();
         },
         [](const fs::path&, const fs::path& file) {
             char value[16] = {};
             EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 4);
             EXPECT_STREQ(value, "kept");
         }},
        {"a sticky folder",
         [](const fs::path& folder, const fs::path&) {
             EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
             return std::string();
         },
         no_check},
        {"a folder we may not write in",
         [&](const fs::path& folder, const fs::path& file) {
             // The writer's own file in a folder that is not its own.
             if (root) EXPECT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
             else EXPECT_EQ(::chmod(folder.c_str(), 0555), 0);
             return std::string();
         },
         [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0755); }, true, true},
        {"a name too long for a temporary name beside it", nothing, no_check, true, false, std::string(250, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        const fs::path file = folder / c.file_name;
        append_file(file, "old bytes, longer than the new");
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);  // group-writable, past the umask
        const std::string skipped = c.prepare(folder, file);
        if (!skipped.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << skipped << "\n";
            continue;
        }
        const ino_t before = inode_of(file);
        const auto work = [&] { replace_user_file(file, "new bytes"); };
        EXPECT_EQ(c.unprivileged ? fakes::run_unprivileged(work) : (work(), std::nullopt), std::nullopt);
        EXPECT_EQ(read_file(file, kStoreFileBytes), "new bytes");
        EXPECT_EQ(mode_of(file), 0664u);
        EXPECT_EQ(inode_of(file) == before, c.in_place);
        c.check(folder, file);
        for (const std::string& name : fakes::names_in(folder))
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }

    // A new file whose name leaves no room for a temporary name is created directly.
    const fs::path long_name = dir_ / std::string(250, 'l');
    replace_user_file(long_name, "made");
    EXPECT_EQ(read_file(long_name, kStoreFileBytes), "made");
}

// Nothing but a regular file is replaced; a failure leaves the file as it was and
// no temporary file, and every error names the path given.
TEST_F(FilesTest, AUserFileIsReplacedWholeOrNotAtAll) {
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("pipe", dir_ / "to-pipe");
    for (const fs::path& path : {fifo, dir_ / "to-pipe"}) {
        try {
            replace_user_file(path, "x");
            ADD_FAILURE() << "replaced " << path;
        } catch (const NotARegularFileError& error) {
            EXPECT_EQ(std::string(error.what()), "Not a regular file: " + path.string());
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(dir_ / "to-pipe"));

    fs::create_directory(dir_ / "folder");
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {dir_ / "folder", "[Errno 21] Is a directory: '" + (dir_ / "folder").string() + "'"},
        {dir_ / "missing" / "x.txt",
         "[Errno 2] No such file or directory: '" + (dir_ / "missing/x.txt").string() + "'"},
    };
    for (const Case& c : cases) {
        try {
            replace_user_file(c.path, "x");
            ADD_FAILURE() << "replaced " << c.path;
        } catch (const OsError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }

    // A file we may not write is refused, though its folder would let a rename through.
    fs::create_directory(dir_ / "own");
    const fs::path read_only = dir_ / "own" / "read-only.txt";
    append_file(read_only, "kept");
    ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir_ / "own").c_str(), fakes::kNobody, fakes::kNobody), 0);
        ASSERT_EQ(::chown(read_only.c_str(), fakes::kNobody, fakes::kNobody), 0);
    }
    EXPECT_EQ(fakes::run_unprivileged([&] { replace_user_file(read_only, "x"); }),
              "[Errno 13] Permission denied: '" + read_only.string() + "'");
    EXPECT_EQ(read_file(read_only, kStoreFileBytes), "kept");
    EXPECT_EQ(fakes::names_in(dir_ / "own"), std::vector<std::string>{"read-only.txt"});
    fs::remove_all(dir_ / "own");

    // A write cut short (here by a file size limit) leaves the old bytes and no temporary file.
    const fs::path file = dir_ / "notes.txt";
    append_file(file, std::string(100, 'o'));
    const auto thrown =
        fakes::run_with_file_size_limit(1000, [&] { replace_user_file(file, std::string(10000, 'n')); });
    ASSERT_TRUE(thrown) << "the write went through";
    EXPECT_EQ(*thrown, "[Errno 27] File too large: '" + file.string() + "'");
    EXPECT_EQ(read_file(file, kStoreFileBytes), std::string(100, 'o'));
    EXPECT_EQ(fakes::names_in(dir_), (std::vector<std::string>{"folder", "notes.txt", "pipe", "to-pipe"}));
}

// A Ctrl+C heard before the new bytes go in place (it came while the new text
// was written and flushed, say) ends the write: a new file is not made, an old
// one keeps its text, whether it would be renamed over or written in place, and
// no temporary file or kept copy is left.
TEST_F(FilesTest, AnInterruptHeardBeforeTheBytesGoInPlaceLeavesTheFileAsItWas) {
    append_file(dir_ / "old.txt", "old");
    append_file(dir_ / "linked.txt", "old");
    fs::create_hard_link(dir_ / "linked.txt", dir_ / "other-link.txt");  // written in place
    const std::vector<std::string> names = {"linked.txt", "old.txt", "other-link.txt"};
    for (const std::string name : {"new.txt", "old.txt", "linked.txt"}) {
        request_interrupt();
        EXPECT_THROW(replace_user_file(dir_ / name, std::string(1 << 20, 'n')), UserInterrupt) << name;
        EXPECT_FALSE(interrupt_pending()) << name;
        EXPECT_EQ(fakes::names_in(dir_), names) << name;
    }
    EXPECT_EQ(read_file(dir_ / "old.txt", kStoreFileBytes), "old");
    EXPECT_EQ(read_file(dir_ / "linked.txt", kStoreFileBytes), "old");
    // Heard by no one, the write goes through.
    replace_user_file(dir_ / "new.txt", "new");
    EXPECT_EQ(read_file(dir_ / "new.txt", kStoreFileBytes), "new");
}

// A replacement killed before its rename leaves its temporary file; the next
// replacement in its folder (the last target's, for a link) removes it. The user's
// own files named like temporary files stay, however old, and so does the
// temporary file of a writer that runs.
TEST_F(FilesTest, LeftoversOfKilledUserFileReplacementsGoWhenTheFileIsReplacedAgain) {
    using std::chrono::hours;
    fs::create_directories(dir_ / "real");
    const fs::path target = dir_ / "real" / "notes";
    append_file(target, "old");
    fs::create_symlink("real/notes", dir_ / "link");
    // A replacement whose program was killed while it wrote the temporary file.
    int made[2];
    ASSERT_EQ(::pipe(made), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FileReplacement replacement(dir_ / "link");
        append_file(replacement.temp_path(), "half of the n");
        [[maybe_unused]] const ssize_t told = ::write(made[1], "y", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(made[1]);
    char byte = 0;
    ASSERT_EQ(::read(made[0], &byte, 1), 1);
    ::close(made[0]);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::vector<std::string> with_leftover = fakes::names_in(dir_ / "real");
    ASSERT_EQ(with_leftover.size(), 2u);

    const fakes::RunningWriter running;
    const std::vector<fs::path> kept = {
        leftover(dir_ / "real" / ".notes.tmp.backup", hours(5)),
        leftover(dir_ / "real" / ".notes.tmp.2023v1", hours(5)),
        fakes::leave_temp_file(target, running.writer()),
    };
    fs::create_symlink("notes", dir_ / "real" / ".notes.tmp.mylink");
    fs::last_write_time(dir_ / "real" / ".notes.tmp.mylink", fs::file_time_type::clock::now() - hours(5));

    replace_user_file(dir_ / "link", "new");
    EXPECT_EQ(read_file(target, kStoreFileBytes), "new");
    EXPECT_FALSE(fs::exists(dir_ / "real" / with_leftover[0]));
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(dir_ / "real" / ".notes.tmp.mylink"));
    EXPECT_EQ(fakes::names_in(dir_ / "real").size(), 5u);
}

// A file that another process holds open for writing is written in place, so
// that process goes on with the file that has the new bytes (a program appending
// to it keeps appending to it); the size is reserved first, as for a file with
// other names, and nothing is left beside it. A file only read elsewhere (by
// another process, or by this one) is renamed: the reader keeps the whole old text.
TEST_F(FilesTest, OnlyAFileHeldOpenForWritingElsewhereIsWrittenInPlace) {
    const fs::path file = dir_ / "log.txt";
    append_file(file, "first line\n");
    for (const int flags : {O_WRONLY | O_APPEND, O_RDWR, O_RDONLY}) {
        const bool writes = flags != O_RDONLY;
        SCOPED_TRACE(flags);
        const ino_t before = inode_of(file);
        {
            const fakes::HeldOpen holder(file, flags);
            replace_user_file(file, "edited line\n");
        }
        EXPECT_EQ(inode_of(file) == before, writes);
        EXPECT_EQ(read_file(file, kStoreFileBytes), "edited line\n");
        EXPECT_EQ(fakes::names_in(dir_), std::vector<std::string>{"log.txt"});
    }

    const ino_t before = inode_of(file);
    {
        const FileDescriptor reader(::open(file.c_str(), O_RDONLY));
        replace_user_file(file, "again\n");
        EXPECT_NE(inode_of(file), before);
        std::string old(64, '\0');
        old.resize(static_cast<std::size_t>(std::max<ssize_t>(::pread(reader.get(), old.data(), old.size(), 0), 0)));
        EXPECT_EQ(old, "edited line\n");
    }
    EXPECT_EQ(fakes::names_in(dir_), std::vector<std::string>{"log.txt"});
}

// A replacement told what the file was when it was read replaces it only while it
// is still so, on the rename path and on the in-place one: a change of bytes
// (seen in its size or times) or another file put at the path throws
// FileChangedError and writes nothing.
TEST_F(FilesTest, AFileChangedSinceItWasReadIsNotReplaced) {
    const fs::path file = dir_ / "notes.txt";
    const auto set_mtime = [&](long seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct Case {
        std::string name;
        std::function<void()> change;  // made after the read
        bool changed = true;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, false},
        {"the same bytes written again", [&] { set_mtime(1000); }},
        {"a line appended", [&] { append_file(file, "more\n"); }},
        {"removed", [&] { fs::remove(file); }},
        {"another file renamed over it",
         [&] {
             append_file(dir_ / "other", "read\n");
             set_mtime(1000000);
             fs::rename(dir_ / "other", file);
         }},
    };
    for (const bool held_for_writing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (held_for_writing ? ", held for writing elsewhere" : ""));
            fs::remove(file);
            append_file(file, "read\n");
            set_mtime(1000000);
            struct stat read_as {};
            ASSERT_EQ(::stat(file.c_str(), &read_as), 0);
            c.change();
            const std::optional<std::string> before = read_file(file, kStoreFileBytes);
            std::optional<fakes::HeldOpen> holder;
            if (held_for_writing && before) holder.emplace(file, O_WRONLY | O_APPEND);
            try {
                replace_user_file(file, "new\n", &read_as);
                EXPECT_FALSE(c.changed) << "replaced";
                EXPECT_EQ(read_file(file, kStoreFileBytes), "new\n");
            } catch (const FileChangedError& error) {
                EXPECT_TRUE(c.changed);
                EXPECT_EQ(std::string(error.what()), "Changed by another program meanwhile: " + file.string());
                EXPECT_EQ(read_file(file, kStoreFileBytes), before);
            }
            EXPECT_EQ(fakes::names_in(dir_),
                      before ? std::vector<std::string>{"notes.txt"} : std::vector<std::string>{});
        }
    }
}

// A program that saves by renaming its own file over this one (an editor, `sed
// -i`) does not open it for writing, so no lease tells of it. Its rename lands
// while the new text is flushed, the longest step of a replacement, here: the
// look for changes comes after the flush, and the rival's save is kept.
TEST_F(FilesTest, ARivalSaveRenamedInDuringTheFlushIsKept) {
    const fs::path file = dir_ / "saved.txt";
    const std::string ours(24u << 20, 'v');
    const std::string theirs = "the rival's save\n";
    int lost = 0;
    for (int trial = 0; trial < 6; ++trial) {
        fs::remove(file);
        append_file(file, "read\n");
        struct stat read_as {};
        ASSERT_EQ(::stat(file.c_str(), &read_as), 0);
        append_file(dir_ / "rival", theirs);
        std::atomic<bool> done = false;
        // The rival renames its file in once our temporary file holds the whole new text.
        std::thread rival([&] {
            while (!done) {
                for (const std::string& name : fakes::names_in(dir_)) {
                    struct stat st {};
                    if (name.find(".tmp.") == std::string::npos || ::stat((dir_ / name).c_str(), &st) != 0 ||
                        st.st_size != static_cast<off_t>(ours.size()))
                        continue;
                    fs::rename(dir_ / "rival", file);
                    return;
                }
            }
        });
        bool replaced = false;
        try {
            replace_user_file(file, ours, &read_as);
            replaced = true;
        } catch (const FileChangedError&) {}
        done = true;
        rival.join();
        const bool rival_saved = !fs::exists(dir_ / "rival");
        if (!rival_saved) fs::remove(dir_ / "rival");
        // Replaced with the rival's save gone from the folder: that save was lost.
        if (replaced && rival_saved && read_file(file, kStoreFileBytes) == ours) ++lost;
    }
    EXPECT_EQ(lost, 0) << "a rival's save renamed in was overwritten and the replacement reported done";
}

// A copy a killed write left beside a file is the user's to judge: a later write
// in place keeps it and waits under the next free name.
TEST_F(FilesTest, ACopyAKilledWriteLeftSurvivesTheNextWrite) {
    const fs::path file = dir_ / "notes.txt";
    append_file(file, "torn text");
    ASSERT_EQ(::link(file.c_str(), (dir_ / "other name").c_str()), 0);  // written in place
    append_file(kept_copy_name(file), "the whole text of the killed write");
    replace_user_file(file, "the next write");
    EXPECT_EQ(read_file(file, kStoreFileBytes), "the next write");
    EXPECT_EQ(read_file(kept_copy_name(file), kStoreFileBytes), "the whole text of the killed write");
    EXPECT_EQ(fakes::names_in(dir_), (std::vector<std::string>{".notes.txt.vantu-new", "notes.txt", "other name"}));
    EXPECT_EQ(kept_copy_name(file, 2).filename(), ".notes.txt.vantu-new-2");
}

// Taking the lease that tells whether others hold a file open makes the kernel
// signal us (SIGIO) when someone opens it meanwhile, which by default ends a
// process: after a replacement, the signal does not end it.
TEST_F(FilesTest, AReplacementLeavesTheProcessSafeFromTheLeaseSignal) {
    const pid_t child = ::fork();
    if (child == 0) {
        replace_user_file(dir_ / "file", "one");
        replace_user_file(dir_ / "file", "two");
        ::kill(::getpid(), SIGIO);
        ::_exit(read_file(dir_ / "file", kStoreFileBytes) == "two" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantu::common
