// The file tools on a file that another program holds open meanwhile: one that
// writes it, one that reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using HeldFile = testing::SessionDirTest;

// Polls until `done`, for at most a minute; whether it came.
bool eventually(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); !done();
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

// Runs `script` with bash in `dir`, its standard error to `errors`.
pid_t start_bash(const fs::path& dir, const std::string& script, const fs::path& errors = "/dev/null") {
    const pid_t shell = ::fork();
    if (shell == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        if (::chdir(dir.c_str()) == 0) ::execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
        ::_exit(127);
    }
    return shell;
}

int wait_for(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

Json quiet_edit(const fs::path& file, const std::string& old_text, const std::string& new_text) {
    ::testing::internal::CaptureStdout();
    Json result = edit(file.string(), old_text, new_text);
    ::testing::internal::GetCapturedStdout();
    return result;
}

// The numbers of the "line N" lines of a text, in their order.
std::vector<int> line_numbers(const std::string& text) {
    std::vector<int> numbers;
    for (std::size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1)) {
        if (at == 0 || text[at - 1] == '\n') numbers.push_back(std::stoi(text.substr(at + 5)));
    }
    return numbers;
}

// A program appending to a file (a background command's log) every 20 ms while
// the file is edited 50 times goes on appending to the edited file: every line
// the file held between two edits, and every line appended after the last, is
// there at the end, in order, after the edits' change. (A line appended in the
// instant a write in place takes from its last look to its end may be lost.) Both ways a shell
// appends: one descriptor held for the whole loop (written in place), and the
// file opened anew for each line (renamed over).
TEST_F(HeldFile, LinesAppendedWhileItIsEditedAreKept) {
    constexpr int kEdits = 50;
    const std::string loop = "i=0; while [ ! -e stop ]; do i=$((i+1)); echo \"line $i\"";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"held open", "{ " + loop + "; sleep 0.02; done; } >> log.txt"},
        {"opened for each line", loop + " >> log.txt; sleep 0.02; done"},
    };
    const fs::path log = dir_.path() / "log.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.path() / "stop");
        testing::write_bytes(log, "header 0\n");
        mark_file_read(log.string());
        const pid_t shell = start_bash(dir_.path(), c.script);
        ASSERT_GT(shell, 0);
        ASSERT_TRUE(eventually([&] { return testing::read_bytes(log).find("line 5\n") != std::string::npos; }));
        std::set<int> seen;  // lines the file held between two edits
        std::vector<int> after_last;
        for (int n = 0; n < kEdits; ++n) {
            for (const int line : line_numbers(testing::read_bytes(log))) seen.insert(line);
            const Json result =
                quiet_edit(log, "header " + std::to_string(n) + "\n", "header " + std::to_string(n + 1) + "\n");
            ASSERT_EQ(result["success"], true) << common::dumps(result);
            after_last = line_numbers(testing::read_bytes(log));
            seen.insert(after_last.begin(), after_last.end());
        }
        const int last_seen = after_last.empty() ? 0 : after_last.back();
        ASSERT_TRUE(eventually([&] { return line_numbers(testing::read_bytes(log)).back() > last_seen + 5; }))
            << "the loop stopped appending";
        testing::write_bytes(dir_.path() / "stop", "");
        const int status = wait_for(shell);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const std::string now = testing::read_bytes(log);
        EXPECT_TRUE(now.starts_with("header " + std::to_string(kEdits) + "\n")) << now.substr(0, 100);
        const std::vector<int> lines = line_numbers(now);
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
        const std::set<int> held(lines.begin(), lines.end());
        EXPECT_EQ(held.size(), lines.size()) << "a line twice";
        for (const int line : seen) EXPECT_TRUE(held.count(line)) << "line " << line << " lost";
        // The shell appends in order: past the lines a write in place during the
        // last edit may have taken (the instant between its look and its cut),
        // the lines appended after it run unbroken to the end.
        const auto after = std::upper_bound(lines.begin(), lines.end(), last_seen);
        ASSERT_NE(after, lines.end());
        for (int line = *after; line <= lines.back(); ++line)
            EXPECT_TRUE(held.count(line)) << "line " << line << ", appended after the last edit, lost:\n" << now;
    }
}

// A file another program changes again and again while it is edited: the edit
// is made anew to each new text, and after the last try fails naming the file;
// the file never holds the change. Both ways a program writes: appending
// through a descriptor it holds (written in place), and opening it anew for
// each line (renamed over). The file is large enough that no try is over before
// the program has written again.
TEST_F(HeldFile, AnEditOfAFileThatKeepsChangingFailsNamingIt) {
    const fs::path file = dir_.path() / "busy.txt";
    std::string text = "header\n";
    while (text.size() < (8u << 20)) text += "a line of the text as it was read, before the program wrote more\n";
    const std::string loop = "while [ ! -e stop ]; do echo x";
    for (const std::string& script : {"{ " + loop + "; done; } >> busy.txt", loop + " >> busy.txt; done"}) {
        SCOPED_TRACE(script);
        fs::remove(dir_.path() / "stop");
        testing::write_bytes(file, text);
        mark_file_read(file.string());
        const pid_t shell = start_bash(dir_.path(), script);
        ASSERT_TRUE(eventually([&] { return fs::file_size(file) > text.size() + 1000; }));
        const Json edited = quiet_edit(file, "header\n", "edited\n");
        const Json multi =
            multi_edit(file.string(), Json::array({{{"old_text", "header\n"}, {"new_text", "edited\n"}}}));
        testing::write_bytes(dir_.path() / "stop", "");
        wait_for(shell);
        for (const Json& result : {edited, multi}) {
            EXPECT_EQ(result["success"], false) << common::dumps(result);
            EXPECT_EQ(result.value("error", ""), "Another program changed " + file.string() +
                                                     " each time the edit was about to be saved (4 times): the edit "
                                                     "was not made");
        }
        EXPECT_TRUE(testing::read_bytes(file).starts_with(text + "x\n"));
    }
}

// bash reads a running script as it goes: an edit of a later line while it runs
// leaves bash running the old text to its end, no fragment of the new text run.
TEST_F(HeldFile, ARunningScriptRunsItsOldTextToTheEnd) {
    const fs::path script = dir_.path() / "job.sh";
    testing::write_bytes(script,
                         "echo one >> out.txt\n"
                         "while [ ! -e go ]; do sleep 0.02; done\n"
                         "echo two >> out.txt\n"
                         "echo end >> out.txt\n");
    mark_file_read(script.string());
    const pid_t shell = start_bash(dir_.path(), "bash ./job.sh", dir_.path() / "errors.txt");
    ASSERT_TRUE(eventually([&] { return testing::read_bytes(dir_.path() / "out.txt") == "one\n"; }));
    const Json result = quiet_edit(script, "echo two >> out.txt\n", "echo a longer second line >> out.txt\n");
    EXPECT_EQ(result["success"], true) << common::dumps(result);
    testing::write_bytes(dir_.path() / "go", "");
    const int status = wait_for(shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testing::read_bytes(dir_.path() / "out.txt"), "one\ntwo\nend\n");
    EXPECT_EQ(testing::read_bytes(dir_.path() / "errors.txt"), "");
    EXPECT_NE(testing::read_bytes(script).find("echo a longer second line"), std::string::npos);
}

// A file that `tail -f` (a reader) holds is renamed over: the edit is whole in
// the file, and tail goes on with the old one.
TEST_F(HeldFile, AFileAReaderHoldsIsRenamedOver) {
    const fs::path file = dir_.path() / "watched.txt";
    testing::write_bytes(file, "first\nsecond\n");
    mark_file_read(file.string());
    const ino_t before = inode_of(file);
    const pid_t tail = start_bash(dir_.path(), "exec tail -f watched.txt > seen.txt");
    ASSERT_TRUE(eventually([&] { return testing::read_bytes(dir_.path() / "seen.txt") == "first\nsecond\n"; }));
    const Json result = quiet_edit(file, "second\n", "second, edited\n");
    EXPECT_EQ(result["success"], true) << common::dumps(result);
    EXPECT_EQ(testing::read_bytes(file), "first\nsecond, edited\n");
    EXPECT_NE(inode_of(file), before);
    ::kill(tail, SIGTERM);
    wait_for(tail);
    EXPECT_EQ(testing::read_bytes(dir_.path() / "seen.txt"), "first\nsecond\n");
}

}  // namespace
}  // namespace vantu::tools
