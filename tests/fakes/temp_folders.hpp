#pragma once
// Temporary folders for tests: a fresh folder removed with everything in it at the
// end of its scope, and one that also stands as $HOME (so ~/.vantu is the test's own)
// until the scope ends, when the earlier HOME comes back.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"

namespace vantu::fakes {

class TempDir {
public:
    // A new, empty folder under the system's temp folder, its name starting with `prefix`.
    explicit TempDir(const std::string& prefix = "vantu-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TempHome {
public:
    explicit TempHome(const std::string& prefix = "vantu-home");
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path vantu() const { return path() / ".vantu"; }

private:
    TempDir dir_;
    ScopedEnv home_;
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace vantu::fakes
