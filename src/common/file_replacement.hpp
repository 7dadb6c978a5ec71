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

// A file that another program changed after the caller read it, found just
// before it would have been replaced: nothing was written.
class FileChangedError : public std::runtime_error {
public:
    explicit FileChangedError(const std::filesystem::path& path)
        : std::runtime_error("Changed by another program meanwhile: " + path.string()) {}
};

// Where the whole new text of a file written in place waits until the file holds
// it: "." + name + ".vantu-new" beside it, or with "-2", "-3" and so on after it
// (`number`) while a copy an earlier write left is still there. No sweep or later
// write removes one; a write killed meanwhile leaves it for the user.
std::filesystem::path kept_copy_name(const std::filesystem::path& target, int number = 1);

// A user's file replaced whole or not at all. The new bytes go to a TempFile in
// the folder of the file (of the last target when the path is a symbolic link,
// which stays a link), flushed to disk and renamed over the file: a failure or a
// kill leaves the old file as it was, and a failure leaves no temporary file.
// The replaced file keeps its permission bits and group; a new file gets 0666 less
// the umask, as a plain create would; a file we may not write is refused (EACCES),
// as a write to it would be. Where a rename would change what the file is or
// cannot be done (other hard links, another owner, extended attributes or an ACL
// the new file would not carry, a sticky folder, a file mounted over), or would
// cut off another process that has the file open for writing (a program
// appending to it would go on writing to the old, unlinked file: told by a read
// lease, which readers leave alone, so a reader keeps the whole old text), the
// file is written in place: the temporary file, holding the whole new text
// flushed to disk, is first renamed to kept_copy_name, the new size is reserved
// on disk, the bytes are written over the file and flushed, and only then is the
// copy removed. A full disk leaves the file as it was; a kill, or a failure once
// the write over its bytes has begun, leaves it old, new, or with the whole new
// text beside it. A file system that cannot reserve is
// written without. Where no temporary file can be made at all (a folder we may
// not write in, a name too long) the file is written in place with no copy, and
// a new file is created and written directly, and removed if that fails.
// With expect_unchanged_since, the file must still be the one the caller read
// (the same inode, size and modification and change times) when it is about to
// be replaced, looked at after the lease is granted; else FileChangedError.
// The user's interrupt, heard on the conversation's thread (check_own_interrupt)
// up to the moment the new bytes start to go in place, after the flush of the
// temporary file, ends the write with UserInterrupt: the file stays as it was.
// Every error names `path` as the caller gave it, never the temporary file: an
// OsError, or NotARegularFileError for a FIFO, device or socket, which is never
// replaced; a folder at the path fails with EISDIR.
class FileReplacement {
public:
    explicit FileReplacement(const std::filesystem::path& path, std::string_view temp_suffix = {});
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The file as the caller read it, from stat before reading.
    void expect_unchanged_since(const struct ::stat& read);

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
    // Renames the flushed temporary file to the first free kept-copy name, which it returns.
    std::filesystem::path keep_temp_beside();
    void write_in_place_kept(std::string_view content);
    void flush_temp() const;
    // Throws FileChangedError when the file (open as `fd`, or at the path for -1)
    // is not as the caller read it.
    void check_unchanged(int fd) const;

    std::filesystem::path path_;    // as the caller named it
    std::filesystem::path target_;  // the file itself, links followed
    std::optional<struct ::stat> old_;
    std::optional<struct ::stat> read_as_;
    TempFile temp_;
};

void replace_user_file(const std::filesystem::path& path, std::string_view content,
                       const struct ::stat* unchanged_since = nullptr);

}  // namespace vantu::common
