#include "common/set_aside.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.hpp"
#include "common/os_error.hpp"

namespace vantu::common {

namespace fs = std::filesystem;

namespace {

// Renames `from` to `to` unless something holds `to`: 0, or the error number
// (EEXIST when the name is held). A file system that cannot refuse to replace in
// the rename itself gets a second name made for the thing (a hard link, which
// never replaces) and the first removed; a folder, which takes no hard link, is
// renamed only where nothing stands, so at worst an empty folder made at that
// very moment is replaced.
int rename_unless_taken(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        struct stat held {};
        if (::lstat(to.c_str(), &held) == 0) return EEXIST;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

}  // namespace

fs::path numbered_name(const fs::path& file, const std::string& suffix, unsigned long number) {
    fs::path name = file;
    name += number == 0 ? suffix : suffix + "." + std::to_string(number);
    return name;
}

fs::path set_aside(const fs::path& file) {
    for (unsigned long number = 0; number < kAsideNames; ++number) {
        const fs::path aside = numbered_name(file, ".bad", number);
        const int error = rename_unless_taken(file, aside);
        if (error == 0) return aside;
        if (error != EEXIST && error != ENOTEMPTY) throw os_error(file, error);
    }
    throw std::runtime_error("no free name to keep '" + file.string() + "' aside under (tried '" + file.string() +
                             ".bad' and " + std::to_string(kAsideNames - 1) + " more)");
}

std::optional<KeptAside> set_aside_unless_regular(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
    return KeptAside{set_aside(file), S_ISDIR(st.st_mode)};
}

std::unique_ptr<FileLock> lock_setting_aside(const fs::path& lock_file, const KeptAsideNotice& notice, unsigned mode) {
    try {
        return std::make_unique<FileLock>(lock_file, mode);
    } catch (const OsError& error) {
        if (!not_regular_file(error.error())) throw;
        const std::optional<KeptAside> kept = set_aside_unless_regular(lock_file);
        if (!kept) throw;
        notice(kept_aside_warning(lock_file, *kept));
    }
    return std::make_unique<FileLock>(lock_file, mode);
}

std::string kept_aside_warning(const fs::path& file, const KeptAside& kept) {
    const char* what = kept.folder ? " was a folder where a file belongs" : " was not a regular file";
    return "⚠ " + file.string() + what + "; it was kept as " + kept.aside.string() + ".";
}

}  // namespace vantu::common
