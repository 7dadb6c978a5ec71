#pragma once
// The session store: every conversation of every project under ~/.vantu.
//
//   ~/.vantu/index.json                                  the project index
//   ~/.vantu/projects/<ProjectHash>/metadata.json         a project's session list
//   ~/.vantu/projects/<ProjectHash>/<session_id>.jsonl    one record per line
//
// A store object holds only its three paths; everything else is on disk, so any
// number of stores, threads and processes may use the same folders. Each
// read-change-rewrite of a project's metadata.json runs under that project's
// advisory lock, and each of index.json under the global one, always taken in
// that order. Whole files are replaced by rename, so a crash leaves either the
// old or the new file.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "llm/chat_message.hpp"
#include "sessions/session_lock.hpp"
#include "sessions/store_entries.hpp"

namespace vantu::common {
class Clock;
}

namespace vantu::sessions {

// Told of what the store records, on the thread that asked for it and after the
// files are written. The account mirror is one (sessions/mirror_listener.hpp),
// handed in by whoever makes the store, so the store itself knows no peer.
class MessageListener {
public:
    virtual ~MessageListener() = default;
    virtual void session_started(const std::string& project_path, const std::string& session_id,
                                 const std::optional<std::string>& model) = 0;
    // `message` as the caller gave it: what it tells is its stored form
    // (to_stored_json), without the stored "timestamp". Made only by a listener
    // that keeps it, so a long message is not copied for nothing.
    virtual void message_saved(const std::string& project_path, const std::string& session_id,
                               const llm::ChatMessage& message, const std::optional<std::string>& model) = 0;
    // Only where the project has a session list.
    virtual void title_updated(const std::string& project_path, const std::string& session_id,
                               const std::string& title) = 0;
};

class HistoryManager {
public:
    // Creates ~/.vantu and ~/.vantu/projects (mode 0700) when missing and, when
    // there is no index, writes one rebuilt from the project folders. `listener`,
    // when given, must outlive the store.
    explicit HistoryManager(MessageListener* listener = nullptr);
    // The same with the times taken from `clock` (tests).
    explicit HistoryManager(common::Clock& clock, MessageListener* listener = nullptr);

    const std::filesystem::path vantu_home;
    const std::filesystem::path projects_dir;
    const std::filesystem::path index_file;

    // First 12 hex digits of the MD5 of the path's UTF-8 bytes, taken as given.
    static std::string get_project_hash(const std::string& project_path);
    // The project's folder, created (one level, mode 0700) when missing:
    // projects_dir / ProjectHash, or for a path as the index stores it, the
    // folder of its stored id (common/project_folders.hpp).
    std::filesystem::path get_project_dir(const std::string& project_path) const;

    // Records the save of `session_id`: creates or updates the project's entry and
    // moves it first. `session_count` is the project's number of sessions when the
    // caller knows it. An index that cannot be read is kept as index.json.bad (or
    // the next free name of index.json.bad.N) and rebuilt from the project folders.
    void update_project_index(const std::string& project_path, const std::string& session_id,
                              std::int64_t message_count,
                              std::optional<std::int64_t> session_count = std::nullopt) const;
    // The projects of the index as stored (most recently active first); the index
    // is put together in memory from the project folders (with one warning,
    // writing nothing) when it is missing, unreadable or not an index. Project
    // folders the index does not name are listed too when they hold sessions.
    std::vector<ProjectEntry> get_all_projects() const;
    // Exact name first, then substring, both ignoring case; nullopt when none.
    std::optional<ProjectEntry> find_project_by_name(const std::string& name) const;

    // Appends the message's stored form (never its reasoning_content) with its
    // "timestamp", updates the session list and the index, and hands the stored
    // form (without "timestamp") to the listener.
    void save_message(const std::string& project_path, const std::string& session_id, const llm::ChatMessage& message,
                      const std::optional<std::string>& model = std::nullopt) const;
    // Records of the session file in order. Lines that are not a whole JSON object
    // are skipped, with one warning naming the file and the lines unless `warn` is
    // false (background readers); the file is not changed.
    Json load_session(const std::string& project_path, const std::string& session_id, bool warn = true) const;
    // Brings the session's entry and the project index up to date with the file.
    // A session list that cannot be read as one is kept as metadata.json.bad (or
    // the next free name) and rebuilt from the project's session files.
    void update_session_metadata(const std::string& project_path, const std::string& session_id) const;
    std::optional<std::string> get_latest_session(const std::string& project_path) const;
    // The stored session list; one put together in memory from the session files
    // (with one warning, writing nothing) when the list is damaged. Session files
    // the list does not name (a run killed between a session's first line and its
    // listing) are listed from their own lines and written into the list and the
    // index.
    std::vector<SessionEntry> get_all_sessions(const std::string& project_path) const;
    bool session_exists(const std::string& project_path, const std::string& session_id) const;
    // A session file that is a symbolic link is never written through (nor
    // replaced): its saves are left out with one warning, and it cannot be resumed.
    bool session_file_is_link(const std::string& project_path, const std::string& session_id) const;
    void start_session(const std::string& project_path, const std::string& session_id,
                       const std::optional<std::string>& model = std::nullopt) const;
    static Json convert_messages_to_openai_format(const Json& messages);
    // The session's records in the form a resumed conversation goes on with
    // (convert_messages_to_openai_format); records that are not objects are left
    // out, and tool calls are mended or left out (StoredCallMender), with one warning.
    llm::Conversation load_conversation(const std::string& project_path, const std::string& session_id) const;
    // Replaces the session file by the messages' stored forms (never their
    // reasoning_content; a new file renamed over the old one); a record without
    // "timestamp" gets one.
    void save_compacted_session(const std::string& project_path, const std::string& session_id,
                                const llm::Conversation& messages) const;
    void update_session_title(const std::string& project_path, const std::string& session_id,
                              const std::string& title) const;
    // Merges the members of `fields` (an object) into the session's entry, in order.
    void update_session_metadata_fields(const std::string& project_path, const std::string& session_id,
                                        const Json& fields) const;
    // The first non-empty user content, cut to 300 characters; "" when none or on any failure.
    std::string get_session_first_message(const std::string& project_path, const std::string& session_id) const;

    // `.<session_id>.lock` beside the session file.
    std::filesystem::path session_lock_file(const std::string& project_path, const std::string& session_id) const;
    // Holds the session for this process while the result lives; nullptr when
    // another process holds it, with *holder set to its pid (0 when unknown).
    std::unique_ptr<SessionLock> claim_session(const std::string& project_path, const std::string& session_id,
                                               pid_t* holder = nullptr) const;
    // The pid of the process holding the session (0 when unknown); nullopt when free.
    std::optional<pid_t> session_holder(const std::string& project_path, const std::string& session_id) const;

private:
    common::Clock& clock_;
    MessageListener* const listener_;

    std::string now() const;
    // The parsed index; one put together in memory from the project folders (with
    // one warning, writing nothing) when it is missing, unreadable or not an index.
    Json load_index() const;
    void save_index(const Json& index) const;
    // Reads pass `create` false: a lookup that finds nothing makes no folder.
    std::filesystem::path project_dir(const std::string& project_path, bool create) const;
    std::filesystem::path session_file(const std::string& project_path, const std::string& session_id,
                                       bool create = true) const;
    std::filesystem::path metadata_file(const std::string& project_path, bool create = true) const;
    std::filesystem::path project_lock_file(const std::string& project_path) const;
    std::filesystem::path index_lock_file() const;
    // False (with one warning) for a link; a folder in the file's place is kept aside.
    bool writable_session_file(const std::filesystem::path& file) const;
    void update_session_metadata_locked(const std::string& project_path, const std::string& session_id,
                                        std::int64_t message_count) const;
    // `active` is the project's last save, now when not given.
    void update_project_index_locked(const std::string& project_path, const std::string& session_id,
                                     std::int64_t message_count, std::optional<std::int64_t> session_count,
                                     const std::optional<std::string>& active = std::nullopt) const;
    void take_in_unlisted_projects(std::vector<ProjectEntry>& projects) const;
    // `sessions`, the list as read, with the session files it does not name.
    std::vector<SessionEntry> take_in_unlisted_sessions(const std::string& project_path,
                                                        std::vector<SessionEntry> sessions) const;
    Json load_metadata_for_update(const std::string& project_path) const;
    // From the session files, keeping the well-formed entries of `damaged`.
    Json rebuild_metadata(const std::string& project_path, const Json* damaged = nullptr) const;
    Json load_index_for_update() const;
    Json rebuild_index() const;
    Json recovered_index(const Json* damaged) const;
    // False when the project has no session list.
    template <typename Change>
    bool change_session_entry(const std::string& project_path, const std::string& session_id, Change&& change) const;
};

}  // namespace vantu::sessions
