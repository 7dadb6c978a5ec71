#include "common/files.hpp"
#include "common/file_reader.hpp"
#include "common/text_file.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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
#include "files_fixture.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;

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
        EXPECT_EQ(read_file(target, kStoreFileBytes), "first");
        EXPECT_EQ(mode_of(target), 0600u);

        const mode_t old_umask = ::umask(0077);
        writer.write(target, "second, longer", 0644);
        ::umask(old_umask);
        EXPECT_EQ(read_file(target, kStoreFileBytes), "second, longer");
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
    EXPECT_EQ(read_file(dir_ / "missing", kStoreFileBytes), std::nullopt);
    EXPECT_EQ(read_file(dir_, kStoreFileBytes), std::nullopt);
}

// A FIFO or a device where a file is read or appended to is never waited on
// (a FIFO without a writer, or without a reader, would keep us waiting for ever;
// a device may never end): such a file cannot be read or appended to.
TEST_F(FilesTest, AFifoOrADeviceIsNeverWaitedOn) {
    const fs::path fifo = dir_ / "index.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir_}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(read_file(path, kStoreFileBytes), std::nullopt);
        std::string error;
        EXPECT_EQ(read_file_or_error(path, kStoreFileBytes, &error), std::nullopt);
        const char* reason = path == dir_ ? "Is a directory" : "No such device or address";
        EXPECT_EQ(error, std::string(reason) + ": '" + path.string() + "'");
    }
    try {
        append_file(fifo, "record\n");
        ADD_FAILURE() << "appended to the FIFO";
    } catch (const OsError& error) {
        EXPECT_EQ(error.error(), ENXIO);
    }
    // A reader waiting on it changes nothing.
    const FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    EXPECT_THROW(append_file(fifo, "record\n"), OsError);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(FilesTest, AppendCreatesThenAppends) {
    const fs::path log = dir_ / "logs" / "events.jsonl";
    append_file(log, "a\n", 0600);
    append_file(log, "b\n");
    EXPECT_EQ(read_file(log, kStoreFileBytes), "a\nb\n");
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
        EXPECT_EQ(read_file(log, kStoreFileBytes), kept);
        append_file(log, record);
        EXPECT_EQ(read_file(log, kStoreFileBytes), kept + record) << "the next append starts on a whole record";
        fs::remove(log);
    }
}

// A path from outside may have any number of parts: one just short of the
// longest a folder call takes is made whole, a longer one fails cleanly.
TEST_F(FilesTest, EnsureDirOfAPathWithThousandsOfParts) {
    fs::path deep = dir_;
    while (deep.native().size() + 2 < PATH_MAX) deep /= "a";
    ensure_dir(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    std::string far = dir_.string();
    for (int i = 0; i < 400000; ++i) far += "/b";
    EXPECT_THROW(ensure_dir(far), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir_ / "b"));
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
    EXPECT_EQ(read_file(waited, kStoreFileBytes), "123\n");
    EXPECT_EQ(read_file(target, kStoreFileBytes), kept);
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
