#include "tools/state.hpp"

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

bool has_file_been_read(const std::string& file_path) {
    auto& state = session_state();
    std::lock_guard lock(state.files_read_lock);
    return state.files_read.count(file_path) > 0;
}

fs::path resolve_path(const std::string& file_path) {
    fs::path given(file_path);
    if (given.is_absolute()) {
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

void OutputQueue::push(std::string line) {
    std::lock_guard lock(mutex_);
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (bytes_ > kMaxWaitingBytes && lines_.size() > 1) {
        bytes_ -= lines_.front().size() + 1;
        lines_.pop_front();
        ++dropped_;
    }
}

std::vector<std::string> OutputQueue::take_all(std::size_t* dropped) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> taken(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    bytes_ = 0;
    if (dropped) *dropped = dropped_;
    dropped_ = 0;
    return taken;
}

bool OutputQueue::empty() const {
    std::lock_guard lock(mutex_);
    return lines_.empty();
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
    fs::path key = fs::weakly_canonical(resolved, ec);
    if (ec) key = resolved;
    std::size_t index = std::hash<std::string>{}(key.string()) % stripes->size();
    return std::unique_lock<std::mutex>((*stripes)[index]);
}

}  // namespace vantu::tools
