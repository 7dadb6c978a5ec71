#pragma once
// The entries of the store's two lists: a project of the project index and a
// session of a project's session list. Each is read once from its record and
// read by its members from then on. Members the entry does not know, and known
// members whose stored value is not of their type, stay in the record as they
// were read: an entry written back is, member for member, the record it was
// read from, apart from the members changed since.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::sessions {

// One project of ~/.vantu/index.json.
class ProjectEntry {
public:
    std::string id;    // the ProjectHash of `path`; "" when the record has none
    std::string name;  // the last component of `path`
    std::string path;  // the project path as it was hashed
    std::optional<std::string> last_session;
    std::optional<std::string> last_active;  // ISO local time of the latest save
    // Whole numbers of zero or more; any other stored value reads as absent.
    std::optional<std::int64_t> message_count;
    std::optional<std::int64_t> session_count;

    // The members of a project's first save, in their stored order.
    static ProjectEntry created(std::string id, std::string name, std::string path, std::string last_session,
                                std::string last_active, std::int64_t message_count, std::int64_t session_count);
    // Throws std::invalid_argument for a record that is no object.
    static ProjectEntry from_json(const Json& record);
    Json to_json() const;
    // Equal when their record forms are.
    bool operator==(const ProjectEntry& other) const;

private:
    // The record read and the members as they were read; null for an entry made here.
    std::shared_ptr<const Json> source_;
    std::shared_ptr<const ProjectEntry> as_read_;
};

// One session of a project's metadata.json.
class SessionEntry {
public:
    std::string id;  // names the session file; "" when the record has none
    std::optional<std::string> started;
    std::optional<std::string> last_message;
    // A whole number of zero or more; any other stored value reads as absent.
    std::optional<std::int64_t> message_count;
    std::optional<std::string> title;  // none until a title is set (stored as null)
    std::optional<std::string> description;

    // A new session's entry: id, started, last_message, message_count and a null title.
    static SessionEntry created(std::string id, std::string started, std::string last_message,
                                std::int64_t message_count);
    // Throws std::invalid_argument for a record that is no object.
    static SessionEntry from_json(const Json& record);
    Json to_json() const;
    // Equal when their record forms are.
    bool operator==(const SessionEntry& other) const;
    // The entry with the members of `fields` (an object) merged into its record:
    // members it has take the new values in their place, new ones go last.
    SessionEntry merged(const Json& fields) const;

private:
    std::shared_ptr<const Json> source_;
    std::shared_ptr<const SessionEntry> as_read_;
};

// Every element of a stored list read as an entry; throws as from_json does.
std::vector<ProjectEntry> project_entries(const Json& list);
std::vector<SessionEntry> session_entries(const Json& list);
// The record forms in order.
Json to_json(const std::vector<ProjectEntry>& entries);
Json to_json(const std::vector<SessionEntry>& entries);

// Latest `last_active` (or `last_message`) first; equal or missing times keep their
// order, a missing time counting as the earliest. The stamps' fixed form makes
// text order the order of time.
void sort_newest_first(std::vector<ProjectEntry>& projects);
void sort_newest_first(std::vector<SessionEntry>& sessions);

}  // namespace vantu::sessions
