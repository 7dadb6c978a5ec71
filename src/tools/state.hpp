#pragma once
// Process-wide tool state shared by every tool on every thread: the session
// working directory, the record of files read, the table of background shell
// commands and the per-file locks of the file tools.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {
class ChildProcess;
class Clock;
}

namespace vantu::tools {

// Points the session directory at `project_path` when it names an existing
// directory (resolved); otherwise leaves it unchanged.
void init_session_cwd(const std::string& project_path);
std::filesystem::path get_session_cwd();
// Stores the path unchecked.
void set_session_cwd(const std::filesystem::path& new_cwd);

void mark_file_read(const std::string& file_path);
bool has_file_been_read(const std::string& file_path);

// The path a tool works on for a path given by the model: an absolute path is
// kept as written (only empty and "." parts dropped); a relative one is joined to
// the session directory and resolved. "~" is not expanded. Throws
// std::filesystem::filesystem_error when resolving fails.
std::filesystem::path resolve_path(const std::string& file_path);

// Lines of one background command, written by its reader thread and taken by
// bash_output without waiting. The waiting lines are held as their text, each
// ended by a line feed, in blocks of kBlockBytes, so they cost the bytes they
// hold however many lines that is. Bounded: a command nobody reads keeps only
// its newest kMaxWaitingBytes of output, counting the lines it drops.
class OutputQueue {
public:
    static constexpr std::size_t kMaxWaitingBytes = 8u << 20;
    static constexpr std::size_t kBlockBytes = 64u << 10;

    struct Taken {
        std::string text;         // the lines joined by "\n"
        std::size_t lines = 0;    // how many (an empty text may be one empty line)
        std::size_t dropped = 0;  // lines dropped unread since the last take
    };

    // A line holds no line feed.
    void push(std::string_view line);
    // Every waiting line, oldest first.
    Taken take_all();
    bool empty() const;
    // What the waiting lines hold: their bytes and one line feed each.
    std::size_t bytes() const;

private:
    void append(std::string_view bytes);
    void drop_oldest_line();

    mutable std::mutex mutex_;
    std::deque<std::string> blocks_;  // each at most kBlockBytes
    std::size_t head_ = 0;            // where the oldest line starts in blocks_.front()
    std::size_t bytes_ = 0;
    std::size_t lines_ = 0;
    std::size_t dropped_ = 0;
};

// One background command. Fields other than the queue and the reader flag are
// guarded by background_tasks_lock().
struct BackgroundTask {
    std::shared_ptr<common::ChildProcess> process;
    int pid = -1;
    std::shared_ptr<OutputQueue> output_queue = std::make_shared<OutputQueue>();
    std::string status = "starting";
    std::string command;
    std::optional<int> return_code;

    // Held while the child is signalled or collected. Only kill_shell collects
    // the shell (the reader looks at its exit without collecting it), so until
    // then its process id, which is also its group's id, cannot name another process.
    std::mutex process_mutex;

    // Set once the reader thread has finished; kill_shell waits on it.
    std::mutex reader_mutex;
    std::condition_variable reader_cv;
    bool reader_done = false;
};

using BackgroundTaskTable = std::map<std::string, std::shared_ptr<BackgroundTask>>;
BackgroundTaskTable& background_tasks();
std::mutex& background_tasks_lock();
// The number of the next background task (1 for the first of the process).
int next_background_task_number();

// The clock the tools wait on (the system clock unless a test set another).
common::Clock& tool_clock();
void set_tool_clock(common::Clock* clock);  // nullptr: the system clock again

// Serialises read-replace-write of one file across the tool threads of this
// process, so parallel workers never lose each other's edits.
std::unique_lock<std::mutex> lock_file_for_update(const std::filesystem::path& resolved);

}  // namespace vantu::tools
