/*
 * Keeps the state that tool threads share, behind mutexes or atomics. The session directory and
 * the set of read files sit in one object created on first use, and resolve_path joins relative
 * paths to that directory. OutputQueue carries lines from the thread that pushes them to the one
 * that takes them, stored in blocks under a single mutex. The task table has a separate lock that
 * callers take themselves, and file updates are serialised by a striped set of mutexes.
 */
#include "tools/state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "common/clock.hpp"

namespace vantu::tools {

namespace fs = std::filesystem;

namespace {

// Leaked on purpose: detached reader threads may still touch them at exit.
struct SessionState {
    std::mutex cwd_lock;
    // Read from the process when the state is first used, not at program start.
    fs::path cwd = fs::current_path();
    std::mutex files_read_lock;
    std::set<std::string> files_read;
};

SessionState& session_state() {
    static SessionState* state = new SessionState();
    return *state;
}

}  // namespace

void init_session_cwd(const std::string& project_path) {
    std::error_code ec;
    // An empty text names the process's own directory, as "." does.
    fs::path path(project_path.empty() ? "." : project_path);
    // The file system is consulted before the lock is taken, and a failure returns early with the
    // old directory still in place.
    if (!fs::is_directory(path, ec)) return;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return;
    auto& state = session_state();
    std::lock_guard lock(state.cwd_lock);
    state.cwd = resolved;
}

fs::path get_session_cwd() {
    auto& state = session_state();
    std::lock_guard lock(state.cwd_lock);
    return state.cwd;
}

void set_session_cwd(const fs::path& new_cwd) {
    auto& state = session_state();
    std::lock_guard lock(state.cwd_lock);
    state.cwd = new_cwd;
}

void mark_file_read(const std::string& file_path) {
    auto& state = session_state();
    std::lock_guard lock(state.files_read_lock);
    state.files_read.insert(file_path);
}

// Matches the exact text, so "a.txt" and "./a.txt" are different entries; mark and query with the
// same spelling.
bool has_file_been_read(const std::string& file_path) {
    auto& state = session_state();
    std::lock_guard lock(state.files_read_lock);
    return state.files_read.count(file_path) > 0;
}

fs::path resolve_path(const std::string& file_path) {
    fs::path given(file_path);
    if (given.is_absolute()) {
        // Rebuilt from its parts without touching the disk: "/a/./b//c/" becomes "/a/b/c", while
        // ".." and symbolic links stay as given.
        fs::path cleaned = given.root_path();
        for (const auto& part : given.relative_path()) {
            if (part.empty() || part == ".") continue;
            cleaned /= part;
        }
        return cleaned;
    }
    fs::path joined = get_session_cwd() / given;
    fs::path resolved = fs::weakly_canonical(joined);
    // weakly_canonical keeps a trailing separator of the input ("dir/"); drop it.
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

// Dropping stops at one line, so the newest survives even when it alone exceeds the limit.
void OutputQueue::push(std::string_view line) {
    std::lock_guard lock(mutex_);
    append(line);
    append("\n");
    bytes_ += line.size() + 1;
    ++lines_;
    while (bytes_ > kMaxWaitingBytes && lines_ > 1) drop_oldest_line();
}

// The caller holds mutex_. A line may span blocks: 100,000 bytes pushed into an empty queue put
// 65,536 in one block and 34,464 in the next.
void OutputQueue::append(std::string_view bytes) {
    while (!bytes.empty()) {
        if (blocks_.empty() || blocks_.back().size() == kBlockBytes) {
            blocks_.emplace_back();
            blocks_.back().reserve(kBlockBytes);
        }
        std::string& block = blocks_.back();
        const std::size_t n = std::min(bytes.size(), kBlockBytes - block.size());
        block.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
}

// The caller holds mutex_ and ensures a line is waiting. With head_ at 10 and the feed at 14,
// head_ moves to 15 and bytes_ falls by 5; a line without a feed in this block continues in the
// next.
void OutputQueue::drop_oldest_line() {
    for (;;) {
        std::string& front = blocks_.front();
        const std::size_t end = front.find('\n', head_);
        const std::size_t next = end == std::string::npos ? front.size() : end + 1;
        bytes_ -= next - head_;
        head_ = next;
        if (head_ == front.size()) {
            blocks_.pop_front();
            head_ = 0;
        }
        if (end != std::string::npos) break;
    }
    --lines_;
    ++dropped_;
}

OutputQueue::Taken OutputQueue::take_all() {
    std::lock_guard lock(mutex_);
    Taken taken;
    taken.text.reserve(bytes_);
    for (const std::string& block : blocks_) {
        // Only the front block can start with bytes already dropped.
        taken.text.append(std::string_view(block).substr(&block == &blocks_.front() ? head_ : 0));
    }
    if (!taken.text.empty()) taken.text.pop_back();  // the last line's feed
    taken.lines = lines_;
    taken.dropped = dropped_;
    blocks_.clear();
    head_ = bytes_ = lines_ = dropped_ = 0;
    return taken;
}

bool OutputQueue::empty() const {
    std::lock_guard lock(mutex_);
    return lines_ == 0;
}

std::size_t OutputQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

BackgroundTaskTable& background_tasks() {
    static auto* table = new BackgroundTaskTable();
    return *table;
}

std::mutex& background_tasks_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

namespace {
std::atomic<common::Clock*> g_tool_clock{nullptr};
}

common::Clock& tool_clock() {
    common::Clock* clock = g_tool_clock.load();
    return clock ? *clock : common::system_clock();
}

// The clock is not owned and must outlive its use by the tools.
void set_tool_clock(common::Clock* clock) { g_tool_clock = clock; }

int next_background_task_number() {
    static std::atomic<int> counter{0};
    return ++counter;
}

std::unique_lock<std::mutex> lock_file_for_update(const fs::path& resolved) {
    // A fixed set of stripes keeps memory bounded; two files that share a stripe
    // are merely serialised, and no caller holds two stripes at once.
    static auto* stripes = new std::array<std::mutex, 64>();
    std::error_code ec;
    // Resolving links lets different spellings of one file reach the same stripe. The mutex is not
    // recursive, so a thread must release the returned lock before asking again.
    fs::path key = fs::weakly_canonical(resolved, ec);
    if (ec) key = resolved;
    std::size_t index = std::hash<std::string>{}(key.string()) % stripes->size();
    return std::unique_lock<std::mutex>((*stripes)[index]);
}

}  // namespace vantu::tools
