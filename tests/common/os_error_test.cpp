/*
 * Pins the exact wording of the error texts: the errno number in brackets, the system's message
 * and, where one is given, the quoted path.
 */
#include "common/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

TEST(OsErrorTest, TextsNameTheErrnoAndWhatItWasAbout) {
    EXPECT_EQ(errno_text(ENOENT), "[Errno 2] No such file or directory");
    EXPECT_EQ(os_error_text(EACCES, "/etc/x y"), "[Errno 13] Permission denied: '/etc/x y'");
    EXPECT_STREQ(os_error("/tmp/dir", ENOTDIR).what(), "[Errno 20] Not a directory: '/tmp/dir'");
}

}  // namespace
}  // namespace vantu::common
