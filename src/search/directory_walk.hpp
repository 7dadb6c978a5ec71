#pragma once
// The pruned directory walk under grep and glob: depth-first, each folder's own
// entries before its sub-folders, file-system order, excluded names and folder
// links never entered, each folder visited once.
#include <dirent.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::search {

// Folder names the recursive walk never enters (the search folder itself excepted).
inline constexpr std::array<std::string_view, 30> EXCLUDED_DIRS = {"bower_components",
                                                                   "build",
                                                                   ".cache",
                                                                   ".cargo",
                                                                   ".coverage",
                                                                   "coverage",
                                                                   "dist",
                                                                   ".eggs",
                                                                   "env",
                                                                   ".git",
                                                                   ".hg",
                                                                   ".idea",
                                                                   "Library",
                                                                   ".mypy_cache",
                                                                   ".next",
                                                                   "node_modules",
                                                                   ".nox",
                                                                   ".npm",
                                                                   ".nuxt",
                                                                   "__pycache__",
                                                                   ".pytest_cache",
                                                                   ".ruff_cache",
                                                                   ".rustup",
                                                                   ".svn",
                                                                   ".tox",
                                                                   ".Trash",
                                                                   ".venv",
                                                                   "venv",
                                                                   ".vscode",
                                                                   ".yarn"};
bool is_excluded_dir(std::string_view name);

// Turns a path argument into the path searched (relative ones against the
// session working directory). May throw; the tools report that as a failure.
using PathResolver = std::function<std::filesystem::path(const std::string&)>;

// A search over a large tree or file can take long: the user's Ctrl+C ends it at
// the next check (only on the conversation's thread; a worker's search ends when
// its thread's cancellation is set).
// Throws common::UserInterrupt.
void check_search_interrupt();

// `dir` + "/" + `name`, without doubling a trailing slash.
std::string join_path(const std::string& dir, std::string_view name);

enum class EntryKind { File, Link, Folder, Other };

struct WalkEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};

// Reads an open folder entry by entry, in the order the file system lists them
// ("." and ".." left out), so a folder of any size is handled in the memory of
// one entry.
class FolderReader {
public:
    // Takes `fd` (an open folder, or -1 with errno telling why) over and closes it.
    explicit FolderReader(int fd);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // False when the folder could not be opened for listing.
    bool opened() const { return dir_ != nullptr; }
    // The folder's descriptor, to open its entries by name.
    int fd() const;
    // The next entry into `entry`; false at the end of the listing or on a fault.
    bool next(WalkEntry& entry);
    // Whether the listing ended in a fault rather than at its end.
    bool failed() const { return failed_; }
    // The errno of the fault when the folder could not be opened or its listing failed.
    int error() const { return error_; }

private:
    DIR* dir_ = nullptr;
    bool ended_ = false;
    bool failed_ = false;
    int error_ = 0;
};

class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // Before each folder; false ends the walk.
    virtual bool enter_folder() = 0;
    // For each entry that is not a folder; false ends the walk.
    virtual bool entry(const std::string& folder, int folder_fd, const WalkEntry& entry) = 0;
};

// Walks `root` down to `max_depth` folders below it. Each folder's entries are
// handled as they are listed; only the names of the sub-folders still to visit
// are kept. The user's interrupt ends it at the next folder or entry (on the
// conversation's thread only). Folders below `root` that cannot be listed are
// passed over; returns the errno with which listing `root` itself failed, else 0.
int pruned_walk(const std::string& root, long long max_depth, WalkVisitor& visitor);

// The warning of a search whose own folder (`folder`, as the caller named it)
// could not be listed, with the fault's errno.
std::string unlisted_folder_warning(const std::string& folder, int error);

}  // namespace vantu::search
