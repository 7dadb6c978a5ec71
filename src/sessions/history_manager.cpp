#include "sessions/history_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/project_folders.hpp"
#include "common/temp_files.hpp"
#include "common/text_file.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/logger.hpp"
#include "sessions/damaged_files.hpp"
#include "sessions/session_file.hpp"
#include "sessions/session_lock.hpp"
#include "sessions/session_scan.hpp"
#include "sessions/store_records.hpp"
#include "sessions/stored_calls.hpp"
#include "sessions/stored_line.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

// Transcripts may hold secrets from tool output: only the user may read them.
constexpr unsigned kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr std::size_t kFirstMessageLimit = 300;

// One level only: a missing parent is an error, as it means the layout is gone.
void make_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), kFolderMode) == 0) return;
    const int error = errno;
    if (error == EEXIST) {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) return;
    }
    throw common::os_error(dir, error);
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void warn_linked_session(const fs::path& file) {
    warn_once(file, "⚠ The session file " + file.string() +
                        " is a symbolic link; vantu does not write through links, so this conversation is not saved.");
}

std::set<std::string> ids_of(const std::vector<SessionEntry>& sessions) {
    std::set<std::string> ids;
    for (const SessionEntry& session : sessions) ids.insert(session.id);
    return ids;
}

// A session list's path names the folder it is in: its hash is the folder's
// name, or it is a path storing may have altered, whose hash names nothing.
bool names_its_folder(const std::string& project_path, const std::string& folder) {
    return common::may_be_altered(project_path) || HistoryManager::get_project_hash(project_path) == folder;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string read_text(const fs::path& file) {
    std::string error;
    auto content = common::read_file_or_error(file, common::kStoreFileBytes, &error);
    if (!content) throw std::runtime_error(error);
    return std::move(*content);
}

Json read_metadata(const fs::path& file) {
    Json metadata = common::parse_json(read_text(file));
    if (!metadata.is_object()) throw std::runtime_error("not a session list: '" + file.string() + "'");
    return metadata;
}

}  // namespace

HistoryManager::HistoryManager(MessageListener* listener) : HistoryManager(common::system_clock(), listener) {}

HistoryManager::HistoryManager(common::Clock& clock, MessageListener* listener)
    : vantu_home(common::vantu_home()),
      projects_dir(vantu_home / "projects"),
      index_file(vantu_home / "index.json"),
      clock_(clock),
      listener_(listener) {
    make_folder(vantu_home);
    make_store_folder(projects_dir);
    // Under the lock, so a save in another process cannot be overwritten by an
    // index written on a stale look. A deleted index comes back whole: every
    // project folder names its project.
    const auto lock = lock_store_file(index_lock_file());
    if (!path_exists(index_file)) save_index(rebuild_index());
}

std::string HistoryManager::now() const { return common::iso_timestamp(clock_.now()); }

std::string HistoryManager::get_project_hash(const std::string& project_path) {
    return common::md5_hex(project_path).substr(0, 12);
}

fs::path HistoryManager::get_project_dir(const std::string& project_path) const {
    return project_dir(project_path, true);
}

// Found by the folder already there, so a stored path that storing altered leads
// back to its own folder; a new project's folder is named by its hash.
fs::path HistoryManager::project_dir(const std::string& project_path, bool create) const {
    const std::string hash = get_project_hash(project_path);
    if (auto found = common::existing_project_folder(vantu_home, project_path, hash)) return *found;
    const fs::path dir = projects_dir / hash;
    if (create) make_store_folder(dir);
    return dir;
}

fs::path HistoryManager::session_file(const std::string& project_path, const std::string& session_id,
                                      bool create) const {
    check_session_id(session_id);
    return project_dir(project_path, create) / (session_id + ".jsonl");
}

fs::path HistoryManager::metadata_file(const std::string& project_path, bool create) const {
    return project_dir(project_path, create) / "metadata.json";
}

fs::path HistoryManager::project_lock_file(const std::string& project_path) const {
    return get_project_dir(project_path) / ".metadata.json.lock";
}

fs::path HistoryManager::index_lock_file() const { return vantu_home / ".index.json.lock"; }

// ---- project index ----------------------------------------------------------

// Readers never stop on a damaged index and never write: what cannot be read is
// put together in memory from the project folders; the next save repairs the file.
Json HistoryManager::load_index() const {
    const bool missing = !path_exists(index_file);
    const std::optional<Json> parsed = missing ? std::nullopt : parse_file(index_file);
    if (parsed && is_index(*parsed)) return *parsed;
    if (!missing) {
        warn_once(index_file, "⚠ The project index " + index_file.string() +
                                  " is damaged; the projects were listed from their folders.");
    }
    return recovered_index(parsed ? &*parsed : nullptr);
}

// The projects of every project folder, and the well-formed entries of the
// damaged index (if any) for projects whose folder tells nothing.
Json HistoryManager::recovered_index(const Json* damaged) const {
    Json index = rebuild_index();
    if (damaged == nullptr || !damaged->is_object()) return index;
    const auto old = damaged->find("projects");
    if (old == damaged->end() || !old->is_array()) return index;
    Json& projects = index["projects"];
    std::set<std::string> known;
    for (const Json& project : projects) known.insert(text_field(project, "id"));
    for (const Json& project : *old) {
        if (is_project_entry(project) && known.insert(text_field(project, "id")).second) projects.push_back(project);
    }
    sort_newest_first(projects, "last_active");
    return index;
}

void HistoryManager::save_index(const Json& index) const {
    // Rebuilt from the project folders when damaged: no need to wait for the disk.
    common::write_rebuildable_file(index_file, common::dumps_file(index), kFileMode);
}

std::vector<ProjectEntry> HistoryManager::get_all_projects() const {
    const Json index = load_index();
    std::vector<ProjectEntry> projects;
    if (index.is_object()) {
        const auto it = index.find("projects");
        if (it != index.end() && it->is_array()) projects = project_entries(*it);
    }
    take_in_unlisted_projects(projects);
    return projects;
}

// A run killed between a project's first save and its listing in the index
// leaves a folder the index does not name. Only such folders are read: each that
// names its project and holds sessions is listed after the stored entries, from
// its own session list.
void HistoryManager::take_in_unlisted_projects(std::vector<ProjectEntry>& projects) const {
    std::set<std::string> listed;
    for (const ProjectEntry& project : projects) listed.insert(project.id);
    std::error_code ec;
    for (fs::directory_iterator it(projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        const std::string id = it->path().filename().string();
        if (listed.contains(id) || !it->is_directory(type_error)) continue;
        const std::optional<Json> metadata = parse_file(it->path() / "metadata.json");
        if (!metadata || !metadata->is_object()) continue;  // a folder only ever read
        const auto path = metadata->find("project_path");
        if (path == metadata->end() || !path->is_string()) continue;
        const std::string project_path = path->get<std::string>();
        if (!names_its_folder(project_path, id)) continue;
        const std::vector<SessionEntry> sessions = get_all_sessions(project_path);
        if (sessions.empty()) continue;
        const SessionEntry& latest = sessions.front();
        projects.push_back(ProjectEntry::created(id, last_component(project_path), project_path, latest.id,
                                                 latest.last_message.value_or(""), latest.message_count.value_or(0),
                                                 static_cast<std::int64_t>(sessions.size())));
    }
}

std::optional<ProjectEntry> HistoryManager::find_project_by_name(const std::string& name) const {
    const std::vector<ProjectEntry> projects = get_all_projects();
    const std::string wanted = common::to_lower(name);
    for (const ProjectEntry& project : projects) {
        if (common::to_lower(project.name) == wanted) return project;
    }
    for (const ProjectEntry& project : projects) {
        if (common::to_lower(project.name).find(wanted) != std::string::npos) return project;
    }
    return std::nullopt;
}

void HistoryManager::update_project_index(const std::string& project_path, const std::string& session_id,
                                          std::int64_t message_count, std::optional<std::int64_t> session_count) const {
    update_project_index_locked(project_path, session_id, message_count, session_count);
}

// Takes the index lock itself; callers may hold their project's lock, never the
// other way round.
void HistoryManager::update_project_index_locked(const std::string& project_path, const std::string& session_id,
                                                 std::int64_t message_count, std::optional<std::int64_t> session_count,
                                                 const std::optional<std::string>& active) const {
    const auto lock = lock_store_file(index_lock_file());
    Json index = load_index_for_update();
    std::vector<ProjectEntry> projects = project_entries(index["projects"]);
    const std::string id = get_project_dir(project_path).filename().string();

    const auto entry = std::find_if(projects.begin(), projects.end(),
                                    [&](const ProjectEntry& candidate) { return candidate.id == id; });
    if (entry == projects.end()) {
        projects.push_back(ProjectEntry::created(id, last_component(project_path), project_path, session_id,
                                                 active.value_or(now()), message_count, session_count.value_or(1)));
    } else {
        entry->last_session = session_id;
        entry->last_active = active.value_or(now());
        entry->message_count = message_count;
        if (session_count) entry->session_count = *session_count;
    }
    sort_newest_first(projects);
    index["projects"] = to_json(projects);
    remove_replacement_leftovers(vantu_home);
    save_index(index);
}

// The index to change: the file as it is; one rebuilt from the project folders
// when there is none; or, when it is there but cannot be read as an index, the
// same rebuilt one with the old file's usable entries, the old file kept beside
// it as index.json.bad (or the next free name: keep_aside).
Json HistoryManager::load_index_for_update() const {
    if (!path_exists(index_file)) return rebuild_index();
    std::optional<Json> parsed = parse_file(index_file);
    if (parsed && is_index(*parsed)) {
        if (!parsed->contains("projects")) (*parsed)["projects"] = Json::array();
        return *parsed;
    }
    Json index = recovered_index(parsed ? &*parsed : nullptr);
    const fs::path aside = keep_aside(index_file);
    engine::get_logger("history_manager")
        .warning("⚠ The project index could not be read; it was kept as " + aside.string() +
                 " and rebuilt from the project folders.");
    return index;
}

Json HistoryManager::rebuild_index() const {
    Json index = empty_index();
    Json& projects = index["projects"];
    std::error_code ec;
    for (fs::directory_iterator it(projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (!it->is_directory(type_error)) continue;
        const std::optional<Json> parsed = parse_file(it->path() / "metadata.json");
        if (!parsed || !parsed->is_object()) continue;  // a project never saved, or one that names no path
        const Json& metadata = *parsed;
        const auto path_it = metadata.find("project_path");
        const bool has_path = path_it != metadata.end() && path_it->is_string();
        const std::string path = has_path ? path_it->get<std::string>() : std::string();
        Json sessions;
        if (is_session_list(metadata)) {
            sessions = metadata["sessions"];
        } else if (has_path && names_its_folder(path, it->path().filename().string())) {
            sessions = rebuild_metadata(path, &metadata)["sessions"];
        } else {
            continue;
        }
        if (sessions.empty()) continue;
        sort_newest_first(sessions, "last_message");
        const Json& latest = sessions.front();

        Json entry = Json::object();
        entry["id"] = it->path().filename().string();
        entry["name"] = has_path ? last_component(path) : text_field(metadata, "project_name");
        entry["path"] = path;
        entry["last_session"] = latest.is_object() && latest.contains("id") ? latest["id"] : Json(nullptr);
        entry["last_active"] = text_field(latest, "last_message");
        entry["message_count"] =
            latest.is_object() && latest.contains("message_count") ? latest["message_count"] : Json(0);
        entry["session_count"] = sessions.size();
        projects.push_back(std::move(entry));
    }
    sort_newest_first(projects, "last_active");
    return index;
}

// ---- saving -----------------------------------------------------------------

void HistoryManager::save_message(const std::string& project_path, const std::string& session_id,
                                  const llm::ChatMessage& message, const std::optional<std::string>& model) const {
    const fs::path file = session_file(project_path, session_id);
    const std::string stamp = now();
    // An existing "timestamp" keeps its place.
    const llm::ChatMessage::AddedMember timestamp{"timestamp", stamp};
    {
        const auto lock = lock_store_file(project_lock_file(project_path));
        if (!writable_session_file(file)) return;
        std::string line;
        try {
            line = stored_line(message, &timestamp);
        } catch (const std::exception&) {
            common::append_file(file, "", kFileMode);
            throw;
        }
        // A new project's folder names its project before it holds a session, so a
        // run killed before the session is listed leaves a session that can be found.
        if (const fs::path meta = metadata_file(project_path); !path_exists(meta))
            common::write_rebuildable_file(meta, common::dumps_file(new_metadata(project_path)), kFileMode);
        try {
            append_session_line(file, std::move(line));
        } catch (const common::OsError& error) {
            if (error.error() != ELOOP) throw;
            warn_linked_session(file);  // made a link since we looked
            return;
        }
        update_session_metadata_locked(project_path, session_id, static_cast<std::int64_t>(count_session_lines(file)));
    }
    if (listener_) listener_->message_saved(project_path, session_id, message, model);
}

void HistoryManager::save_compacted_session(const std::string& project_path, const std::string& session_id,
                                            const llm::Conversation& messages) const {
    const fs::path file = session_file(project_path, session_id);
    // Encoded whole before anything is touched: a message that cannot be written
    // leaves the old file in place.
    std::string content;
    std::size_t lines = 0;
    for (const llm::ChatMessage& message : messages) {
        // A message's own "timestamp" stays; the clock is read only for one without.
        const std::string stamp = message.has_member("timestamp") ? std::string() : now();
        const llm::ChatMessage::AddedMember timestamp{"timestamp", stamp, false};
        content += stored_line(message, &timestamp);
        content += '\n';
        ++lines;
    }
    const auto lock = lock_store_file(project_lock_file(project_path));
    if (!writable_session_file(file)) return;
    replace_session_file(file, content, lines);
    update_session_metadata_locked(project_path, session_id, static_cast<std::int64_t>(count_session_lines(file)));
}

void HistoryManager::update_session_metadata(const std::string& project_path, const std::string& session_id) const {
    const fs::path file = session_file(project_path, session_id);
    const auto lock = lock_store_file(project_lock_file(project_path));
    update_session_metadata_locked(project_path, session_id, static_cast<std::int64_t>(count_session_lines(file)));
}

void HistoryManager::update_session_metadata_locked(const std::string& project_path, const std::string& session_id,
                                                    std::int64_t message_count) const {
    const fs::path meta = metadata_file(project_path);
    Json metadata = load_metadata_for_update(project_path);
    std::vector<SessionEntry> sessions = session_entries(metadata["sessions"]);

    const auto entry = std::find_if(sessions.begin(), sessions.end(),
                                    [&](const SessionEntry& candidate) { return candidate.id == session_id; });
    if (entry != sessions.end()) {
        entry->last_message = now();
        entry->message_count = message_count;
    } else {
        std::string started = now();
        sessions.push_back(SessionEntry::created(session_id, std::move(started), now(), message_count));
    }
    sort_newest_first(sessions);
    metadata["sessions"] = to_json(sessions);
    const auto session_count = static_cast<std::int64_t>(sessions.size());
    remove_replacement_leftovers(meta.parent_path());
    common::write_rebuildable_file(meta, common::dumps_file(metadata), kFileMode);
    update_project_index_locked(project_path, session_id, message_count, session_count);
}

// The session list to change: the file as it is, a new one when there is none,
// or, when it is there but cannot be read as a session list (a folder or an
// unreadable file included), one rebuilt from the project's session files, the
// old one kept beside it as metadata.json.bad (or the next free name: keep_aside).
Json HistoryManager::load_metadata_for_update(const std::string& project_path) const {
    const fs::path meta = metadata_file(project_path);
    if (!path_exists(meta)) return new_metadata(project_path);
    const std::optional<Json> parsed = parse_file(meta);
    if (parsed && is_session_list(*parsed)) return *parsed;
    Json rebuilt = rebuild_metadata(project_path, parsed ? &*parsed : nullptr);
    const fs::path aside = keep_aside(meta);
    engine::get_logger("history_manager")
        .warning("⚠ The session list of " + project_path + " could not be read; it was kept as " + aside.string() +
                 " and rebuilt from the session files.");
    return rebuilt;
}

Json HistoryManager::rebuild_metadata(const std::string& project_path, const Json* damaged) const {
    return rebuild_session_list(get_project_dir(project_path), project_path, damaged);
}

template <typename Change>
bool HistoryManager::change_session_entry(const std::string& project_path, const std::string& session_id,
                                          Change&& change) const {
    const fs::path meta = metadata_file(project_path);
    const auto lock = lock_store_file(project_lock_file(project_path));
    if (!path_exists(meta)) return false;
    Json metadata = read_metadata(meta);
    const auto sessions = metadata.find("sessions");
    if (sessions != metadata.end() && sessions->is_array()) {
        for (Json& candidate : *sessions) {
            if (has_text(candidate, "id", session_id)) {
                candidate = change(SessionEntry::from_json(candidate)).to_json();
                break;
            }
        }
    }
    common::write_rebuildable_file(meta, common::dumps_file(metadata), kFileMode);
    return true;
}

void HistoryManager::update_session_title(const std::string& project_path, const std::string& session_id,
                                          const std::string& title) const {
    const bool has_list = change_session_entry(project_path, session_id, [&](SessionEntry entry) {
        entry.title = title;
        return entry;
    });
    if (has_list && listener_) listener_->title_updated(project_path, session_id, title);
}

void HistoryManager::update_session_metadata_fields(const std::string& project_path, const std::string& session_id,
                                                    const Json& fields) const {
    if (!fields.is_object()) throw std::invalid_argument("the fields must be a JSON object");
    change_session_entry(project_path, session_id, [&](const SessionEntry& entry) { return entry.merged(fields); });
}

void HistoryManager::start_session(const std::string& project_path, const std::string& session_id,
                                   const std::optional<std::string>& model) const {
    if (listener_) listener_->session_started(project_path, session_id, model);
}

// ---- reading ----------------------------------------------------------------

// The file is left as it is, damaged lines and all.
Json HistoryManager::load_session(const std::string& project_path, const std::string& session_id, bool warn) const {
    const fs::path file = session_file(project_path, session_id, false);
    std::vector<std::size_t> skipped;
    Json records = read_session_records(file, skipped);
    if (warn && !skipped.empty()) {
        warn_once(file, "⚠ Skipped damaged " + line_numbers_text(skipped) + " of " + file.string() +
                            "; the other records were kept.");
    }
    return records;
}

namespace {

// One stored record in the form a resumed conversation goes on with; null when
// the record gives none. Its values are moved out of it.
Json converted_record(Json&& record) {
    if (!record.is_object()) return nullptr;
    const auto role = record.find("role");
    if (role != record.end()) {
        const bool assistant = role->is_string() && *role == "assistant";
        const bool tool = role->is_string() && *role == "tool";
        Json message = Json::object();
        message["role"] = std::move(*role);
        const auto content = record.find("content");
        message["content"] = content != record.end() ? std::move(*content) : Json(nullptr);
        const auto move_member = [&](const char* key) {
            if (const auto found = record.find(key); found != record.end()) message[key] = std::move(*found);
        };
        if (assistant) {
            move_member("tool_calls");
        } else if (tool) {
            move_member("tool_call_id");
            move_member("name");
        }
        return message;
    }
    if (const auto nested = record.find("message"); nested != record.end()) return std::move(*nested);
    return nullptr;
}

}  // namespace

Json HistoryManager::convert_messages_to_openai_format(const Json& messages) {
    Json converted = Json::array();
    for (const Json& record : messages) {
        if (!record.is_object() || (!record.contains("role") && !record.contains("message"))) continue;
        converted.push_back(converted_record(Json(record)));
    }
    return converted;
}

bool HistoryManager::writable_session_file(const fs::path& file) const {
    if (is_link(file)) {
        warn_linked_session(file);
        return false;
    }
    keep_folder_aside(file);
    return true;
}

bool HistoryManager::session_file_is_link(const std::string& project_path, const std::string& session_id) const {
    return is_usable_session_id(session_id) && is_link(session_file(project_path, session_id, false));
}

llm::Conversation HistoryManager::load_conversation(const std::string& project_path,
                                                    const std::string& session_id) const {
    const fs::path file = session_file(project_path, session_id);
    keep_folder_aside(file);
    llm::Conversation conversation;
    // Room for every line at once: a list that doubles its way there holds it
    // one and a half times meanwhile.
    conversation.reserve(count_session_lines(file));
    std::vector<std::size_t> skipped;
    StoredCallMender calls;
    // Read a record at a time, each given up to its message as it is taken.
    for_each_session_record(file, skipped, [&](Json record, std::size_t line) {
        Json converted = converted_record(std::move(record));
        if (!converted.is_object()) return;
        if (calls.take(converted, line)) conversation.push_back(llm::ChatMessage::from_json(std::move(converted)));
    });
    if (!skipped.empty()) {
        warn_once(file, "⚠ Skipped damaged " + line_numbers_text(skipped) + " of " + file.string() +
                            "; the other records were kept.");
    }
    if (const std::string warning = calls.warning(file); !warning.empty()) warn_once(file, warning);
    return conversation;
}

// A session list that cannot be read is put together in memory from the
// project's session files; the next save repairs the file.
std::vector<SessionEntry> HistoryManager::get_all_sessions(const std::string& project_path) const {
    const fs::path meta = metadata_file(project_path, false);
    std::vector<SessionEntry> sessions;
    if (path_exists(meta)) {
        std::optional<Json> parsed = parse_file(meta);
        if (!parsed || !is_session_list(*parsed)) {
            warn_once(meta, "⚠ The session list " + meta.string() +
                                " is damaged; the sessions were listed from their files.");
            return session_entries(rebuild_metadata(project_path, parsed ? &*parsed : nullptr)["sessions"]);
        }
        sessions = session_entries((*parsed)["sessions"]);
    }
    // A directory listing against the list's ids: only unlisted files are read.
    if (unlisted_session_files(meta.parent_path(), ids_of(sessions)).empty()) return sessions;
    return take_in_unlisted_sessions(project_path, std::move(sessions));
}

// A run killed between a new session's first line and its listing leaves a
// session file the list does not name. Each such file that holds a record is
// listed from its own lines, as a damaged list is rebuilt, and the list and the
// index are written so that the next look finds it listed.
std::vector<SessionEntry> HistoryManager::take_in_unlisted_sessions(const std::string& project_path,
                                                                    std::vector<SessionEntry> sessions) const {
    const fs::path meta = metadata_file(project_path);
    std::unique_ptr<common::FileLock> lock;
    Json metadata;
    try {
        // Under the lock no save is between its two writes: what is unlisted now was cut off.
        lock = lock_store_file(project_lock_file(project_path));
        metadata = load_metadata_for_update(project_path);
        sessions = session_entries(metadata["sessions"]);
    } catch (const std::exception&) {
        lock.reset();  // a store that cannot be locked or read: listed here, written by a later look
    }
    bool added = false;
    for (const fs::path& file : unlisted_session_files(meta.parent_path(), ids_of(sessions))) {
        try {
            const Json entry = entry_from_session_file(file);
            if (count_value(entry, "message_count").value_or(0) == 0) continue;  // no conversation in it
            sessions.push_back(SessionEntry::from_json(entry));
            added = true;
        } catch (const std::exception&) {
            continue;  // unreadable: it stays on disk, as a damaged list's rebuild leaves it
        }
    }
    if (!added) return sessions;
    sort_newest_first(sessions);
    if (!lock) return sessions;
    metadata["sessions"] = to_json(sessions);
    try {
        common::write_rebuildable_file(meta, common::dumps_file(metadata), kFileMode);
        const SessionEntry& latest = sessions.front();
        update_project_index_locked(project_path, latest.id, latest.message_count.value_or(0),
                                    static_cast<std::int64_t>(sessions.size()), latest.last_message);
    } catch (const std::exception&) {
        // A store that cannot be written lists them still; a later look writes them down.
    }
    return sessions;
}

std::optional<std::string> HistoryManager::get_latest_session(const std::string& project_path) const {
    const std::vector<SessionEntry> sessions = get_all_sessions(project_path);
    if (sessions.empty()) return std::nullopt;
    return sessions.front().id;
}

fs::path HistoryManager::session_lock_file(const std::string& project_path, const std::string& session_id) const {
    check_session_id(session_id);
    return get_project_dir(project_path) / ("." + session_id + ".lock");
}

std::unique_ptr<SessionLock> HistoryManager::claim_session(const std::string& project_path,
                                                           const std::string& session_id, pid_t* holder) const {
    return SessionLock::acquire(session_lock_file(project_path, session_id), holder);
}

std::optional<pid_t> HistoryManager::session_holder(const std::string& project_path,
                                                    const std::string& session_id) const {
    check_session_id(session_id);
    return SessionLock::holder(project_dir(project_path, false) / ("." + session_id + ".lock"));
}

bool HistoryManager::session_exists(const std::string& project_path, const std::string& session_id) const {
    if (!is_usable_session_id(session_id)) return false;
    return path_exists(session_file(project_path, session_id, false));
}

std::string HistoryManager::get_session_first_message(const std::string& project_path,
                                                      const std::string& session_id) const {
    try {
        return first_user_message(session_file(project_path, session_id, false), kFirstMessageLimit);
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace vantu::sessions
