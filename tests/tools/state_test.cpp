/*
 * Checks the state tools share within a process: the session directory, the paths resolved against
 * it, the record of files read, and the queue of waiting output lines. The directory tests start
 * from a temporary session directory held by the fixture, and those that move the process
 * directory or run without the fixture put the old value back. The queue is compared with a simple
 * model, and the last test runs tools on many threads while others change the directory.
 */
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/temp_folders.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using testing::SessionDirTest;

class SessionState : public SessionDirTest {};

// A file or a missing path is ignored and leaves the session directory as it was, without an error
// for the caller. A link to a directory is accepted but stored as its target, so the session
// directory holds the real path.
TEST_F(SessionState, InitAcceptsOnlyExistingDirectories) {
    testing::write_bytes(dir_.path() / "file.txt", "x");
    init_session_cwd((dir_.path() / "file.txt").string());
    EXPECT_EQ(get_session_cwd(), dir_.path());
    init_session_cwd((dir_.path() / "missing").string());
    EXPECT_EQ(get_session_cwd(), dir_.path());

    fs::create_directories(dir_.path() / "real");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
    init_session_cwd((dir_.path() / "link").string());
    EXPECT_EQ(get_session_cwd(), dir_.path() / "real");
}

TEST_F(SessionState, InitResolvesRelativeTextsFromTheProcessDirectory) {
    // The process directory is shared by the whole test program, so it is saved here and put back
    // before the last check; otherwise later tests would start in this temporary directory.
    fs::path process_dir = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directories(dir_.path() / "proj");
    init_session_cwd("proj/../proj");
    EXPECT_EQ(get_session_cwd(), dir_.path() / "proj");
    // An empty text means the process directory. The session directory was proj until now, so the
    // last check can tell this from a call that was ignored.
    init_session_cwd("");
    fs::current_path(process_dir);
    EXPECT_EQ(get_session_cwd(), dir_.path());
}

// Absolute texts lose doubled slashes, single dots and a trailing slash but keep their double dots
// and are not resolved further. Relative ones are joined to the session directory, their double
// dots applied and links followed, even past names that do not exist. A tilde is an ordinary name,
// and an empty text gives the directory itself.
TEST_F(SessionState, ResolvePathTable) {
    fs::create_directories(dir_.path() / "real/src");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
    const std::string base = dir_.path().string();
    struct Case {
        std::string given;
        std::string expected;
    } cases[] = {
        {"/tmp/../etc/hosts", "/tmp/../etc/hosts"},
        {"/tmp//a/./b/", "/tmp/a/b"},
        {"src/../main.c", base + "/main.c"},
        {"", base},
        {"~/notes.txt", base + "/~/notes.txt"},
        {"link/src/x.c", base + "/real/src/x.c"},
        {"missing/../y", base + "/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_path(c.given).string(), c.expected) << c.given;
}

TEST_F(SessionState, ResolvePathFollowsTheNewDirectory) {
    TempDir other;
    EXPECT_EQ(resolve_path("a.txt"), dir_.path() / "a.txt");
    set_session_cwd(other.path());
    EXPECT_EQ(resolve_path("a.txt"), other.path() / "a.txt");
}

// The record compares the path's text, not the file it leads to, so marking and asking must use
// the same spelling.
TEST_F(SessionState, FilesReadAreExactTexts) {
    mark_file_read("/work/a.txt");
    EXPECT_TRUE(has_file_been_read("/work/a.txt"));
    EXPECT_FALSE(has_file_been_read("/work/./a.txt"));
    EXPECT_FALSE(has_file_been_read("a.txt"));
}

// Many threads call tools while others move the session directory; run under
// ThreadSanitizer by `make tsan`.
// The queue against a plain list of lines under the same rule: lines of every
// size, across and beyond its blocks, come out whole and in order, and only the
// oldest whole lines are dropped to stay within the cap.
TEST(OutputQueueModel, KeepsTheNewestWholeLinesWithinTheCap) {
    const std::size_t block = OutputQueue::kBlockBytes;
    // Lengths around one block test the joins between blocks, zeros test lines with no bytes, and
    // the sizes of several MiB build up enough waiting bytes to test dropping.
    const std::vector<std::size_t> sizes = {0,         1,        block - 1, block,    block + 1, 7,
                                            3 * block, 0,        0,         3u << 20, block - 2, 5u << 20,
                                            1,         3u << 20, 0,         9u << 20, block,     4u << 20};
    OutputQueue queue;
    std::deque<std::string> model;
    std::size_t model_bytes = 0, model_dropped = 0;
    auto take_and_compare = [&] {
        // Taking empties the queue and hands over the count of dropped lines along with the text,
        // so the model's three values are reset together below.
        const OutputQueue::Taken taken = queue.take_all();
        std::vector<std::string> lines(model.begin(), model.end());
        EXPECT_EQ(taken.text, common::join(lines, "\n"));
        EXPECT_EQ(taken.lines, model.size());
        EXPECT_EQ(taken.dropped, model_dropped);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.bytes(), 0u);
        model.clear();
        model_bytes = model_dropped = 0;
    };
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string line(sizes[i], static_cast<char>('a' + i % 26));
        // Marked ends and a letter per line reveal a line that was split, shortened or joined to
        // its neighbour. A line of one byte ends up as the closing mark alone.
        if (!line.empty()) line.front() = '<', line.back() = '>';
        queue.push(line);
        // Each waiting line costs one byte more than its length, for its line feed, so even empty
        // lines count towards the cap.
        model_bytes += line.size() + 1;
        model.push_back(line);
        // The newest line is never dropped, so a single line larger than the cap still waits
        // whole.
        while (model_bytes > OutputQueue::kMaxWaitingBytes && model.size() > 1) {
            model_bytes -= model.front().size() + 1;
            model.pop_front();
            ++model_dropped;
        }
        // Comparing after each push shows which line first made the queue and the model differ.
        ASSERT_EQ(queue.bytes(), model_bytes) << "after line " << i;
        if (i % 6 == 5) take_and_compare();
    }
    // The loop already took everything after the 18th line, so this take checks an empty queue: no
    // text, no lines and no dropped count left over.
    take_and_compare();
    // One empty line and no line at all both give an empty text; only empty() and the line count
    // tell them apart.
    queue.push("");
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(queue.take_all().lines, 1u) << "one empty line";
}

TEST(Concurrency, ToolsRunWhileTheDirectoryChanges) {
    TempDir root;
    fs::create_directories(root.path() / "one");
    fs::create_directories(root.path() / "two");
    // Saved because this test has no fixture to restore the directory, and the temporary one must
    // not remain the session directory afterwards.
    fs::path saved = get_session_cwd();
    set_session_cwd(root.path());

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Neighbouring threads start on different directories and alternate, so the
                // session directory keeps changing. The command uses an absolute path and succeeds
                // wherever the session stands.
                std::string dir = (t + i) % 2 ? "one" : "two";
                Json cd = execute_tool("bash", Json{{"command", "cd " + root.path().string() + "/" + dir}});
                if (cd["success"] != true) ++failures;
            }
        });
    }
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Names built from thread and round keep the threads off each other's files, so a
                // failure points to shared tool state and not to a clash over one file.
                std::string path =
                    (root.path() / ("f" + std::to_string(t) + "_" + std::to_string(i) + ".txt")).string();
                if (execute_tool("write", Json{{"file_path", path}, {"content", "v"}})["success"] != true) ++failures;
                if (execute_tool("read", Json{{"file_path", path}})["content"] != "v") ++failures;
                if (execute_tool("edit", Json{{"file_path", path}, {"old_text", "v"}, {"new_text", "w"}})["success"] !=
                    true) {
                    ++failures;
                }
                execute_tool("todo_write", Json{{"todos", Json::array({{{"content", "x"}}})}});
                resolve_path("relative.txt");
            }
        });
    }
    // Joined before the directory is restored, since a cd still running could move it again.
    for (auto& thread : threads) thread.join();
    set_session_cwd(saved);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vantu::tools
