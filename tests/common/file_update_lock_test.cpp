#include "common/file_update_lock.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "files_fixture.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using namespace std::chrono_literals;

// Whether another open of `file` could take its lock now.
bool lockable(const fs::path& file) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY));
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A child process holding the update lock of a file until told to go on; then,
// when asked, it renames another file over it before it lets go.
class OtherHolder {
public:
    OtherHolder(const fs::path& file, bool replace_before_leaving) {
        int locked[2];
        EXPECT_EQ(::pipe(locked), 0);
        EXPECT_EQ(::pipe(go_), 0);
        child_ = ::fork();
        if (child_ == 0) {
            ::close(locked[0]);
            ::close(go_[1]);
            const FileUpdateLock lock(file, file);
            [[maybe_unused]] const ssize_t told = ::write(locked[1], "y", 1);
            char byte = 0;
            [[maybe_unused]] const ssize_t heard = ::read(go_[0], &byte, 1);
            if (replace_before_leaving) {
                append_file(file.string() + ".new", "new");
                ::rename((file.string() + ".new").c_str(), file.c_str());
            }
            ::_exit(lock.held() ? 0 : 1);
        }
        ::close(locked[1]);
        ::close(go_[0]);
        char byte = 0;
        EXPECT_EQ(::read(locked[0], &byte, 1), 1);
        ::close(locked[0]);
    }
    ~OtherHolder() { let_go(); }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;

    void let_go() {
        if (child_ < 0) return;
        ::close(go_[1]);
        int status = 0;
        ::waitpid(child_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        child_ = -1;
    }

    // Lets go from another thread once `after` has passed.
    std::thread let_go_after(std::chrono::milliseconds after) {
        return std::thread([this, after] {
            std::this_thread::sleep_for(after);  // the waiter is to be waiting by then; it is no failure if not
            let_go();
        });
    }

private:
    pid_t child_ = -1;
    int go_[2] = {-1, -1};
};

// The lock is held on the file itself, and only once the holder before lets go;
// a holder that renamed a new file over the path leaves the new file locked.
TEST_F(FilesTest, TheUpdateLockWaitsForItsHolderAndLocksTheFileAtThePath) {
    const fs::path file = dir_ / "notes.txt";
    append_file(file, "old");
    {
        const FileUpdateLock lock(file, file);
        EXPECT_TRUE(lock.held());
        EXPECT_FALSE(lockable(file));
    }
    EXPECT_TRUE(lockable(file));

    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by the holder" : "kept by the holder");
        OtherHolder other(file, replaced);
        std::thread leaving = other.let_go_after(200ms);
        const FileUpdateLock lock(file, file);
        leaving.join();
        EXPECT_TRUE(lock.held());
        EXPECT_FALSE(lockable(file));
        EXPECT_EQ(read_file(file, kStoreFileBytes), replaced ? "new" : "old");
    }

    const FileUpdateLock missing(dir_ / "missing.txt", "missing.txt");
    EXPECT_FALSE(missing.held());
}

// A wait is bounded, and ends with a failure naming the file as given; Ctrl+C
// ends it at once.
TEST_F(FilesTest, WaitingForTheUpdateLockIsBoundedAndHearsTheInterrupt) {
    const fs::path file = dir_ / "notes.txt";
    append_file(file, "old");
    const OtherHolder other(file, false);
    try {
        const FileUpdateLock lock(file, "notes.txt", 300ms);
        ADD_FAILURE() << "locked while another held it";
    } catch (const UpdateLockTimeout& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Another vantu process kept notes.txt locked for its own change for 1 s: the file was not changed; "
                  "try again");
    }
    request_interrupt();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(FileUpdateLock(file, "notes.txt", 600s), UserInterrupt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_FALSE(interrupt_pending());
}

}  // namespace
}  // namespace vantu::common
