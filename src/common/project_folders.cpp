/*
 * Maps a project's path text to its folder on disk, reading but never writing there. Text without
 * U+FFFD goes straight to the folder named by the hash, while altered text first passes through
 * lookups that get slower: choices held in memory, then one index file, then a metadata file per
 * project folder. The choices live in a per-thread stack, which FolderOfProject pushes and pops,
 * and in a mutex-guarded map for the whole process; the stack is asked first.
 */
#include "common/project_folders.hpp"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/process_wide.hpp"

namespace vantu::common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// The error_code overload makes a missing or unreadable path count as no folder instead of
// throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The member `key` of the object, when it is text.
std::optional<std::string> text_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A folder name the store could have made: 12 lower-case hexadecimal digits.
bool is_project_id(const std::string& id) {
    // As only hex digits pass, an id holding a slash or dots is never joined to the projects
    // folder.
    return id.size() == 12 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The folder the index names for the stored path text, most recently active first.
std::optional<fs::path> indexed_folder(const fs::path& projects_dir, const fs::path& index_file,
                                       const std::string& project_path) {
    const std::optional<Json> index = parse_json_file(index_file);
    if (!index || !index->is_object()) return std::nullopt;
    const auto projects = index->find("projects");
    if (projects == index->end() || !projects->is_array()) return std::nullopt;
    for (const Json& entry : *projects) {
        // An entry without a text "path" yields nullopt, which equals no string, so it is skipped.
        if (text_member(entry, "path") != project_path) continue;
        const std::string id = text_member(entry, "id").value_or("");
        // A missing id becomes "" and fails the length check. An entry whose folder is gone does
        // not end the search, as a later one may carry the same path.
        if (is_project_id(id) && is_folder(projects_dir / id)) return projects_dir / id;
    }
    return std::nullopt;
}

// The project folder whose session list names the path text (a project the
// index has not listed yet).
std::optional<fs::path> listed_folder(const fs::path& projects_dir, const std::string& project_path) {
    std::error_code ec;
    // A failed open or increment sets ec and ends the loop without throwing. Directory order is
    // unspecified, so if two folders store the same text, either may be returned.
    for (fs::directory_iterator it(projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_project_id(it->path().filename().string()) || !is_folder(it->path())) continue;
        const std::optional<Json> metadata = parse_json_file(it->path() / "metadata.json");
        if (metadata && text_member(*metadata, "project_path") == project_path) return it->path();
    }
    return std::nullopt;
}

// The folders chosen for altered path texts: this thread's, innermost last, and
// the run's (path text to id).
struct ChosenFolder {
    std::string project_path;
    std::string project_id;
};
// Used as a stack, so FolderOfProject objects must be destroyed on the thread that made them, in
// reverse order.
thread_local std::vector<ChosenFolder> chosen_on_thread;
// Only a tag, which keeps this map apart from any other process-wide map of the same type.
struct ChosenForRun;

std::optional<std::string> chosen_folder_id(const std::string& project_path) {
    for (auto it = chosen_on_thread.rbegin(); it != chosen_on_thread.rend(); ++it)
        if (it->project_path == project_path) return it->project_id;
    // The id is returned by value, copied while the mutex is held, so no reference into the map
    // outlives the lock.
    return process_wide<std::map<std::string, std::string>, ChosenForRun>().with(
        [&](const std::map<std::string, std::string>& chosen) -> std::optional<std::string> {
            const auto found = chosen.find(project_path);
            if (found == chosen.end()) return std::nullopt;
            return found->second;
        });
}

}  // namespace

// chosen_ is worked out before the body moves the strings away, and it tells the destructor
// whether there is an entry to pop.
FolderOfProject::FolderOfProject(std::string project_path, std::string project_id)
    : chosen_(may_be_altered(project_path) && is_project_id(project_id)) {
    if (chosen_) chosen_on_thread.push_back({std::move(project_path), std::move(project_id)});
}

FolderOfProject::~FolderOfProject() {
    if (chosen_) chosen_on_thread.pop_back();
}

void choose_project_folder(const std::string& project_path, const std::string& project_id) {
    if (!may_be_altered(project_path) || !is_project_id(project_id)) return;
    // A second choice for the same path replaces the first.
    process_wide<std::map<std::string, std::string>, ChosenForRun>().with(
        [&](std::map<std::string, std::string>& chosen) { chosen[project_path] = project_id; });
}

bool may_be_altered(const std::string& project_path) { return project_path.find(kReplacement) != std::string::npos; }

std::optional<fs::path> existing_project_folder(const fs::path& vantu_home, const std::string& project_path,
                                                const std::string& hash) {
    const fs::path projects_dir = vantu_home / "projects";
    const fs::path index_file = vantu_home / "index.json";
    if (may_be_altered(project_path)) {
        // A chosen id whose folder does not exist falls through to the index.
        if (const auto id = chosen_folder_id(project_path); id && is_folder(projects_dir / *id))
            return projects_dir / *id;
        if (auto folder = indexed_folder(projects_dir, index_file, project_path)) return folder;
        if (auto folder = listed_folder(projects_dir, project_path)) return folder;
    }
    if (is_folder(projects_dir / hash)) return projects_dir / hash;
    return std::nullopt;
}

}  // namespace vantu::common
