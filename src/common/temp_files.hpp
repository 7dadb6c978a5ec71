#pragma once
// The temporary file that stands beside a file until it is renamed over it, named
// after the process that writes it, and the sweep that removes those whose
// writer is gone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vantu::common {

// The process that made a temporary file: where it runs, its id and its start
// time (clock ticks after boot, field 22 of /proc/<pid>/stat; 0 where unknown).
// Where it runs is 24 hex digits, eight each of digests of the machine id, the
// boot id and the pid namespace, so that a process id is looked up only in the
// namespace that gave it; names of an earlier form carry twelve, a digest of the
// host name. The start time tells a writer from a later process given the same id.
struct TempWriter {
    std::string place;
    long pid = 0;
    unsigned long long start_time = 0;
    bool operator==(const TempWriter&) const = default;
};

// This process.
TempWriter this_writer();
// Whether the writer may still be writing: it runs here, or runs where it cannot
// be looked up from here (another machine, another pid namespace). A writer of
// this machine in an earlier boot is gone.
bool may_be_writing(const TempWriter& writer);

// The temporary name for `target` by `writer`, in the target's folder:
// "." + name + ".tmp." + place + "." + pid + "." + start time + "." + `random`
// (six letters or digits) + `suffix` (empty, or a dot and letters or digits).
std::filesystem::path temp_name_for(const std::filesystem::path& target, const TempWriter& writer,
                                    std::string_view random, std::string_view suffix = {});
// The writer a name of that form carries; nullopt for every other name.
std::optional<TempWriter> writer_of_temp_name(std::string_view name);

// A process killed while it replaced a file leaves its temporary file behind.
// Removes the regular files of `dir` named as temporary files whose writer is
// known to be gone (may_be_writing), whatever their age, the first time a process asks
// for `dir`. Links and other names are never touched. Every TempFile sweeps its
// folder so; a store sweeps a folder it reads before it writes there.
void remove_replacement_leftovers(const std::filesystem::path& dir);

// The folder `file` is in: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& file);

// Syncs the folder, so a rename in it survives a crash.
void sync_folder(const std::filesystem::path& dir);

// A new file beside `target`, named with this process as its writer, to be
// renamed over `target`; removed with the object unless renamed. Its folder is
// swept first. made() is false, with error() the reason, when none could be made
// (a folder we may not write in, a name too long to take the additions).
class TempFile {
public:
    TempFile(const std::filesystem::path& target, std::string_view suffix, mode_t mode);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool made() const { return !path_.empty(); }
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Opens the file afresh (a program may have put another file at its name).
    // Returns 0 or the error number.
    int reopen();
    // Closes the descriptor; 0 or the error number.
    int close();
    // Closes it and renames the file over `target`; 0 or the error number, the
    // file still there (and removed with the object) on failure.
    int rename_over(const std::filesystem::path& target);
    // The same where nothing is at `target` yet: EEXIST, and the file still
    // here, when something is.
    int rename_to_free_name(const std::filesystem::path& target);
    // Closes and removes it now.
    void discard();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    int error_ = 0;
    bool renamed_ = false;
};

}  // namespace vantu::common
