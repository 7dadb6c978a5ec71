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

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class TempTree {
public:
    TempTree() = default;
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& root() const { return root_; }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    void file(const std::string& rel, const std::string& bytes) const { write_file(root_ / rel, bytes); }
    void dir(const std::string& rel) const { fs::create_directories(root_ / rel); }
    void link(const std::string& target, const std::string& rel) const { fs::create_symlink(target, root_ / rel); }

    // Relative paths join the tree's root and are resolved, as the session directory would.
    PathResolver resolver() const {
        fs::path base = root_;
        return [base](const std::string& p) {
            fs::path path(p);
            return path.is_absolute() ? path : fs::weakly_canonical(base / path);
        };
    }

private:
    fakes::TempDir dir_{"vantu-search"};
    fs::path root_ = dir_.path();
};

}  // namespace vantu::search::testing
