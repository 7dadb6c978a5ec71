#include "search/directory_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>

#include "common/interrupt.hpp"

namespace vantu::search {

void check_search_interrupt() {
    if (common::on_interrupt_thread()) common::check_interrupt();
}

bool is_excluded_dir(std::string_view name) {
    return std::find(EXCLUDED_DIRS.begin(), EXCLUDED_DIRS.end(), name) != EXCLUDED_DIRS.end();
}

std::string join_path(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

bool list_folder(int fd, std::vector<WalkEntry>& files, std::vector<std::string>& folders) {
    int dup_fd = ::dup(fd);
    if (dup_fd < 0) return false;
    DIR* dir = ::fdopendir(dup_fd);
    if (!dir) {
        ::close(dup_fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_DIR) folders.emplace_back(name);
        else
            files.push_back({name, type == DT_REG   ? EntryKind::File
                                   : type == DT_LNK ? EntryKind::Link
                                                    : EntryKind::Other});
    }
    ::closedir(dir);
    return ok;
}

void pruned_walk(const std::string& root, long long max_depth, WalkVisitor& visitor) {
    struct Pending {
        std::string path;
        long long depth;
    };
    std::vector<Pending> stack{{root, 0}};
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<WalkEntry> files;
    std::vector<std::string> folders;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        check_search_interrupt();
        if (!visitor.enter_folder()) return;
        if (folder.depth > max_depth) continue;
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.depth == 0 ? 0 : O_NOFOLLOW);
        int fd = ::open(folder.path.c_str(), flags);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) {
            ::close(fd);
            continue;
        }
        files.clear();
        folders.clear();
        if (!list_folder(fd, files, folders)) {
            ::close(fd);
            continue;
        }
        for (const auto& entry : files) {
            if (common::on_interrupt_thread() && common::interrupt_pending()) {
                ::close(fd);
                check_search_interrupt();
            }
            if (!visitor.entry(folder.path, fd, entry)) {
                ::close(fd);
                return;
            }
        }
        ::close(fd);
        if (folder.depth + 1 > max_depth) continue;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            if (!is_excluded_dir(*it)) stack.push_back({join_path(folder.path, *it), folder.depth + 1});
        }
    }
}

}  // namespace vantu::search
