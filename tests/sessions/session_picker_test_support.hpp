/*
 * Builds a session store on disk: a folder per project under projects/ with a metadata.json and
 * one .jsonl file per session, and an index.json above them. Tests describe sessions as plain
 * values and hand them over one project at a time. Each addition writes that project's files
 * first, then the whole index again from the entries gathered so far. Those entries are the only
 * project data kept in memory, so adding one path twice would list it twice.
 */
#pragma once
// A session store written file by file in the store's own format, so picker
// tests start from exactly what earlier conversations would have left.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/hashing.hpp"
#include "sessions_test_support.hpp"

namespace vantu::sessions::testing {

struct StoredSession {
    std::string id;
    std::string started;
    std::string last_message;
    Json title = nullptr;
    std::optional<std::string> description;
    std::vector<Json> records;                  // the session file; none leaves no file
    std::optional<std::int64_t> message_count;  // defaults to the number of records
};

inline StoredSession stored(std::string id, std::string started, std::string last_message, std::vector<Json> records,
                            Json title = nullptr) {
    StoredSession session;
    session.id = std::move(id);
    session.started = std::move(started);
    session.last_message = std::move(last_message);
    session.records = std::move(records);
    session.title = std::move(title);
    return session;
}

class StoreBuilder {
public:
    explicit StoreBuilder(std::filesystem::path vantu_home) : home_(std::move(vantu_home)) {
        std::filesystem::create_directories(home_ / "projects");
    }

    // The path is hashed as given, without normalising, so "/work/app" and "/work/app/" land in
    // different folders.
    static std::string hash_of(const std::string& project_path) { return common::md5_hex(project_path).substr(0, 12); }
    std::filesystem::path project_dir(const std::string& project_path) const {
        return home_ / "projects" / hash_of(project_path);
    }

    // Writes the project's metadata.json and session files and adds its index entry.
    void add_project(const std::string& path, std::vector<StoredSession> sessions) {
        const std::filesystem::path dir = project_dir(path);
        std::filesystem::create_directories(dir);
        // Newest first. The timestamps compare as text, which matches time order only while all
        // share one fixed-width format; equal times keep the caller's order.
        std::stable_sort(sessions.begin(), sessions.end(), [](const StoredSession& a, const StoredSession& b) {
            return a.last_message > b.last_message;
        });
        Json entries = Json::array();
        for (const StoredSession& session : sessions) {
            Json entry = {
                {"id", session.id},
                {"started", session.started},
                {"last_message", session.last_message},
                {"message_count", session.message_count.value_or(static_cast<std::int64_t>(session.records.size()))},
                {"title", session.title}};
            // Without a description the key is absent, which tests tell apart from an empty
            // string.
            if (session.description) entry["description"] = *session.description;
            entries.push_back(entry);
            // The metadata entry is already added, so a session without records is listed but has
            // no file.
            if (session.records.empty()) continue;
            std::string lines;
            for (const Json& record : session.records) {
                // Works on a copy because the records are const; each one gets the session's
                // last_message as its timestamp, replacing any it had.
                Json stored = record;
                stored["timestamp"] = session.last_message;
                lines += common::dumps(stored) + "\n";
            }
            write_bytes(dir / (session.id + ".jsonl"), lines);
        }
        const std::string name = std::filesystem::path(path).filename().string();
        write_bytes(dir / "metadata.json",
                    common::dumps_file(Json{{"project_name", name}, {"project_path", path}, {"sessions", entries}}));
        // After the sort the front session is the newest, and entries[0] below describes that same
        // session.
        const StoredSession* newest = sessions.empty() ? nullptr : &sessions.front();
        projects_.push_back(Json{{"id", hash_of(path)},
                                 {"name", name},
                                 {"path", path},
                                 {"last_session", newest ? newest->id : ""},
                                 {"last_active", newest ? newest->last_message : ""},
                                 {"message_count", newest ? entries[0]["message_count"] : Json(0)},
                                 {"session_count", static_cast<std::int64_t>(sessions.size())}});
        write_index();
    }

private:
    void write_index() {
        // Sorts a copy, so projects_ stays in the order of addition. A project without sessions
        // has an empty last_active and sorts last.
        Json projects = projects_;
        std::stable_sort(projects.begin(), projects.end(), [](const Json& a, const Json& b) {
            return a["last_active"].get<std::string>() > b["last_active"].get<std::string>();
        });
        write_bytes(home_ / "index.json", common::dumps_file(Json{{"projects", projects}}));
    }

    std::filesystem::path home_;
    Json projects_ = Json::array();
};

// A conversation of `count` messages, user and assistant by turns.
inline std::vector<Json> conversation(const std::string& first_user_message, int count = 2) {
    std::vector<Json> records;
    // Even positions are the user's and odd ones the assistant's: a count of 3 gives the first
    // message, "Answer 1" and "More 2".
    for (int i = 0; i < count; ++i)
        records.push_back(i == 0
                              ? user(first_user_message)
                              : (i % 2 ? assistant("Answer " + std::to_string(i)) : user("More " + std::to_string(i))));
    return records;
}

}  // namespace vantu::sessions::testing
