#pragma once
// The records of the session store as the save path writes them (the project
// index and a project's session list) and the checks that tell a usable record
// from damage.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace vantu::sessions {

// Session ids name files inside the project folder: std::invalid_argument for
// one that could name a file elsewhere ("", ".", "..", a "/" or a NUL in it).
void check_session_id(const std::string& session_id);
bool is_usable_session_id(const std::string& session_id);

// The last component of the path, trailing separators ignored; "" for the root.
std::string last_component(const std::string& path);

// A record's text member; `fallback` when the record is no object or the member
// is missing or not text.
std::string text_field(const Json& record, const char* key, const std::string& fallback = "");
// A stored count: a whole number of zero or more. Anything else in the member
// (text, a fraction, a negative number, true, null, an object) counts as absent,
// so a hand-edited or hostile file cannot put its own text on the screen.
std::optional<std::int64_t> count_value(const Json& record, const char* key);
// True when the object's member `key` is the text `value`.
bool has_text(const Json& object, const char* key, const std::string& value);

// Greatest stamp under `key` first; equal stamps keep their order. The stamps'
// fixed form makes text order the order of time.
void sort_newest_first(Json& array, const char* key);

// An empty session list of the project, and an empty index.
Json new_metadata(const std::string& project_path);
Json empty_index();

// A session entry the readers can use: an object naming a session file.
bool is_session_entry(const Json& entry);
// An object whose "sessions" is a list of session entries.
bool is_session_list(const Json& metadata);
// A name and a path, and no member of another type than the store writes.
bool is_project_entry(const Json& entry);
// An object whose "projects", when there, is a list of project entries.
bool is_index(const Json& index);

}  // namespace vantu::sessions
