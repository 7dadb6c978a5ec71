#include "common/temp_files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/process_wide.hpp"

namespace vantu::common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMiddle = ".tmp.";
// A writer's place in names of the earlier form: a digest of the host name.
constexpr std::size_t kHostDigits = 12;
// A writer's place now: a digest each of its machine, boot and pid namespace.
constexpr std::size_t kPartDigits = 8;
constexpr std::size_t kPlaceDigits = 3 * kPartDigits;
// The part of a place that could not be learnt: such a writer is never placed.
constexpr std::string_view kUnknownPart = "00000000";
constexpr std::size_t kRandomLength = 6;

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_of(std::string_view text, bool (*test)(char)) { return std::all_of(text.begin(), text.end(), test); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

template <typename Number>
std::optional<Number> number_of(std::string_view text) {
    Number value{};
    if (text.empty() || text.size() > 20 || !all_of(text, is_digit)) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return name;
}

std::string host_digest() { return sha256_hex(host_name()).substr(0, kHostDigits); }

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string part_digest(const std::string& value) {
    return value.empty() ? std::string(kUnknownPart) : sha256_hex(value).substr(0, kPartDigits);
}

// Where this process runs: its machine (the machine id, with the host name, so
// that copies of one system image sharing a disk stay apart; the host name alone
// where there is no machine id), this boot of it, and its pid namespace.
std::string this_place() {
    const std::string machine = trimmed(read_file("/etc/machine-id", kProcFileBytes).value_or(""));
    const std::string boot = trimmed(read_file("/proc/sys/kernel/random/boot_id", kProcFileBytes).value_or(""));
    std::error_code ec;
    const std::string pid_namespace = fs::read_symlink("/proc/self/ns/pid", ec).string();
    return part_digest("machine " + machine + "\n" + host_name()) + part_digest(boot) +
           part_digest(ec ? std::string() : pid_namespace);
}

// Whether /proc shows this process's own pid namespace, so that a process id
// of it can be looked up there (a namespace made without its own /proc shows
// the outer one's).
bool proc_shows_own_namespace() {
    std::error_code ec;
    return fs::read_symlink("/proc/self", ec).string() == std::to_string(::getpid()) && !ec;
}

// What /proc/<pid>/stat tells of a process: whether it has ended (a zombie not
// yet collected) and when it started; nullopt where it cannot be read.
struct ProcessStat {
    bool ended = false;
    unsigned long long start_time = 0;
};

std::optional<ProcessStat> process_stat(const std::string& pid) {
    const std::optional<std::string> text = read_file("/proc/" + pid + "/stat", kProcFileBytes);
    if (!text) return std::nullopt;
    // The command name (field 2) may hold blanks and parentheses: the fields
    // after it are counted from its closing parenthesis.
    const std::size_t name_end = text->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;  // from field 3 (the state) on
    std::string_view rest = std::string_view(*text).substr(name_end + 1);
    while (!rest.empty() && fields.size() < 20) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (end > 0) fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 20) return std::nullopt;
    const std::optional<unsigned long long> start = number_of<unsigned long long>(fields[19]);  // field 22
    if (!start) return std::nullopt;
    return ProcessStat{fields[0] == "Z" || fields[0] == "X", *start};
}

// Six random letters or digits.
std::string random_part() {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
    std::string part(kRandomLength, ' ');
    for (char& c : part) c = kLetters[letter(random)];
    return part;
}

// Whether `dir` is to be swept now: once per folder and process.
bool first_sweep_of(const fs::path& dir) {
    auto& swept = process_wide<std::set<std::string>, struct SweptFolders>();
    return swept.with([&](auto& done) { return done.insert(dir.lexically_normal().string()).second; });
}

}  // namespace

TempWriter this_writer() {
    // Worked out once per thread of a process: a forked child is a writer of its own.
    thread_local TempWriter cached;
    const long pid = ::getpid();
    if (cached.pid != pid) {
        cached.place = this_place();
        cached.pid = pid;
        const std::optional<ProcessStat> stat = process_stat("self");
        cached.start_time = stat ? stat->start_time : 0;
    }
    return cached;
}

namespace {

// Whether the process `writer` names, in this pid namespace, still runs.
bool still_runs(const TempWriter& writer) {
    if (::kill(static_cast<pid_t>(writer.pid), 0) != 0 && errno == ESRCH) return false;
    const std::optional<ProcessStat> stat = process_stat(std::to_string(writer.pid));
    if (!stat) return true;  // running, but hidden from us
    if (stat->ended) return false;
    return writer.start_time == 0 || stat->start_time == writer.start_time;
}

std::string_view part_of(std::string_view place, int index) { return place.substr(index * kPartDigits, kPartDigits); }

}  // namespace

bool may_be_writing(const TempWriter& writer) {
    if (writer.place.size() == kHostDigits) return writer.place != host_digest() || still_runs(writer);
    const std::string& here = this_writer().place;
    for (int index = 0; index < 3; ++index) {
        const std::string_view theirs = part_of(writer.place, index);
        const std::string_view ours = part_of(here, index);
        if (theirs == kUnknownPart || ours == kUnknownPart) return true;
        if (theirs == ours) continue;
        // Another boot of this machine is an earlier one: its processes are gone.
        // Another machine, or another namespace, cannot be looked into.
        return index != 1;
    }
    return !proc_shows_own_namespace() || still_runs(writer);
}

fs::path temp_name_for(const fs::path& target, const TempWriter& writer, std::string_view random,
                       std::string_view suffix) {
    std::string name = "." + target.filename().string();
    name += kMiddle;
    name += writer.place + "." + std::to_string(writer.pid) + "." + std::to_string(writer.start_time) + ".";
    name += random;
    name += suffix;
    return target.parent_path() / name;
}

std::optional<TempWriter> writer_of_temp_name(std::string_view name) {
    const std::size_t middle = name.rfind(kMiddle);
    if (name.size() < 2 || name.front() != '.' || middle == std::string_view::npos || middle < 2) return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::string_view rest = name.substr(middle + kMiddle.size());;) {
        const std::size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // place, pid, start time, random part, and a suffix's letters where there is one
    if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
    if (parts[0].size() != kHostDigits && parts[0].size() != kPlaceDigits) return std::nullopt;
    if (!all_of(parts[0], is_hex_digit)) return std::nullopt;
    if (parts[3].size() != kRandomLength || !all_of(parts[3], is_letter_or_digit)) return std::nullopt;
    if (parts.size() == 5 && (parts[4].empty() || !all_of(parts[4], is_letter_or_digit))) return std::nullopt;
    const std::optional<long> pid = number_of<long>(parts[1]);
    const std::optional<unsigned long long> start = number_of<unsigned long long>(parts[2]);
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max() || !start) return std::nullopt;
    return TempWriter{std::string(parts[0]), *pid, *start};
}

void remove_replacement_leftovers(const fs::path& dir) {
    if (!first_sweep_of(dir)) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<TempWriter> writer = writer_of_temp_name(it->path().filename().native());
        if (!writer || may_be_writing(*writer)) continue;
        struct stat st {};
        // The entry itself, never what a link leads to.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
    }
}

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

TempFile::TempFile(const fs::path& target, std::string_view suffix, mode_t mode) {
    remove_replacement_leftovers(folder_of(target));
    constexpr int kAttempts = 100;
    const TempWriter writer = this_writer();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path name = temp_name_for(target, writer, random_part(), suffix);
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            path_ = std::move(name);
            return;
        }
        if (errno != EEXIST) break;
    }
    error_ = errno;
}

TempFile::~TempFile() { discard(); }

int TempFile::reopen() {
    close();
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    return fd_ < 0 ? errno : 0;
}

int TempFile::close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int TempFile::rename_over(const fs::path& target) {
    if (const int error = close()) return error;
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    renamed_ = true;
    return 0;
}

int TempFile::rename_to_free_name(const fs::path& target) {
    if (const int error = close()) return error;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the flag: a hard link is made only at a free
        // name, and one without hard links is looked at just before the rename.
        if (::link(path_.c_str(), target.c_str()) == 0) {
            ::unlink(path_.c_str());
        } else {
            struct stat there {};
            if (errno == EEXIST || ::lstat(target.c_str(), &there) == 0) return EEXIST;
            if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
        }
    }
    renamed_ = true;
    return 0;
}

void TempFile::discard() {
    close();
    if (!path_.empty() && !renamed_) ::unlink(path_.c_str());
    renamed_ = true;  // gone either way
}

}  // namespace vantu::common
