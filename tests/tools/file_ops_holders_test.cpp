// The file tools on a file that another program writes meanwhile.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using AppendedFile = testing::SessionDirTest;

// A program appending to a file (a background command's log) while the file is
// edited goes on appending to the edited file: every line it appends after the
// edit is there, after the edit's change. Both ways a shell appends: one
// descriptor held for the whole loop, and the file opened anew for each line.
TEST_F(AppendedFile, LinesAppendedWhileItIsEditedAreKept) {
    constexpr int kLines = 50;
    const std::string loop = "for i in $(seq 1 " + std::to_string(kLines) + "); do echo \"line $i\"";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"held open", loop + "; sleep 0.02; done >> log.txt"},
        {"opened for each line", loop + " >> log.txt; sleep 0.02; done"},
    };
    const fs::path log = dir_.path() / "log.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_bytes(log, "header\n");
        mark_file_read(log.string());
        const pid_t shell = ::fork();
        if (shell == 0) {
            if (::chdir(dir_.path().c_str()) == 0) ::execl("/bin/bash", "bash", "-c", c.script.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(shell, 0);
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             testing::read_bytes(log).find("line 5\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::testing::internal::CaptureStdout();
        const Json result = edit(log.string(), "header\n", "edited header\n");
        ::testing::internal::GetCapturedStdout();
        const std::string at_edit = testing::read_bytes(log);
        int status = 0;
        ASSERT_EQ(::waitpid(shell, &status, 0), shell);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(result["success"], true) << common::dumps(result);

        int last = 0;  // the last line appended before the edit ended
        while (at_edit.find("line " + std::to_string(last + 1) + "\n") != std::string::npos) ++last;
        ASSERT_LT(last, kLines) << "the loop ended before the edit";
        std::string appended_later;
        for (int i = last + 1; i <= kLines; ++i) appended_later += "line " + std::to_string(i) + "\n";
        const std::string now = testing::read_bytes(log);
        EXPECT_TRUE(now.starts_with("edited header\n")) << now;
        EXPECT_TRUE(now.ends_with(appended_later)) << "lines " << last + 1 << " on lost:\n" << now;
    }
}

}  // namespace
}  // namespace vantu::tools
