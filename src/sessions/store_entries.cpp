/*
 * Turns JSON records into project and session entries and back, keeping whatever the entries do
 * not understand. Reading fills the public members and stores two shared snapshots beside them:
 * the record itself and the entry as first read. Writing hands both to record_of, which goes
 * through a table of members and compares each value now with the value then, so that only real
 * changes reach the output. Entries from created have no snapshots and are written from the table
 * alone. Equality and merging go through the same record form.
 */
#include "sessions/store_entries.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "sessions/store_records.hpp"

namespace vantu::sessions {

namespace {

// One member an entry knows: its key and its value in record form (none when the
// entry leaves it out).
template <typename Entry>
struct Member {
    const char* key;
    std::function<std::optional<Json>(const Entry&)> value;
};

// Gives a value even for empty text, so a new entry with an empty name still writes that member.
std::optional<Json> text(const std::string& value) { return Json(value); }

// None makes record_of leave the member out of a new record, or drop it from a read one that had a
// value before.
std::optional<Json> optional_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return Json(*value);
}

std::optional<Json> optional_count(const std::optional<std::int64_t>& value) {
    if (!value) return std::nullopt;
    return Json(*value);
}

// A missing member and one of another type both come back as none; the stored value survives only
// in the source record, from which record_of copies it.
std::optional<std::string> text_member(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The record of an entry. Made here: its members in the order of `members`. Read:
// the record it was read from, member by member, where a known member changed
// since takes its new value (or goes, when the entry no longer has it) and known
// members the record lacked come last once they are given.
template <typename Entry>
Json record_of(const Entry& entry, const Json* source, const Entry* as_read,
               const std::vector<Member<Entry>>& members) {
    Json record = Json::object();
    if (source == nullptr || as_read == nullptr) {
        for (const Member<Entry>& member : members) {
            if (auto value = member.value(entry)) record[member.key] = std::move(*value);
        }
        return record;
    }
    // Walking the source instead of the table is what carries unknown members over.
    for (auto it = source->begin(); it != source->end(); ++it) {
        const auto known = std::find_if(members.begin(), members.end(),
                                        [&](const Member<Entry>& member) { return it.key() == member.key; });
        if (known == members.end()) {
            record[it.key()] = it.value();
            continue;
        }
        std::optional<Json> now = known->value(entry);
        // Compares the values as the entry understands them, not the stored one. A message_count
        // stored as the text "12" reads as none both then and now, so "12" is copied back
        // untouched; setting the count to 5 makes the two differ and 5 is written. A count of 5
        // reset to none takes neither branch, and the member is gone.
        if (now == known->value(*as_read)) {
            record[it.key()] = it.value();
        } else if (now) {
            record[it.key()] = std::move(*now);
        }
    }
    for (const Member<Entry>& member : members) {
        if (source->contains(member.key)) continue;
        std::optional<Json> now = member.value(entry);
        // Being given is not enough: a record without an id reads as "" and one without a title
        // yields null, and neither may gain that member merely by being read and written.
        if (now && now != member.value(*as_read)) record[member.key] = std::move(*now);
    }
    return record;
}

// The table is built once, on the first call. A field that from_json reads but this table lacks
// would count as unknown, so a change to it would never be written.
const std::vector<Member<ProjectEntry>>& project_members() {
    static const std::vector<Member<ProjectEntry>> members = {
        {"id", [](const ProjectEntry& e) { return text(e.id); }},
        {"name", [](const ProjectEntry& e) { return text(e.name); }},
        {"path", [](const ProjectEntry& e) { return text(e.path); }},
        {"last_session", [](const ProjectEntry& e) { return optional_text(e.last_session); }},
        {"last_active", [](const ProjectEntry& e) { return optional_text(e.last_active); }},
        {"message_count", [](const ProjectEntry& e) { return optional_count(e.message_count); }},
        {"session_count", [](const ProjectEntry& e) { return optional_count(e.session_count); }},
    };
    return members;
}

// Title is the one optional member that yields null instead of none, so clearing the title of a
// read entry stores null and does not remove the member.
const std::vector<Member<SessionEntry>>& session_members() {
    static const std::vector<Member<SessionEntry>> members = {
        {"id", [](const SessionEntry& e) { return text(e.id); }},
        {"started", [](const SessionEntry& e) { return optional_text(e.started); }},
        {"last_message", [](const SessionEntry& e) { return optional_text(e.last_message); }},
        {"message_count", [](const SessionEntry& e) { return optional_count(e.message_count); }},
        // A session without a title says so with null.
        {"title", [](const SessionEntry& e) { return std::optional<Json>(e.title ? Json(*e.title) : Json(nullptr)); }},
        {"description", [](const SessionEntry& e) { return optional_text(e.description); }},
    };
    return members;
}

// Needed before the members are read: the lookups would just find nothing in a list or a number,
// and it would pass for an entry with no members set.
void require_object(const Json& record) {
    if (!record.is_object()) throw std::invalid_argument("a store entry must be a JSON object");
}

// The strict comparison leaves equal keys unordered, which lets the stable sort keep their order.
// A missing key compares as "", below any stamp, and so ends up last.
template <typename Entry, typename Key>
void sort_by(std::vector<Entry>& entries, Key key) {
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return key(a).value_or("") > key(b).value_or(""); });
}

}  // namespace

// ---- ProjectEntry ---------------------------------------------------------------------

ProjectEntry ProjectEntry::created(std::string id, std::string name, std::string path, std::string last_session,
                                   std::string last_active, std::int64_t message_count, std::int64_t session_count) {
    ProjectEntry entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.path = std::move(path);
    entry.last_session = std::move(last_session);
    entry.last_active = std::move(last_active);
    entry.message_count = message_count;
    entry.session_count = session_count;
    return entry;
}

ProjectEntry ProjectEntry::from_json(const Json& record) {
    require_object(record);
    ProjectEntry entry;
    entry.id = text_member(record, "id").value_or("");
    entry.name = text_member(record, "name").value_or("");
    entry.path = text_member(record, "path").value_or("");
    entry.last_session = text_member(record, "last_session");
    entry.last_active = text_member(record, "last_active");
    entry.message_count = count_value(record, "message_count");
    entry.session_count = count_value(record, "session_count");
    // The copy is made before either pointer is set, so the snapshot carries no snapshot of its
    // own. Copies of the entry share both objects, which are const and do not follow later changes
    // to the public members.
    entry.as_read_ = std::make_shared<const ProjectEntry>(entry);
    entry.source_ = std::make_shared<const Json>(record);
    return entry;
}

Json ProjectEntry::to_json() const { return record_of(*this, source_.get(), as_read_.get(), project_members()); }

// Members the entry does not know count too, and so does the stored form: a session record with a
// null title differs from one with no title, though both read as none.
bool ProjectEntry::operator==(const ProjectEntry& other) const { return to_json() == other.to_json(); }

// ---- SessionEntry ---------------------------------------------------------------------

SessionEntry SessionEntry::created(std::string id, std::string started, std::string last_message,
                                   std::int64_t message_count) {
    SessionEntry entry;
    entry.id = std::move(id);
    entry.started = std::move(started);
    entry.last_message = std::move(last_message);
    entry.message_count = message_count;
    return entry;
}

SessionEntry SessionEntry::from_json(const Json& record) {
    require_object(record);
    SessionEntry entry;
    entry.id = text_member(record, "id").value_or("");
    entry.started = text_member(record, "started");
    entry.last_message = text_member(record, "last_message");
    entry.message_count = count_value(record, "message_count");
    entry.title = text_member(record, "title");
    entry.description = text_member(record, "description");
    entry.as_read_ = std::make_shared<const SessionEntry>(entry);
    entry.source_ = std::make_shared<const Json>(record);
    return entry;
}

Json SessionEntry::to_json() const { return record_of(*this, source_.get(), as_read_.get(), session_members()); }

bool SessionEntry::operator==(const SessionEntry& other) const { return to_json() == other.to_json(); }

SessionEntry SessionEntry::merged(const Json& fields) const {
    if (!fields.is_object()) throw std::invalid_argument("the fields must be a JSON object");
    // Starts from the current record form, so changes made since reading are kept. Reading the
    // result anew makes it the baseline for later writes; a null description in the fields reads
    // as none but stays null in the record.
    Json record = to_json();
    for (const auto& [key, value] : fields.items()) record[key] = value;
    return from_json(record);
}

// ---- lists ----------------------------------------------------------------------------

std::vector<ProjectEntry> project_entries(const Json& list) {
    std::vector<ProjectEntry> entries;
    // Anything but an array gives no entries, while a single element that is no object throws and
    // ends the whole read.
    if (!list.is_array()) return entries;
    entries.reserve(list.size());
    for (const Json& record : list) entries.push_back(ProjectEntry::from_json(record));
    return entries;
}

std::vector<SessionEntry> session_entries(const Json& list) {
    std::vector<SessionEntry> entries;
    if (!list.is_array()) return entries;
    entries.reserve(list.size());
    for (const Json& record : list) entries.push_back(SessionEntry::from_json(record));
    return entries;
}

Json to_json(const std::vector<ProjectEntry>& entries) {
    // Made an array up front so that no entries give an empty list and not null.
    Json list = Json::array();
    for (const ProjectEntry& entry : entries) list.push_back(entry.to_json());
    return list;
}

Json to_json(const std::vector<SessionEntry>& entries) {
    Json list = Json::array();
    for (const SessionEntry& entry : entries) list.push_back(entry.to_json());
    return list;
}

void sort_newest_first(std::vector<ProjectEntry>& projects) {
    // The explicit return type passes a reference; a plain lambda would copy the optional on each
    // comparison.
    sort_by(projects, [](const ProjectEntry& entry) -> const std::optional<std::string>& { return entry.last_active; });
}

void sort_newest_first(std::vector<SessionEntry>& sessions) {
    sort_by(sessions,
            [](const SessionEntry& entry) -> const std::optional<std::string>& { return entry.last_message; });
}

}  // namespace vantu::sessions
