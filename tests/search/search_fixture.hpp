#pragma once
// A temp folder tree for the file-search tests, and a resolver that treats it as
// the session working directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/temp_folders.hpp"
#include "search/search.hpp"

namespace vantu::search::testing {

// grep's arguments with the defaults and `pattern`.
inline GrepArgs args_for(const std::string& pattern) {
    GrepArgs args;
    args.pattern = pattern;
    return args;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class TempTree {
public:
    TempTree() = default;
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    void file(const std::string& rel, const std::string& bytes) const { write_file(root_ / rel, bytes); }
    void dir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
    void link(const std::string& target, const std::string& rel) const {
        std::filesystem::create_symlink(target, root_ / rel);
    }

    // Relative paths join the tree's root and are resolved, as the session directory would.
    PathResolver resolver() const {
        std::filesystem::path base = root_;
        return [base](const std::string& p) {
            std::filesystem::path path(p);
            return path.is_absolute() ? path : std::filesystem::weakly_canonical(base / path);
        };
    }

private:
    fakes::TempDir dir_{"vantu-search"};
    std::filesystem::path root_ = dir_.path();
};

}  // namespace vantu::search::testing
