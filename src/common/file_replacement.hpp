#pragma once
// A user's file (one the model asked to write, not one of ours) replaced whole.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>

#include "common/temp_files.hpp"

namespace vantu::common {

// A FIFO, device or socket where a user's file was to be replaced: writing one is
// no file edit, and renaming over it would take it away.
class NotARegularFileError : public std::runtime_error {
public:
    explicit NotARegularFileError(const std::filesystem::path& path)
        : std::runtime_error("Not a regular file: " + path.string()) {}
};

// A user's file replaced whole or not at all. The new bytes go to a TempFile in
// the folder of the file (of the last target when the path is a symbolic link,
// which stays a link), flushed to disk and renamed over the file: a failure or a
// kill leaves the old file as it was, and a failure leaves no temporary file.
// The replaced file keeps its permission bits and group; a new file gets 0666 less
// the umask, as a plain create would; a file we may not write is refused (EACCES),
// as a write to it would be. Where a rename would change what the file is or
// cannot be done (other hard links, another owner, extended attributes or an ACL
// the new file would not carry, a sticky folder, a file mounted over, no temporary
// file possible beside it: a folder we may not write in, a name too long), or
// would cut off another process that holds the file open (a program appending to
// it would go on writing to the old, unlinked file), the temporary file is
// removed, the new size is reserved on disk and the bytes are then written in
// place: a full disk leaves the file as it was, a kill during that write does
// not, and a file system that cannot reserve is written without. (A new file that
// cannot have a temporary one is created and written directly, and removed if
// that fails.)
// Every error names `path` as the caller gave it, never the temporary file: an
// OsError, or NotARegularFileError for a FIFO, device or socket, which is never
// replaced; a folder at the path fails with EISDIR.
class FileReplacement {
public:
    explicit FileReplacement(const std::filesystem::path& path, std::string_view temp_suffix = {});
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes `content` the file's bytes.
    void write(std::string_view content);

    // For a program that writes the new file itself: the temporary file to write,
    // then commit() to put its bytes in place. Throws when none could be made.
    const std::filesystem::path& temp_path() const;
    void commit();

private:
    void refuse_unwritable() const;
    bool renaming_keeps_the_file() const;
    void rename_into_place(const std::function<void()>& write_in_place_instead);

    std::filesystem::path path_;    // as the caller named it
    std::filesystem::path target_;  // the file itself, links followed
    std::optional<struct ::stat> old_;
    TempFile temp_;
};

void replace_user_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vantu::common
