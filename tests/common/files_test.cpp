#include "common/files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/file_size_limit.hpp"
#include "fakes/restricted_child.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/temp_writers.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantu-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

TEST_F(FilesTest, HomeFollowsTheEnvironment) {
    std::optional<fakes::ScopedEnv> home(std::in_place, "HOME", dir_.string());
    EXPECT_EQ(home_dir(), dir_);
    EXPECT_EQ(vantu_home(), dir_ / ".vantu");
    EXPECT_FALSE(fs::exists(vantu_home()));  // not created by asking
    home.emplace("HOME", std::nullopt);
    EXPECT_FALSE(home_dir().empty());  // falls back to the password database
}

// Both rename-into-place writers: the durable one, and the one for rebuildable
// files whose flush is left to a background thread.
struct Writer {
    const char* name;
    void (*write)(const fs::path&, const std::string&, unsigned);
};
const Writer kWriters[] = {{"write_file_atomic", write_file_atomic},
                           {"write_rebuildable_file", write_rebuildable_file}};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithExactModeAndNoLeftovers) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        const fs::path target = dir_ / writer.name / "nested" / "deeper" / "auth.json";
        writer.write(target, "first", 0600);
        EXPECT_EQ(read_file(target), "first");
        EXPECT_EQ(mode_of(target), 0600u);

        const mode_t old_umask = ::umask(0077);
        writer.write(target, "second, longer", 0644);
        ::umask(old_umask);
        EXPECT_EQ(read_file(target), "second, longer");
        EXPECT_EQ(mode_of(target), 0644u);

        int entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) ++entries;
        EXPECT_EQ(entries, 1);  // the temp file is gone
    }
    wait_for_pending_flushes();  // the handed-over flushes end
}

TEST_F(FilesTest, AtomicWriteKeepsTheOldFileWhenTheRenameFails) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        const fs::path folder = dir_ / writer.name;
        const fs::path target = folder / "blocked";
        fs::create_directories(target / "child");  // a folder in the way: rename must fail
        EXPECT_THROW(writer.write(target, "data", 0644), std::runtime_error);
        EXPECT_TRUE(fs::is_directory(target / "child"));
        int entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
        EXPECT_EQ(entries, 1);
    }
}

TEST_F(FilesTest, ErrorsNameThePath) {
    const fs::path file = dir_ / "file";
    write_file_atomic(file, "x");
    try {
        write_file_atomic(file / "under-a-file", "y");
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("[Errno 20] Not a directory: '" + file.string() + "'"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_file(dir_ / "missing"), std::nullopt);
    EXPECT_EQ(read_file(dir_), std::nullopt);
}

TEST_F(FilesTest, AppendCreatesThenAppends) {
    const fs::path log = dir_ / "logs" / "events.jsonl";
    append_file(log, "a\n", 0600);
    append_file(log, "b\n");
    EXPECT_EQ(read_file(log), "a\nb\n");
    EXPECT_EQ(mode_of(log), 0600u);
}

// A write cut short by a full disk (here a file size limit) leaves the file as it
// was before the append, whether the limit fell inside the record or before it.
TEST_F(FilesTest, AFailedAppendIsCutBackToTheFileBeforeIt) {
    const fs::path log = dir_ / "events.jsonl";
    const std::string kept = "{\"n\": 1}\n{\"n\": 2}\n";
    const std::string record = "{\"n\": 3, \"text\": \"" + std::string(5000, 'x') + "\"}\n";
    for (const off_t room : {off_t{10}, off_t{0}}) {
        SCOPED_TRACE(room);
        append_file(log, kept);
        const auto thrown =
            fakes::run_with_file_size_limit(static_cast<off_t>(kept.size()) + room, [&] { append_file(log, record); });
        ASSERT_TRUE(thrown) << "the append went through";
        EXPECT_EQ(*thrown, "[Errno 27] File too large: '" + log.string() + "'");
        EXPECT_EQ(read_file(log), kept);
        append_file(log, record);
        EXPECT_EQ(read_file(log), kept + record) << "the next append starts on a whole record";
        fs::remove(log);
    }
}

// Writes a file dated `age` ago.
fs::path leftover(const fs::path& file, std::chrono::minutes age) {
    append_file(file, "{\"half");
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    return file;
}

// A temporary file goes when its writer is no longer running on this host,
// however young; one whose writer runs, here or maybe on another host, stays, and
// so does every name no writer of ours gives, a link and a folder too, however
// old. A folder is swept once per process.
TEST_F(FilesTest, TheSweepRemovesTheTemporaryFilesOfWritersThatAreGone) {
    using std::chrono::minutes;
    const TempWriter gone = fakes::gone_writer();
    TempWriter restarted = this_writer();  // this process's id, another start: a later process
    restarted.start_time += 1;
    const std::vector<fs::path> removed = {
        fakes::leave_temp_file(dir_ / "topic.md", gone),
        fakes::leave_temp_file(dir_ / "notes", gone, ".pdf"),
        fakes::leave_temp_file(dir_ / "auth.json", gone, ".tmp"),
        fakes::leave_temp_file(dir_ / "list.json", restarted),
    };
    const fakes::RunningWriter running;
    TempWriter elsewhere = gone;
    elsewhere.host = "0123456789ab";
    const std::vector<fs::path> kept = {
        fakes::leave_temp_file(dir_ / "topic.md", this_writer()),
        fakes::leave_temp_file(dir_ / "plan.md", running.writer()),
        fakes::leave_temp_file(dir_ / "notes", elsewhere),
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

TEST_F(FilesTest, TemporaryNamesCarryTheirWriter) {
    const TempWriter writer{"0a1b2c3d4e5f", 4194304, 18446744073709551615ull};
    for (const std::string suffix : {"", ".pdf", ".tmp"}) {
        const fs::path name = temp_name_for(dir_ / "notes.txt", writer, "Zz9Yy8", suffix);
        EXPECT_EQ(name, dir_ / (".notes.txt.tmp.0a1b2c3d4e5f.4194304.18446744073709551615.Zz9Yy8" + suffix));
        EXPECT_EQ(writer_of_temp_name(name.filename().string()), writer) << name;
    }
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
    EXPECT_EQ(read_file(plain), "new bytes");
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
    EXPECT_EQ(read_file(target), "through two links");
    EXPECT_EQ(mode_of(target), 0640u);

    fs::create_symlink("real/made.txt", dir_ / "dangling");
    const mode_t old_umask = ::umask(027);
    replace_user_file(dir_ / "dangling", "made");
    replace_user_file(dir_ / "fresh.txt", "fresh");
    ::umask(old_umask);
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(read_file(dir_ / "real" / "made.txt"), "made");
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
        EXPECT_EQ(read_file(replaced), "new");
        EXPECT_EQ(read_file(committed), "new");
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
         [](const fs::path& folder, const fs::path&) { EXPECT_EQ(read_file(folder / "other name"), "new bytes"); }},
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
        EXPECT_EQ(read_file(file), "new bytes");
        EXPECT_EQ(mode_of(file), 0664u);
        EXPECT_EQ(inode_of(file) == before, c.in_place);
        c.check(folder, file);
        for (const std::string& name : fakes::names_in(folder))
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }

    // A new file whose name leaves no room for a temporary name is created directly.
    const fs::path long_name = dir_ / std::string(250, 'l');
    replace_user_file(long_name, "made");
    EXPECT_EQ(read_file(long_name), "made");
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
    EXPECT_EQ(read_file(read_only), "kept");
    EXPECT_EQ(fakes::names_in(dir_ / "own"), std::vector<std::string>{"read-only.txt"});
    fs::remove_all(dir_ / "own");

    // A write cut short (here by a file size limit) leaves the old bytes and no temporary file.
    const fs::path file = dir_ / "notes.txt";
    append_file(file, std::string(100, 'o'));
    const auto thrown =
        fakes::run_with_file_size_limit(1000, [&] { replace_user_file(file, std::string(10000, 'n')); });
    ASSERT_TRUE(thrown) << "the write went through";
    EXPECT_EQ(*thrown, "[Errno 27] File too large: '" + file.string() + "'");
    EXPECT_EQ(read_file(file), std::string(100, 'o'));
    EXPECT_EQ(fakes::names_in(dir_), (std::vector<std::string>{"folder", "notes.txt", "pipe", "to-pipe"}));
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
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir_ / "real" / with_leftover[0]));
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(dir_ / "real" / ".notes.tmp.mylink"));
    EXPECT_EQ(fakes::names_in(dir_ / "real").size(), 5u);
}

// A file that another process holds open is written in place, so that process
// goes on with the file that has the new bytes (a program appending to it keeps
// appending to it); the size is reserved first, as for a file with other names.
// Open in this process too, it is the same.
TEST_F(FilesTest, AFileHeldOpenElsewhereIsWrittenInPlace) {
    const fs::path file = dir_ / "log.txt";
    append_file(file, "first line\n");
    const ino_t before = inode_of(file);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        ::pause();
        ::_exit(fd);
    }
    // Until the holder has it open.
    const std::string fd_folder = "/proc/" + std::to_string(holder) + "/fd";
    const auto holds_it = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(fd_folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (fs::read_symlink(it->path(), ec) == file) return true;
        }
        return false;
    };
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !holds_it() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(holds_it());
    replace_user_file(file, "edited line\n");
    EXPECT_EQ(inode_of(file), before);
    EXPECT_EQ(read_file(file), "edited line\n");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    {
        const FileDescriptor reader(::open(file.c_str(), O_RDONLY));
        replace_user_file(file, "again\n");
        EXPECT_EQ(inode_of(file), before);
    }
    EXPECT_EQ(fakes::names_in(dir_), std::vector<std::string>{"log.txt"});
    replace_user_file(file, "alone\n");  // nobody holds it now: renamed
    EXPECT_NE(inode_of(file), before);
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
        ::_exit(read_file(dir_ / "file") == "two" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FilesTest, EnsureDirCreatesParentsAndRejectsAFile) {
    ensure_dir(dir_ / "a" / "b" / "c", 0700);
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    ensure_dir(dir_ / "a");  // existing is fine
    write_file_atomic(dir_ / "f", "");
    EXPECT_THROW(ensure_dir(dir_ / "f"), std::runtime_error);
}

TEST_F(FilesTest, FoldersOfTheDataFolderArePrivateWhateverTheModeAsked) {
    const fakes::ScopedEnv home("HOME", dir_.string());
    ensure_dir(vantu_home() / "screenshots" / "today");
    ensure_dir(vantu_home() / "web" / "logs", 0755);
    for (const fs::path& folder : {vantu_home(), vantu_home() / "screenshots", vantu_home() / "screenshots" / "today",
                                   vantu_home() / "web", vantu_home() / "web" / "logs"}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    // Folders outside it keep the mode asked for (within the umask).
    const mode_t mask = ::umask(022);
    ensure_dir(dir_ / "elsewhere", 0755);
    ensure_dir(dir_ / ".vantu-not-it", 0755);
    ::umask(mask);
    EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0755u);
    EXPECT_EQ(mode_of(dir_ / ".vantu-not-it"), 0755u);
    // A folder that exists keeps its mode.
    ::chmod(vantu_home().c_str(), 0750);
    ensure_dir(vantu_home());
    EXPECT_EQ(mode_of(vantu_home()), 0750u);
}

TEST_F(FilesTest, LockFilesArePrivateAndCanBeTriedWithoutWaiting) {
    const fs::path lock_path = dir_ / "locks" / "store.lock";
    bool missing = false;
    EXPECT_EQ(FileLock::try_acquire(lock_path, FileLock::Mode::Shared, false, &missing), nullptr);
    EXPECT_TRUE(missing);
    EXPECT_FALSE(fs::exists(lock_path));

    auto held = FileLock::try_acquire(lock_path);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(mode_of(lock_path), 0600u);
    EXPECT_EQ(FileLock::try_acquire(lock_path), nullptr);
    EXPECT_EQ(FileLock::try_acquire(lock_path, FileLock::Mode::Shared), nullptr);
    held.reset();

    // Shared holders keep out only an exclusive one.
    auto reader = FileLock::try_acquire(lock_path, FileLock::Mode::Shared);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(FileLock::try_acquire(lock_path, FileLock::Mode::Shared), nullptr);
    EXPECT_EQ(FileLock::try_acquire(lock_path), nullptr);
    reader.reset();
    EXPECT_NE(FileLock::try_acquire(lock_path), nullptr);

    fs::remove(lock_path);
    { FileLock waited(lock_path); }
    EXPECT_EQ(mode_of(lock_path), 0600u);
}

TEST_F(FilesTest, LockExcludesOthersUntilReleased) {
    const fs::path lock_path = dir_ / "locks" / "store.lock";
    auto try_lock_elsewhere = [&] {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return got;
    };
    std::optional<FileLock> lock;
    lock.emplace(lock_path);
    EXPECT_FALSE(try_lock_elsewhere());

    // A second FileLock waits until the first is gone.
    std::atomic<bool> acquired{false};
    auto waiter = std::async(std::launch::async, [&] {
        FileLock second(lock_path);
        acquired = true;
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(acquired);
    lock.reset();
    waiter.get();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(try_lock_elsewhere());
}

// A link where a lock file or an appended file belongs is never written
// through: what it leads to keeps its bytes and its mode.
TEST_F(FilesTest, LinksInPlaceOfLockAndAppendedFilesAreNotWrittenThrough) {
    const fs::path target = dir_ / "precious.txt";
    const std::string kept = "precious content\n";
    append_file(target, kept, 0644);

    const fs::path appended = dir_ / "session.jsonl";
    fs::create_symlink(target, appended);
    try {
        append_file(appended, "record\n");
        ADD_FAILURE() << "the append went through the link";
    } catch (const OsError& error) {
        EXPECT_EQ(error.error(), ELOOP);
        EXPECT_NE(std::string(error.what()).find(appended.string()), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::is_symlink(appended));

    // A dangling link is not followed to create its target either.
    const fs::path dangling = dir_ / "dangling.jsonl";
    fs::create_symlink(dir_ / "nowhere", dangling);
    EXPECT_THROW(append_file(dangling, "record\n"), OsError);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

    // Lock files: the link is replaced by a private regular file, however the lock is taken.
    const fs::path waited = dir_ / "waited.lock";
    fs::create_symlink(target, waited);
    {
        FileLock lock(waited);
        EXPECT_EQ(::write(lock.fd(), "123\n", 4), 4);
    }
    const fs::path tried = dir_ / "tried.lock";
    fs::create_symlink(target, tried);
    EXPECT_THROW(FileLock::try_acquire(tried, FileLock::Mode::Shared, false), std::runtime_error);
    ASSERT_NE(FileLock::try_acquire(tried), nullptr);
    for (const fs::path& lock : {waited, tried}) {
        EXPECT_FALSE(fs::is_symlink(lock)) << lock;
        EXPECT_TRUE(fs::is_regular_file(lock)) << lock;
        EXPECT_EQ(mode_of(lock), 0600u) << lock;
    }
    EXPECT_EQ(read_file(waited), "123\n");
    EXPECT_EQ(read_file(target), kept);
    EXPECT_EQ(mode_of(target), 0644u);
}

// A holder whose lock file was taken away while it waited locks the file that
// stands at the path afterwards, so it never shares the lock with a newcomer.
TEST_F(FilesTest, ALockFileReplacedWhileWaitingIsOpenedAnew) {
    const fs::path lock_path = dir_ / "store.lock";
    std::optional<FileLock> first;
    first.emplace(lock_path);
    std::atomic<bool> acquired{false};
    auto waiter = std::async(std::launch::async, [&] {
        FileLock second(lock_path);
        acquired = true;
        struct stat held {};
        struct stat named {};
        EXPECT_EQ(::fstat(second.fd(), &held), 0);
        EXPECT_EQ(::stat(lock_path.c_str(), &named), 0);
        EXPECT_EQ(held.st_ino, named.st_ino);
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    fs::rename(lock_path, dir_ / "moved.lock");
    first.reset();
    waiter.get();
    EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace vantu::common
