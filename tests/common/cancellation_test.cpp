#include "common/cancellation.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, double seconds = 20) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ProcessOptions interruptible_sh(const std::string& command) {
    ProcessOptions options;
    options.argv = shell_argv(command);
    options.interruptible = true;
    return options;
}

// What a thread under a cancellation did: how its waits ended.
struct Outcome {
    bool command_interrupted = false;
    bool next_command_refused = false;
    bool sleep_interrupted = false;
};

// A command running on a worker thread, with a grandchild in its group, ends
// as Ctrl+C ends one on the conversation's thread: the whole group at once.
// The thread then starts no command and sleeps no more; the user's interrupt,
// pending meanwhile, stays for the conversation.
TEST(CancellationTest, EndsTheThreadsCommandGroupAndEveryLaterWait) {
    install_signal_handlers();
    clear_interrupt();
    fakes::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    const fs::path late = dir.path() / "late";
    const fs::path never = dir.path() / "never";
    auto cancellation = std::make_shared<Cancellation>();
    Outcome outcome;
    std::thread worker([&] {
        const CancellationScope scope(cancellation);
        try {
            run_process(interruptible_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait; touch '" +
                                         late.string() + "'"));
        } catch (const UserInterrupt&) {
            outcome.command_interrupted = true;
        }
        try {
            run_process(interruptible_sh("touch '" + never.string() + "'"));
        } catch (const UserInterrupt&) {
            outcome.next_command_refused = true;
        }
        try {
            interruptible_sleep(60);
        } catch (const UserInterrupt&) {
            outcome.sleep_interrupted = true;
        }
    });
    ASSERT_TRUE(
        wait_until([&] { return read_file(pid_file, kStoreFileBytes).value_or("").find('\n') != std::string::npos; }));
    const int grandchild = std::stoi(*read_file(pid_file, kStoreFileBytes));
    request_interrupt();  // the user's, meant for the conversation's thread
    const auto start = Clock::now();
    cancellation->cancel();
    worker.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
    EXPECT_TRUE(outcome.command_interrupted);
    EXPECT_TRUE(outcome.next_command_refused);
    EXPECT_TRUE(outcome.sleep_interrupted);
    EXPECT_TRUE(wait_until([&] { return !fakes::process_alive(grandchild); }));
    EXPECT_FALSE(fs::exists(late));
    EXPECT_FALSE(fs::exists(never));
    EXPECT_TRUE(interrupt_pending());
    clear_interrupt();
}

// The cancellation reaches a command whose thread is not waiting on it (here:
// a thread that never polls), and one started after it is killed as it starts.
TEST(CancellationTest, KillsListedGroupsAtOnceAndLaterOnesAsTheyCome) {
    ProcessOptions options = interruptible_sh("exec sleep 30");
    ChildProcess first(options);
    ChildProcess second(options);
    Cancellation cancellation;
    EXPECT_TRUE(cancellation.add_group(first.pid()));
    cancellation.cancel();
    EXPECT_EQ(first.wait(), -SIGKILL);
    EXPECT_FALSE(cancellation.add_group(second.pid()));
    EXPECT_EQ(second.wait(), -SIGKILL);
}

}  // namespace
}  // namespace vantu::common
