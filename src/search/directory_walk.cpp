/*
 * Lists folders through the POSIX directory calls and walks a folder tree with an explicit stack
 * instead of recursion. The walk visits the root, then keeps taking the next sub-folder name from
 * the list on top of the stack. A visit opens one folder, hands its non-folder entries to the
 * visitor as they are read, and stacks the names of the sub-folders that may be entered. The
 * visitor ends the walk by returning false, an interrupt or cancellation by an exception, and the
 * reader's destructor then closes the open folder.
 */
#include "search/directory_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "common/cancellation.hpp"
#include "common/interrupt.hpp"

namespace vantu::search {

void check_search_interrupt() {
    // Tested before the thread, and without building the message, as it runs
    // between every two entries of a walk.
    if (common::interrupt_pending() && common::on_interrupt_thread()) common::check_interrupt();
    common::check_cancellation();
}

bool is_excluded_dir(std::string_view name) {
    return std::find(EXCLUDED_DIRS.begin(), EXCLUDED_DIRS.end(), name) != EXCLUDED_DIRS.end();
}

std::string join_path(const std::string& dir, std::string_view name) {
    std::string path = dir;
    // An empty `dir` gets the slash too: "" and "a" give "/a", as "/" and "a" do.
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

FolderReader::FolderReader(int fd) {
    if (fd < 0) {
        error_ = errno;
        return;
    }
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        // Saved before the close, which may overwrite errno. A failed fdopendir leaves the
        // descriptor with the caller, so it is closed here; after a success closedir closes it.
        error_ = errno;
        ::close(fd);
    }
}

FolderReader::~FolderReader() {
    if (dir_) ::closedir(dir_);
}

int FolderReader::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

bool FolderReader::next(WalkEntry& entry) {
    while (dir_ && !ended_) {
        // readdir returns null both at the end and on a fault, and leaves errno alone at the end,
        // so only a value cleared beforehand tells the two apart.
        errno = 0;
        const dirent* found = ::readdir(dir_);
        if (!found) {
            ended_ = true;
            failed_ = errno != 0;
            error_ = errno;
            break;
        }
        const char* name = found->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = found->d_type;
        // Some file systems do not report the type in the listing. The link itself is examined,
        // not its target, and an entry that cannot be examined, such as one just deleted, is left
        // out.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir_), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        entry.name.assign(name);
        entry.kind = type == DT_DIR   ? EntryKind::Folder
                     : type == DT_REG ? EntryKind::File
                     : type == DT_LNK ? EntryKind::Link
                                      : EntryKind::Other;
        return true;
    }
    return false;
}

namespace {

// The sub-folders of one visited folder that are still to be visited, in listing
// order: their names only, end to end, each closed by a NUL (which no name holds).
struct PendingFolders {
    std::string parent;
    long long depth = 0;  // the parent's
    std::string names;
    // Offset in `names` of the next folder to visit. With "src" and "test" stored, it goes from 0
    // to 4 to 9, which is the size, and the list is then dropped.
    std::size_t next = 0;
};

class PrunedWalk {
public:
    PrunedWalk(long long max_depth, WalkVisitor& visitor) : max_depth_(max_depth), visitor_(visitor) {}

    // A visit puts its sub-folders on top of the stack, so they are finished before the parent's
    // next one: with folders a and b in the root and c in a, the order is a, a/c, b.
    int run(const std::string& root) {
        if (!visit(root, 0)) return root_error_;
        while (!pending_.empty()) {
            PendingFolders& top = pending_.back();
            if (top.next >= top.names.size()) {
                pending_.pop_back();
                continue;
            }
            const std::size_t end = top.names.find('\0', top.next);
            std::string path = join_path(top.parent, std::string_view(top.names).substr(top.next, end - top.next));
            top.next = end + 1;
            // `top` may move once the visit adds its own sub-folders.
            if (!visit(path, top.depth + 1)) return root_error_;
        }
        return root_error_;
    }

private:
    // Handles one folder's entries as they are listed and keeps its sub-folders
    // for later; false ends the walk.
    bool visit(const std::string& path, long long depth) {
        check_search_interrupt();
        if (!visitor_.enter_folder()) return false;
        // Sub-folders are stacked only above the limit, so this holds only for the root with a
        // negative `max_depth`.
        if (depth > max_depth_) return true;
        // The root may itself be a link. Below it, a folder replaced by a link since it was listed
        // fails to open and is passed over.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW);
        FolderReader reader(::open(path.c_str(), flags));
        if (!reader.opened()) {
            if (depth == 0) root_error_ = errno;
            return true;
        }
        struct stat st {};
        // Device and inode identify a folder whatever path led to it, so one reachable by two
        // paths is listed once and a loop ends.
        if (::fstat(reader.fd(), &st) != 0 || !visited_.insert({st.st_dev, st.st_ino}).second) return true;
        const bool enter_subfolders = depth < max_depth_;
        std::string subfolders;
        while (reader.next(entry_)) {
            check_search_interrupt();
            if (entry_.kind != EntryKind::Folder) {
                if (!visitor_.entry(path, reader.fd(), entry_)) return false;
            } else if (enter_subfolders && !is_excluded_dir(entry_.name)) {
                subfolders.append(entry_.name).push_back('\0');
            }
        }
        // A folder whose listing broke off is not entered further.
        if (reader.failed() && depth == 0) root_error_ = reader.error();
        // Stacked only after the whole listing, so a folder's own entries come first; its
        // descriptor is closed on return, before a sub-folder is opened.
        if (!reader.failed() && !subfolders.empty()) pending_.push_back({path, depth, std::move(subfolders)});
        return true;
    }

    long long max_depth_;
    WalkVisitor& visitor_;
    std::vector<PendingFolders> pending_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    // Reused for every entry of the walk: what the visitor receives is overwritten by the next
    // one.
    WalkEntry entry_;
    int root_error_ = 0;
};

}  // namespace

int pruned_walk(const std::string& root, long long max_depth, WalkVisitor& visitor) {
    return PrunedWalk(max_depth, visitor).run(root);
}

std::string unlisted_folder_warning(const std::string& folder, int error) {
    return "The folder '" + folder + "' could not be listed (" + std::strerror(error) +
           "), so the entries in it were not searched";
}

}  // namespace vantu::search
