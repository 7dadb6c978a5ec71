/*
 * Keeps memory topics as Markdown files in a global folder and in one folder per project, and
 * mirrors changes to the backend. get_memory_path() turns scope, topic and project into a file;
 * write() and remove() change that file under a TopicGuard and queue the same change on the shared
 * BackendMemorySync, while read(), list() and search() take no lock. sync_from_backend() works the
 * other way: it brings in topics that are missing here or newer on the service, then queues the
 * local ones the service did not list. Most failures end in an empty or false result, but list()
 * lets file errors through.
 */
#include "memory/file_memory_store.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/project_folders.hpp"
#include "common/set_aside.hpp"
#include "common/temp_files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/logger.hpp"
#include "memory/backend_memory_sync.hpp"

namespace vantu::memory {

namespace fs = std::filesystem;

namespace {

// Memory files are readable and writable by their owner only, and the folders below are closed to
// other users in the same way.
constexpr unsigned kFileMode = 0600;
constexpr unsigned kFolderMode = 0700;
constexpr std::size_t kGlobalLineCap = 100;
// The number in this text is written out by hand and has to change together with kGlobalLineCap.
constexpr const char* kTruncationMarker = "\n\n<!-- Truncated at 100 lines -->";

fs::path data_folder(const std::optional<fs::path>& given) {
    return given && !given->empty() ? *given : common::vantu_home();
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// What topic writes killed midway left in a memory folder (swept once per folder).
void remove_topic_leftovers(const fs::path& dir) { common::remove_replacement_leftovers(dir); }

// A topic's lock that could not be taken: its text says why.
class LockFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Held around every read-change-write of one topic: an in-process mutex per file
// and an advisory lock beside it, so neither another thread nor another vantu
// process loses an append or a merge write. The lock file never ends in ".md".
// A folder, FIFO, device or socket at the lock's name is kept aside, with a
// warning, as the session store keeps its own; a lock that cannot be taken
// throws LockFailure.
class TopicGuard {
public:
    // The mutex is taken before the lock file, and as members are destroyed in reverse order the
    // file lock goes first on release. The mutex is not recursive: code holding a guard must not
    // call write() or remove() for the same topic.
    explicit TopicGuard(const fs::path& topic_file) : local_(mutex_for(topic_file.string())) {
        std::string lock_name = ".";
        lock_name += topic_file.filename().string();
        lock_name += ".lock";
        try {
            file_ = common::lock_setting_aside(
                topic_file.parent_path() / lock_name,
                [](const std::string& warning) { engine::logger_named("vantu.memory").warning(warning); }, kFileMode);
        } catch (const std::exception& error) {
            throw LockFailure(error.what());
        }
    }

private:
    // Finds or creates the mutex for a path text. Entries are never removed, so the returned
    // reference stays valid, and the map is never destroyed, so threads still running while the
    // process ends can use it. Two spellings of one path would get two mutexes.
    static std::mutex& mutex_for(const std::string& key) {
        static auto* guard = new std::mutex();
        static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>();
        std::lock_guard lock(*guard);
        auto& slot = (*mutexes)[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        return *slot;
    }
    std::unique_lock<std::mutex> local_;
    std::unique_ptr<common::FileLock> file_;
};

// Regular "*.md" files directly in `dir`, in listing order; none when it does not exist.
std::vector<fs::path> topic_files(const fs::path& dir, bool raise_errors) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return files;
    if (raise_errors) {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".md" && entry.is_regular_file()) files.push_back(entry.path());
    } else {
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            // A separate error code keeps a failed type check on one file from overwriting the one
            // that belongs to the iteration.
            std::error_code type_error;
            if (entry.path().extension() == ".md" && entry.is_regular_file(type_error)) files.push_back(entry.path());
        }
    }
    return files;
}

struct FileTime {
    std::time_t seconds = 0;
    long nanos = 0;
};

// Seconds and nanoseconds are kept apart so that each user can choose its own rounding:
// utc_time_text() cuts to microseconds, as_time_point() to the clock's own resolution.
FileTime modification_time(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw common::os_error(file, errno);
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A remote time stamp as an instant; only ISO 8601 with "Z" or an offset counts.
bool parse_remote_time(const std::string& text, common::TimePoint& out) {
    const auto t = text.find('T');
    if (t == std::string::npos) return false;
    // The search for a sign starts at the "T", because the date before it has hyphens of its own.
    // "T10:00:00" has no zone and is refused; "T10:00:00Z" and "T10:00:00-03:00" pass on to the
    // parser.
    const std::string zone_part = text.substr(t);
    const bool zoned = !zone_part.empty() && (zone_part.back() == 'Z' || zone_part.back() == 'z' ||
                                              zone_part.find_first_of("+-") != std::string::npos);
    return zoned && common::parse_iso_timestamp(text, out);
}

common::TimePoint as_time_point(const FileTime& time) {
    return common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(
        std::chrono::seconds(time.seconds) + std::chrono::nanoseconds(time.nanos)));
}

// The topic is the file name without ".md", so it is the cleaned name and not always the text the
// topic was written under. Throws when the file vanishes between listing and reading its time or
// size.
Json list_entry(const fs::path& file, const char* scope) {
    Json entry = Json::object();
    entry["topic"] = file.stem().string();
    entry["scope"] = scope;
    entry["updated_at"] = utc_time_text(file);
    entry["size"] = fs::file_size(file);
    return entry;
}

std::string strip_trailing_line_feeds(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// Makes one plain file name out of a topic so that it cannot lead out of its folder. The
// separators are replaced first, then "..": "a/../b" becomes "a_.._b" and then "a___b.md". A topic
// that already ends in ".md" keeps a single extension.
std::string topic_file_name(const std::string& topic) {
    std::string name = common::replace_all(topic, "/", "_");
    name = common::replace_all(name, "\\", "_");
    name = common::replace_all(name, "..", "_");
    if (!common::ends_with(name, ".md")) name += ".md";
    return name;
}

// Whole microseconds are kept and the rest is cut: 1999 nanoseconds count as 1 microsecond. list()
// uses this text both as the reported time and as its sort key.
std::string utc_time_text(const fs::path& file) {
    const FileTime time = modification_time(file);
    const common::TimePoint when =
        std::chrono::system_clock::from_time_t(time.seconds) +
        std::chrono::duration_cast<common::TimePoint::duration>(std::chrono::microseconds(time.nanos / 1000));
    return common::utc_iso_timestamp(when) + "+00:00";
}

FileMemoryStore::FileMemoryStore(const std::optional<fs::path>& home) : FileMemoryStore(home, get_sync()) {}

// The folders must exist before the leftovers are swept and the old file is moved in. The memory
// folder is worked out from the argument again, not from vantu_home, so it does not depend on the
// order of the members.
FileMemoryStore::FileMemoryStore(const std::optional<fs::path>& home, BackendMemorySync& sync)
    : vantu_home(data_folder(home)), global_memory_dir_(data_folder(home) / "memory"), sync_(sync) {
    common::ensure_dir(vantu_home, kFolderMode);
    common::ensure_dir(global_memory_dir_, kFolderMode);
    remove_topic_leftovers(global_memory_dir_);
    migrate_legacy_global();
}

// Moves a MEMORY.md lying directly in the data folder into the memory folder. An existing new file
// wins and the old one is then left untouched.
void FileMemoryStore::migrate_legacy_global() {
    const fs::path old_file = vantu_home / "MEMORY.md";
    const fs::path new_file = global_memory_dir_ / "MEMORY.md";
    if (!fs::exists(old_file) || fs::exists(new_file)) return;
    try {
        const auto text = common::read_file(old_file, common::kStoreFileBytes);
        if (!text) return;
        // The copy is written before the original is removed, so a stop between the two steps
        // leaves both files and loses no text.
        common::write_file_atomic(new_file, *text, kFileMode);
        fs::remove(old_file);
    } catch (const std::exception&) {
        // Tried again at the next start while the old file is there and the new one is not.
    }
}

// The first 12 of the 32 hexadecimal digits name the project's folder. Changing the length would
// make existing folders unreachable by hash.
std::string FileMemoryStore::get_project_hash(const std::string& project_path) {
    return common::md5_hex(project_path).substr(0, 12);
}

// In the project's own folder, found as the session store finds it: a path as
// the index stores it leads to its stored id, not to a folder of its own.
fs::path FileMemoryStore::project_memory_dir(const std::string& project_id) const {
    const std::string hash = get_project_hash(project_id);
    const auto folder = common::existing_project_folder(vantu_home, project_id, hash);
    return folder.value_or(vantu_home / "projects" / hash) / "memory";
}

// For a project this does more than name a file: it creates the memory folder and sweeps it, even
// when called from read(). list() and search() use project_memory_dir() instead and create
// nothing. Throws for an unknown scope or a missing project id, which the callers here catch.
fs::path FileMemoryStore::get_memory_path(const std::string& scope, const std::string& topic,
                                          const OptionalText& project_id) {
    const std::string name = topic_file_name(topic);
    if (scope == "global") return global_memory_dir_ / name;
    if (scope == "project") {
        if (!project_id || project_id->empty()) {
            throw std::invalid_argument("project_id required for project-scoped memory");
        }
        const fs::path dir = project_memory_dir(*project_id);
        common::ensure_dir(dir, kFolderMode);
        remove_topic_leftovers(dir);
        return dir / name;
    }
    throw std::invalid_argument("Invalid scope: " + scope);
}

// Missing, unreadable and undecodable files all read as "", as does a bad scope.
// holds_undecodable_text() tells the undecodable case from the others.
std::string FileMemoryStore::read(const std::string& scope, const std::string& topic, const OptionalText& project_id) {
    try {
        // A NUL would cut the file name short and name another topic.
        if (holds_nul(topic)) return "";
        const fs::path path = get_memory_path(scope, topic, project_id);
        const auto text = common::read_file(path, common::kStoreFileBytes);
        if (!text || !common::is_valid_utf8(*text)) return "";
        return *text;
    } catch (const std::exception&) {
        return "";
    }
}

bool FileMemoryStore::holds_undecodable_text(const std::string& scope, const std::string& topic,
                                             const OptionalText& project_id) {
    try {
        if (holds_nul(topic)) return false;
        const auto text = common::read_file(get_memory_path(scope, topic, project_id), common::kStoreFileBytes);
        return text && !common::is_valid_utf8(*text);
    } catch (const std::exception&) {
        return false;
    }
}

// Works out the complete new text first and writes it once. An append to a topic without a file is
// a plain write. Only the global scope is capped; project topics keep their full length.
WriteOutcome FileMemoryStore::write(const std::string& scope, const std::string& topic, const std::string& content,
                                    const OptionalText& project_id, const std::string& mode) {
    WriteOutcome outcome;
    try {
        if (holds_nul(topic)) return outcome;
        const fs::path path = get_memory_path(scope, topic, project_id);
        // The lock file lies in the same folder, so the folder has to be there before the guard is
        // taken. This also covers a global folder deleted since construction.
        common::ensure_dir(path.parent_path(), kFolderMode);
        TopicGuard guard(path);
        std::string text = content;
        std::optional<std::size_t> lines_before;  // lines of the old text an append keeps
        if (mode == "append" && fs::exists(path)) {
            const auto old = common::read_file(path, common::kStoreFileBytes);
            // Bytes that are not UTF-8 read as no text at all, so text appended
            // after them would be stored, and uploaded, where no reader sees it.
            if (!old || !common::is_valid_utf8(*old)) return outcome;
            // Trailing line feeds go so that the new text starts on the very next line: "a\n\n"
            // with "b" appended gives "a\nb".
            const std::string kept = strip_trailing_line_feeds(*old);
            lines_before = common::split_lines_lf(kept).size();
            text = kept + "\n" + content;
        }
        if (scope == "global") {
            const std::vector<std::string> lines = common::split_lines_lf(text);
            if (lines.size() > kGlobalLineCap) {
                // An append whose every line would fall past the cap stores nothing.
                if (lines_before && *lines_before >= kGlobalLineCap) {
                    outcome.appended_nothing = true;
                    return outcome;
                }
                // Example: 98 old lines and 5 appended make 103, so 3 are dropped and the first
                // 100 are stored with the marker after them.
                outcome.lines_dropped = lines.size() - kGlobalLineCap;
                text = common::join(std::vector<std::string>(lines.begin(), lines.begin() + kGlobalLineCap), "\n") +
                       kTruncationMarker;
            }
        }
        common::write_file_atomic(path, text, kFileMode);
        // Uploads the whole stored text as a replacement, even after an append, so the service
        // receives the capped result. Queued while the guard is held, so that writes of one topic
        // from this process enter the queue in the order they reached the file.
        sync_.push_write(scope, topic, text, project_id, "replace");
        // This handler must stand before the general one: LockFailure is itself a std::exception,
        // and its text would otherwise never reach lock_error.
        outcome.saved = true;
    } catch (const LockFailure& error) {
        outcome.saved = false;
        outcome.lock_error = error.what();
    } catch (const std::exception&) {
        outcome.saved = false;
    }
    return outcome;
}

bool FileMemoryStore::remove(const std::string& scope, const std::string& topic, const OptionalText& project_id) {
    try {
        if (holds_nul(topic)) return false;
        const fs::path path = get_memory_path(scope, topic, project_id);
        TopicGuard guard(path);
        // Checked under the guard, so another writer using it cannot slip in between the test and
        // the removal. A topic without a local file gives false and queues no deletion for the
        // service.
        if (!fs::exists(path)) return false;
        fs::remove(path);
        sync_.push_delete(scope, topic, project_id);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Without a scope both folders are listed, but project topics appear only when a project id is
// given. Newest first; the stable sort keeps entries with equal times in the order they were
// found.
Json FileMemoryStore::list(const OptionalText& scope, const OptionalText& project_id) {
    Json entries = Json::array();
    if (!scope || *scope == "global") {
        for (const auto& file : topic_files(global_memory_dir_, true)) entries.push_back(list_entry(file, "global"));
    }
    if ((!scope || *scope == "project") && project_id && !project_id->empty()) {
        for (const auto& file : topic_files(project_memory_dir(*project_id), true))
            entries.push_back(list_entry(file, "project"));
    }
    std::vector<Json> sorted(entries.begin(), entries.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
        return a["updated_at"].get<std::string>() > b["updated_at"].get<std::string>();
    });
    return Json(sorted);
}

// Finds topics whose text holds the query, ignoring case as to_lower() does, and ranks them by how
// densely it occurs. Files that are unreadable or not UTF-8 are passed over.
Json FileMemoryStore::search(const std::string& query, const OptionalText& scope, const OptionalText& project_id) {
    const std::string query_lower = common::to_lower(query);
    std::vector<std::pair<const char*, fs::path>> candidates;
    if (!scope || *scope == "global") {
        for (const auto& file : topic_files(global_memory_dir_, false)) candidates.emplace_back("global", file);
    }
    if ((!scope || *scope == "project") && project_id && !project_id->empty()) {
        for (const auto& file : topic_files(project_memory_dir(*project_id), false))
            candidates.emplace_back("project", file);
    }
    std::vector<Json> records;
    for (const auto& [tag, file] : candidates) {
        try {
            const auto content = common::read_file(file, common::kStoreFileBytes);
            if (!content || !common::is_valid_utf8(*content)) continue;
            const std::string lower = common::to_lower(*content);
            if (lower.find(query_lower) == std::string::npos) continue;
            // The snippet holds the first five matching lines. A query containing a line feed can
            // match the file as a whole but no single line, and then the snippet is empty.
            std::vector<std::string> matching;
            for (const std::string& line : common::split_lines_lf(*content))
                if (common::to_lower(line).find(query_lower) != std::string::npos)
                    matching.push_back(common::strip(line));
            if (matching.size() > 5) matching.resize(5);
            const double hits = static_cast<double>(common::count_occurrences(lower, query_lower));
            // Occurrences per code point, with the length taken as at least 1 to avoid dividing by
            // zero. Two hits in 1000 code points give 0.002 and a score of 0.2; one hit per 100
            // code points or more reaches the ceiling of 1.0.
            const double density = hits / static_cast<double>(std::max<std::size_t>(common::cp_length(*content), 1));
            Json record = Json::object();
            record["topic"] = file.stem().string();
            record["scope"] = tag;
            record["snippet"] = common::join(matching, "\n");
            record["score"] = common::round_half_even(std::min(density * 100.0, 1.0), 3);
            records.push_back(std::move(record));
        } catch (const std::exception&) {
            // An unreadable topic is left out.
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Json& a, const Json& b) { return a["score"].get<double>() > b["score"].get<double>(); });
    return Json(records);
}

// The outer boundary of the merge: whatever it throws ends in a debug line, so a caller needs no
// handler. Changes made before the failure stay.
void FileMemoryStore::sync_from_backend(const OptionalText& project_id) {
    try {
        merge(project_id);
    } catch (const std::exception& error) {
        engine::logger_named("vantu.memory").debug(std::string("Memory merge failed: ") + error.what());
    } catch (...) {
        engine::logger_named("vantu.memory").debug("Memory merge failed");
    }
}

// Runs in two passes. The first takes in the service's records and notes their keys; the second
// queues local topics whose key was not noted. A topic present on both sides is at most
// overwritten here, never uploaded.
void FileMemoryStore::merge(const OptionalText& project_id) {
    using Key = std::tuple<std::string, std::string, OptionalText>;
    std::set<Key> remote_keys;
    for (const Json& record : sync_.pull_all(project_id)) {
        const std::string scope = record["scope"];
        const std::string topic = record["topic"];
        const std::string content = record["content"];
        const OptionalText pid = record["project_id"].is_string() ? OptionalText(record["project_id"]) : std::nullopt;
        const std::string remote_updated = record["updated_at"];
        // Noted before anything can fail, so a record that could not be stored is not mistaken for
        // a topic the service lacks.
        remote_keys.insert({scope, topic, pid});
        try {
            if (holds_nul(topic)) continue;
            const fs::path path = get_memory_path(scope, topic, pid);
            common::ensure_dir(path.parent_path(), kFolderMode);
            TopicGuard guard(path);
            if (!fs::exists(path)) {
                // Written directly and not through write(), which would lock the same mutex again
                // and queue the text back to the service it came from.
                common::write_file_atomic(path, content, kFileMode);
                continue;
            }
            // Compared as instants: a remote time that does not parse never overwrites.
            common::TimePoint remote;
            if (!parse_remote_time(remote_updated, remote)) continue;
            // Only a strictly newer remote time replaces the file; on a tie the local text stays.
            if (remote > as_time_point(modification_time(path))) common::write_file_atomic(path, content, kFileMode);
        } catch (const std::exception&) {
            // This record is abandoned; its key still counts as remote.
        }
    }
    for (const Json& entry : list(std::nullopt, project_id)) {
        const std::string scope = entry["scope"];
        const std::string topic = entry["topic"];
        // list() entries carry no project id, so it is put back here to form the same key as in
        // the first pass; global topics have none.
        const OptionalText pid = scope == "project" ? project_id : std::nullopt;
        if (remote_keys.count({scope, topic, pid})) continue;
        const std::string content = read(scope, topic, pid);
        // An empty text may also mean that the file could not be read or decoded, so it is not
        // uploaded.
        if (!content.empty()) sync_.push_write(scope, topic, content, pid, "replace");
    }
}

}  // namespace vantu::memory
