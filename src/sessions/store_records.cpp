/*
 * Reads single members out of stored JSON, builds the empty forms of the two stored lists, and
 * decides whether a loaded list is usable. The readers answer absent or a fallback for a wrong
 * type and do not throw, so callers need no type checks of their own. The list checks build on the
 * entry checks, and one bad entry fails the whole list. Session ids pass through a single rule,
 * shared by the throwing check and the entry check.
 */
#include "sessions/store_records.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vantu::sessions {

namespace {

bool is_text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

}  // namespace

void check_session_id(const std::string& session_id) {
    if (!is_usable_session_id(session_id)) throw std::invalid_argument("not a usable session id: '" + session_id + "'");
}

bool is_usable_session_id(const std::string& session_id) {
    // The length 2 is given because a plain C string would end at the NUL, and the search would
    // then look for the slash alone.
    return !session_id.empty() && session_id != "." && session_id != ".." &&
           session_id.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// For "/a/b//" the last character that is no slash is at 3 and the slash before it at 2, so one
// character from 3 is taken: "b". A path without a slash is returned whole.
std::string last_component(const std::string& path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    const std::size_t slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

std::string text_field(const Json& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) return fallback;
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return fallback;
    return found->get<std::string>();
}

std::optional<std::int64_t> count_value(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    const auto found = record.find(key);
    if (found == record.end()) return std::nullopt;
    // Booleans and fractions are numbers to some readers; a count is neither.
    if (found->is_number_unsigned()) {
        // Unsigned values come first because is_number_integer is true for them as well, and
        // reading one above the int64 maximum as signed would wrap. 9223372036854775808 is
        // therefore absent, not negative.
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::int64_t>();
    return std::nullopt;
}

bool has_text(const Json& object, const char* key, const std::string& value) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

void sort_newest_first(Json& array, const char* key) {
    // Sorts the array in place; get_ref throws when the value is not an array. Items that are no
    // object or have no text under the key compare as "" and go last.
    auto& items = array.get_ref<Json::array_t&>();
    std::stable_sort(items.begin(), items.end(),
                     [key](const Json& a, const Json& b) { return text_field(a, key) > text_field(b, key); });
}

Json new_metadata(const std::string& project_path) {
    Json metadata = Json::object();
    metadata["project_name"] = last_component(project_path);
    metadata["project_path"] = project_path;
    metadata["sessions"] = Json::array();
    return metadata;
}

Json empty_index() {
    Json index = Json::object();
    index["projects"] = Json::array();
    return index;
}

// The order of the tests matters: indexing a const object by a missing key is undefined, and
// get_ref throws for a value that is not text.
bool is_session_entry(const Json& entry) {
    return entry.is_object() && is_text_member(entry, "id") &&
           is_usable_session_id(entry["id"].get_ref<const std::string&>());
}

bool is_session_list(const Json& metadata) {
    if (!metadata.is_object()) return false;
    const auto sessions = metadata.find("sessions");
    if (sessions == metadata.end() || !sessions->is_array()) return false;
    // True for an empty list, so the result of new_metadata passes.
    return std::all_of(sessions->begin(), sessions->end(), is_session_entry);
}

bool is_project_entry(const Json& entry) {
    if (!entry.is_object() || !is_text_member(entry, "name") || !is_text_member(entry, "path")) return false;
    // These three may be missing but must be text when present, so a null fails. The counts are
    // not looked at here; count_value reads an unfit one as absent.
    for (const char* key : {"id", "last_session", "last_active"}) {
        const auto member = entry.find(key);
        if (member != entry.end() && !member->is_string()) return false;
    }
    return true;
}

// A missing "projects" member stands for no projects; anything else that is not
// a list of project entries is damage.
bool is_index(const Json& index) {
    if (!index.is_object()) return false;
    const auto projects = index.find("projects");
    if (projects == index.end()) return true;
    return projects->is_array() && std::all_of(projects->begin(), projects->end(), is_project_entry);
}

}  // namespace vantu::sessions
