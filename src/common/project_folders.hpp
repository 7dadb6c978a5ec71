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

// Which folder an altered path text names, where two projects' paths store
// alike (two Latin-1 names differing only in their non-UTF-8 bytes): a listing
// or lookup that goes through such projects one at a time names each one's
// folder by its stored id for the current thread while a FolderOfProject lives;
// a conversation resumed from such an entry names it for the rest of the run
// (choose_project_folder), so its saves, its memory topics and its other
// threads all use its own folder.
class FolderOfProject {
public:
    // A `project_id` that is no stored id (empty, say) chooses nothing.
    FolderOfProject(std::string project_path, std::string project_id);
    ~FolderOfProject();
    FolderOfProject(const FolderOfProject&) = delete;
    FolderOfProject& operator=(const FolderOfProject&) = delete;

private:
    bool chosen_ = false;
};
// Chooses the folder `project_id` for `project_path` on every thread, for the
// rest of the run; nothing for a path that cannot be altered or no stored id.
void choose_project_folder(const std::string& project_path, const std::string& project_id);

// The folder of `project_path` under `vantu_home`/projects that already exists:
// for a path that may be altered, the folder chosen for it (FolderOfProject on
// this thread, else choose_project_folder) when there is one, else of the index entry
// (`vantu_home`/index.json) whose "path" is that text, else of the project
// folder whose session list names it; otherwise, and failing those, the folder
// named by `hash` when it is there. nullopt when none is; nothing is made.
std::optional<std::filesystem::path> existing_project_folder(const std::filesystem::path& vantu_home,
                                                             const std::string& project_path, const std::string& hash);

}  // namespace vantu::common
