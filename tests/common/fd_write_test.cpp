/*
 * Checks write_fully over real pipes: the error comes back as its return value, and a full
 * non-blocking pipe either fails the call or is retried.
 */
#include "common/fd_write.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

// Far more than a pipe holds, so the write goes out in several short pieces.
TEST(WriteFullyTest, WritesEveryByteThroughShortWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string bytes(1 << 20, '\0');
    // Steps by 7 modulo 256, so neighbouring bytes differ and a piece resumed one byte off would
    // not compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::string received;
    // Must run before the write: the pipe blocks when full, and one thread would wait on itself.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_fully(fds[1], bytes), 0);
    ::close(fds[1]);
    // The reader's loop ends at end of file, which comes only once the write end is closed;
    // joining earlier would hang.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, bytes);
}

TEST(WriteFullyTest, ReportsTheFailedWritesErrnoAndLeavesErrnoAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    errno = 0;
    EXPECT_EQ(write_fully(fds[1], "text"), EBADF);
    EXPECT_EQ(errno, 0);
    ::close(fds[0]);
    EXPECT_EQ(write_fully(fds[1], ""), 0);  // nothing to write, nothing tried
}

TEST(WriteFullyTest, ABusyDescriptorFailsOrIsRetriedAsAsked) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string bytes(1 << 20, 'x');
    EXPECT_EQ(write_fully(fds[1], bytes), EAGAIN);  // the pipe fills up and no one reads

    std::size_t drained = 0;
    std::thread reader([&] {
        char buf[4096];
        // Not the usual way out: the first write's partial bytes plus 1 MiB stay below 2 MiB, so
        // the loop ends on the zero read after the close.
        while (drained < bytes.size() * 2) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) drained += static_cast<std::size_t>(n);
            if (n == 0) break;
            if (n < 0 && errno == EAGAIN) std::this_thread::yield();
        }
    });
    EXPECT_EQ(write_fully(fds[1], bytes, WhenBusy::Retry), 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_GE(drained, bytes.size());
}

}  // namespace
}  // namespace vantu::common
