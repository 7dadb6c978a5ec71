#pragma once
// Which folder under ~/.vantu/projects holds a project, for the session store
// and the memory store alike. A project's folder is named by the hash of its
// path as vantu was started in it; the index and the session list store that
// path as JSON text, where bytes that are not UTF-8 (a folder named in Latin-1)
// stand altered, as U+FFFD. Hashing such a stored path again names a folder
// that never held the project, so a stored path is taken back to its folder by
// the id stored beside it.
#include <filesystem>
#include <optional>
#include <string>

namespace vantu::common {

// True for a path text that storing may have altered: one holding U+FFFD.
bool may_be_altered(const std::string& project_path);

// The folder of `project_path` under `vantu_home`/projects that already exists:
// for a path that may be altered, the folder of the index entry
// (`vantu_home`/index.json) whose "path" is that text, else of the project
// folder whose session list names it; otherwise, and failing those, the folder
// named by `hash` when it is there. nullopt when none is; nothing is made.
std::optional<std::filesystem::path> existing_project_folder(const std::filesystem::path& vantu_home,
                                                             const std::string& project_path, const std::string& hash);

}  // namespace vantu::common
