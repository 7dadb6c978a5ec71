// The one reader: regular files only, opened without waiting, read no further
// than the caller's bound; and lock files, which take regular files only too.
#include "common/file_reader.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text_file.hpp"
#include "files_fixture.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;

enum class Kind { Fifo, Socket, Device, Folder, Link };

// Makes something other than a regular file at `path`; false where this test may
// not make it (a device without the right to).
bool make_special(Kind kind, const fs::path& path) {
    switch (kind) {
        case Kind::Fifo:
            return ::mkfifo(path.c_str(), 0600) == 0;
        case Kind::Socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bound;
        }
        case Kind::Device:
            return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;  // the null device
        case Kind::Folder:
            return fs::create_directory(path);
        case Kind::Link:
            write_file_atomic(path.string() + ".target", "behind the link");
            fs::create_symlink(path.string() + ".target", path);
            return true;
    }
    return false;
}

struct SpecialCase {
    const char* name;
    Kind kind;
    int read_error;  // what the reader says
    int lock_error;  // what a lock file's open says
};

const std::vector<SpecialCase> kSpecialCases = {
    {"fifo", Kind::Fifo, ENXIO, ENXIO},
    {"socket", Kind::Socket, ENXIO, ENXIO},
    {"device", Kind::Device, ENXIO, ENXIO},
    {"folder", Kind::Folder, EISDIR, EISDIR},
};

TEST_F(FilesTest, TheReaderTakesRegularFilesOnlyAndNeverWaits) {
    for (const SpecialCase& c : kSpecialCases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        if (!make_special(c.kind, path)) {
            EXPECT_EQ(c.kind, Kind::Device) << std::strerror(errno);
            continue;  // no device may be made here
        }
        EXPECT_EQ(open_regular_file(path), -1);
        EXPECT_EQ(errno, c.read_error);
        EXPECT_TRUE(not_regular_file(c.read_error));
        EXPECT_EQ(read_regular_file(path, kStoreFileBytes).error, c.read_error);
        EXPECT_EQ(read_file_end(path, 100).error, c.read_error);
        std::string error;
        EXPECT_EQ(read_file_or_error(path, kStoreFileBytes, &error), std::nullopt);
        EXPECT_EQ(error, std::string(std::strerror(c.read_error)) + ": '" + path.string() + "'");
    }
    EXPECT_EQ(read_regular_file("/dev/zero", kStoreFileBytes).error, ENXIO);
    // A link is followed unless the caller says not to.
    const fs::path link = dir_ / "link";
    ASSERT_TRUE(make_special(Kind::Link, link));
    EXPECT_EQ(read_file(link, 100), "behind the link");
    EXPECT_EQ(open_regular_file(link, false), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(FilesTest, TheReaderReadsNoMoreThanTheBound) {
    const fs::path file = dir_ / "ten";
    write_file_atomic(file, "0123456789");
    struct Case {
        std::size_t bound;
        int error;
        std::string bytes;
        std::string end;  // read_file_end
    };
    const std::vector<Case> cases = {
        {10, 0, "0123456789", "0123456789"},
        {11, 0, "0123456789", "0123456789"},
        {9, EFBIG, "", "123456789"},
        {0, EFBIG, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        const FileBytes read = read_regular_file(file, c.bound);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.bytes, c.bytes);
        const FileBytes end = read_file_end(file, c.bound);
        EXPECT_EQ(end.error, 0);
        EXPECT_EQ(end.bytes, c.end);
    }
    // A file that tells no size (as /proc files do) is held to the bound as it is read.
    const FileBytes status = read_regular_file("/proc/self/status", 64);
    EXPECT_EQ(status.error, EFBIG);
    EXPECT_TRUE(status.bytes.empty());
    errno = 0;
    EXPECT_EQ(read_file("/proc/self/status", 64), std::nullopt);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_NE(read_file("/proc/self/status", kProcFileBytes).value_or("").find("VmHWM"), std::string::npos);
}

// A lock file's name may hold anything: what is no regular file is refused at
// once with an error its callers know, never written into nor waited on.
TEST_F(FilesTest, ALockFileMustBeARegularFile) {
    for (const SpecialCase& c : kSpecialCases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / (std::string(c.name) + ".lock");
        if (!make_special(c.kind, path)) {
            EXPECT_EQ(c.kind, Kind::Device) << std::strerror(errno);
            continue;
        }
        for (const bool waits : {false, true}) {
            try {
                if (waits) {
                    FileLock lock(path);
                } else {
                    FileLock::try_acquire(path);
                }
                ADD_FAILURE() << "locked " << path;
            } catch (const OsError& error) {
                EXPECT_EQ(error.error(), c.lock_error);
                EXPECT_TRUE(not_regular_file(error.error()));
            }
        }
        // Left as it was: a FIFO holds no pid for its next reader.
        if (c.kind == Kind::Fifo) {
            const FileDescriptor fifo(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
            char byte = 0;
            EXPECT_LE(::read(fifo.get(), &byte, 1), 0);
        }
    }
}

}  // namespace
}  // namespace vantu::common
