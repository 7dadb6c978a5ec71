#include "tools/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/file_reader.hpp"
#include "common/file_replacement.hpp"
#include "common/file_update_lock.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/printed_form.hpp"
#include "common/text_file.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "tools/error_texts.hpp"
#include "tools/state.hpp"
#include "ui/diff_display.hpp"
#include "ui/terminal.hpp"

namespace vantu::tools {

namespace fs = std::filesystem;

namespace {

const char* const kReadHint = "Check that the file path is correct and the file is readable";
const char* const kWriteHint = "Check that the file path is valid and you have write permissions";
const char* const kNotFoundHint = "Make sure old_text exactly matches the content";
const char* const kAmbiguousHint = "Provide more context in old_text to make it unique";

// An error whose text becomes the catch-all record of a file tool.
class FileToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Json failure(const std::string& error) {
    Json record = Json::object();
    record["success"] = false;
    record["error"] = error;
    return record;
}

Json failure(const std::string& error, const char* hint) {
    Json record = failure(error);
    record["hint"] = hint;
    return record;
}

const std::string& path_text(const Json& file_path) {
    if (!file_path.is_string()) {
        throw FileToolError(std::string("expected str, bytes or os.PathLike object, not ") + json_type_name(file_path));
    }
    return file_path.get_ref<const std::string&>();
}

const std::string& text_argument(const Json& value, const char* what) {
    if (!value.is_string()) throw FileToolError(std::string(what) + " must be str, not " + json_type_name(value));
    return value.get_ref<const std::string&>();
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// A whole read above this size would take all memory; such files are read in line ranges.
constexpr std::uintmax_t kLargeFileBytes = common::kWholeTextReadBytes;

bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

// A device, FIFO or socket: reading one may never end (a FIFO without a writer,
// /dev/zero) and writing one is no file edit. A directory keeps its own error.
class NotARegularFile : public std::runtime_error {
public:
    explicit NotARegularFile(const std::string& given) : std::runtime_error("Not a regular file: " + given) {}
};

void refuse_special(const fs::path& path, const std::string& given) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && is_special(st.st_mode)) throw NotARegularFile(given);
}

// The reading tools' form of a system error: "Is a directory: '<path>'".
std::string read_error(int err, const fs::path& path) {
    return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

// Opens through the one reader (common/file_reader.hpp): without waiting on a FIFO
// swapped in after the check, regular files only. A file whose reads wait for data
// (/proc/kmsg, a trace pipe) answers "nothing yet", and read_some waits where
// Ctrl+C is heard. A folder keeps its own error.
int open_for_reading(const fs::path& path, const std::string& given) {
    const int fd = common::open_regular_file(path);
    if (fd < 0 && errno == ENXIO) throw NotARegularFile(given);
    if (fd < 0) throw FileToolError(read_error(errno, path));
    return fd;
}

// Reads up to `limit` bytes into `out`; 0 at the end of the file.
std::size_t read_some(int fd, std::string& out, std::size_t limit, const fs::path& path) {
    const long n = common::read_piece(fd, out, limit);
    if (n < 0) throw FileToolError(read_error(errno, path));
    return static_cast<std::size_t>(n);
}

std::string decoded(std::string bytes) {
    try {
        return decode_text(std::move(bytes));
    } catch (const DecodeError& decode_error) {
        throw FileToolError(decode_error.what());
    }
}

// A file larger than the whole-read limit: by its size, or grown past it after
// its size was looked at.
class GrewTooLarge : public std::runtime_error {
public:
    explicit GrewTooLarge(std::uintmax_t size) : std::runtime_error("grew too large"), size(size) {}
    std::uintmax_t size;
};

// The whole file as strict UTF-8 text with LF line ends. No more than `limit`
// bytes are taken: a file larger by its size throws GrewTooLarge before any is
// read, one that grows past it as it is read once it does.
std::string read_text(const fs::path& path, const std::string& given, std::size_t limit) {
    common::FileDescriptor fd(open_for_reading(path, given));
    std::string bytes;
    // Room for the file as it is now and the read that finds its end: a text that
    // doubles its way to its size holds up to three times it meanwhile.
    constexpr std::size_t kPiece = 65536;
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && now.st_size > 0) {
        if (static_cast<std::uintmax_t>(now.st_size) > limit)
            throw GrewTooLarge(static_cast<std::uintmax_t>(now.st_size));
        bytes.reserve(static_cast<std::size_t>(now.st_size) + kPiece);
    }
    for (;;) {
        const std::size_t room = limit - bytes.size();
        if (read_some(fd.get(), bytes, room < kPiece ? room + 1 : kPiece, path) == 0) break;
        if (bytes.size() > limit) {
            struct stat st {};
            const bool known = ::fstat(fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > bytes.size();
            throw GrewTooLarge(known ? static_cast<std::uintmax_t>(st.st_size) : bytes.size());
        }
    }
    return decoded(std::move(bytes));
}

// Replaces the file whole or not at all (see common::FileReplacement); with
// `read_as`, only while it is still as it was read (else FileChangedError).
void write_text(const fs::path& path, std::string_view text, const std::string& given,
                const struct stat* read_as = nullptr) {
    try {
        common::replace_user_file(path, text, read_as);
    } catch (const common::NotARegularFileError&) {
        throw NotARegularFile(given);
    }
}

void show_preview(const std::string& file_path, const std::string& old_text, const std::string& new_text) {
    ui::print_out("\n");
    ui::show_edit_preview(file_path, old_text, new_text);
    ui::print_out("\n");
}

long long line_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<long long>();
    throw FileToolError("slice indices must be integers or None or have an __index__ method");
}

std::string number_or_none(const Json& value) { return value.is_null() ? "None" : common::printed_form(value); }

// The lines [first, stop) of the file joined, given the file's line count.
using LineCollector = std::function<std::string(long long first, long long stop)>;

Json read_range(const std::string& file_path, long long total, const LineCollector& collect, const Json& start_line,
                const Json& end_line) {
    long long start = start_line.is_null() ? 0 : line_number(start_line);
    long long end = end_line.is_null() ? 0 : line_number(end_line);
    long long start_index = start != 0 ? start - 1 : 0;
    long long end_index = end != 0 ? end : total;
    if (start_index < 0 || start_index >= total) return failure("Invalid start_line: " + number_or_none(start_line));
    if (end_index > total) return failure("Invalid end_line: " + number_or_none(end_line));

    long long stop = end_index < 0 ? std::max(total + end_index, 0LL) : end_index;
    Json record = Json::object();
    record["success"] = true;
    record["file_path"] = file_path;
    record["content"] = collect(start_index, stop);
    record["total_lines"] = total;
    record["start_line"] = start != 0 ? start : 1;
    record["end_line"] = end_index;
    record["lines_read"] = std::max(stop - start_index, 0LL);
    return record;
}

std::string megabytes(std::uintmax_t bytes) {
    return std::to_string(static_cast<long long>(std::ceil(static_cast<double>(bytes) / (1024.0 * 1024.0))));
}

Json large_file_failure(std::uintmax_t size) {
    return failure("File is " + megabytes(size) + " MB: read it in line ranges (start_line, end_line)");
}

// A selected line, or a selection, larger than a whole read may be: refused with
// advice, as a whole read of a large file is.
class SelectionTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the selected lines [first, stop) of a file stand, found by a pass that
// holds no line: the file is read in small pieces, checked as strict UTF-8 and
// split at every line break, and only byte offsets are kept.
struct LineSpan {
    long long total = 0;  // lines of the whole file (counted only when asked)
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // the selected bytes, line ends included
};

constexpr std::size_t kScanPieceBytes = 1u << 20;

class LineScan {
public:
    LineScan(long long first, long long stop) : first_(first), stop_(stop) {}

    LineSpan run(const fs::path& path, const std::string& given, bool count_all) {
        common::FileDescriptor fd(open_for_reading(path, given));
        std::string buffer;
        std::uint64_t base = 0;  // the file offset of buffer[0]
        for (bool at_end = false; !at_end;) {
            common::check_own_interrupt();
            at_end = read_some(fd.get(), buffer, kScanPieceBytes, path) == 0;
            std::size_t usable = buffer.size();
            if (!at_end) {
                // A sequence cut by the piece, or a CR whose LF may follow, waits for the next one.
                usable -= common::incomplete_utf8_tail(buffer);
                if (usable > 0 && buffer[usable - 1] == '\r') --usable;
            }
            const std::string_view part(buffer.data(), usable);
            try {
                check_utf8(part, base);
            } catch (const DecodeError& error) {
                throw FileToolError(error.what());
            }
            std::size_t pos = 0;
            for (common::LineBreak found; (found = common::next_line_break(part, pos)).pos != std::string_view::npos;
                 pos = found.pos + found.length) {
                end_line(base + found.pos + found.length);
            }
            base += usable;
            buffer.erase(0, usable);
            // The open line counts as soon as it is read, so a line that never ends is
            // refused once it passes the limit rather than at the end of the file.
            if (selected(index_)) check(base - line_start_);
            if (!count_all && index_ >= stop_) break;
        }
        if (line_start_ < base) end_line(base);  // a last line without a line end
        LineSpan span;
        span.total = index_;
        span.start = span_start_.value_or(0);
        span.end = span_start_ ? span_end_ : span.start;
        return span;
    }

private:
    bool selected(long long index) const { return index >= first_ && index < stop_; }

    void end_line(std::uint64_t end) {
        if (selected(index_)) {
            check(end - line_start_);
            if (!span_start_) span_start_ = line_start_;
            span_end_ = end;
            selected_bytes_ += end - line_start_;
        }
        ++index_;
        line_start_ = end;
    }

    // `line_bytes`: the current line's size so far.
    void check(std::uint64_t line_bytes) const {
        const std::string limit = megabytes(kLargeFileBytes);
        if (line_bytes > kLargeFileBytes) {
            throw SelectionTooLarge("Line " + std::to_string(index_ + 1) + " is over " + limit +
                                    " MB, too long to read: read other line ranges (start_line, end_line), or "
                                    "search the file with grep");
        }
        if (selected_bytes_ + line_bytes > kLargeFileBytes) {
            const std::string last = stop_ == LLONG_MAX ? "the end" : std::to_string(stop_);
            throw SelectionTooLarge("Lines " + std::to_string(first_ + 1) + " to " + last + " are over " + limit +
                                    " MB: read them in smaller line ranges (start_line, end_line)");
        }
    }

    long long first_;
    long long stop_;  // LLONG_MAX: to the end of the file
    long long index_ = 0;
    std::uint64_t line_start_ = 0;
    std::optional<std::uint64_t> span_start_;
    std::uint64_t span_end_ = 0;
    std::uint64_t selected_bytes_ = 0;
};

// The bytes [start, end) of the file as text.
std::string read_span(const fs::path& path, const std::string& given, const LineSpan& span) {
    common::FileDescriptor fd(open_for_reading(path, given));
    if (::lseek(fd.get(), static_cast<off_t>(span.start), SEEK_SET) < 0) throw FileToolError(read_error(errno, path));
    const std::size_t length = static_cast<std::size_t>(span.end - span.start);
    std::string bytes;  // shorter when the file was cut short meanwhile
    while (bytes.size() < length && read_some(fd.get(), bytes, length - bytes.size(), path) > 0) {}
    return decoded(std::move(bytes));
}

// A line range of a file, whatever its size. One pass counts the lines and finds
// the selected ones without holding any; only they are then read. A range
// counting back from the end needs a second pass once the count is known.
Json read_line_range(const fs::path& resolved, const std::string& given, const Json& start_line, const Json& end_line) {
    auto is_number = [](const Json& value) {
        return value.is_null() || value.is_boolean() || value.is_number_integer();
    };
    if (!is_number(start_line) || !is_number(end_line)) {
        // The file's own faults (unreadable, not UTF-8) come before a faulty line number.
        LineScan(0, 0).run(resolved, given, /*count_all=*/true);
    }
    const long long start = start_line.is_null() ? 0 : line_number(start_line);
    const long long end = end_line.is_null() ? 0 : line_number(end_line);
    const long long from = start > 0 ? start - 1 : 0;
    const long long to = end > 0 ? end : end == 0 ? LLONG_MAX : -1;
    const LineSpan counted = LineScan(from, to).run(resolved, given, /*count_all=*/true);
    LineCollector collect = [&](long long first, long long stop) {
        if (first >= stop) return std::string();
        if (first == from && stop == std::min(to, counted.total)) return read_span(resolved, given, counted);
        return read_span(resolved, given, LineScan(first, stop).run(resolved, given, /*count_all=*/false));
    };
    return read_range(given, counted.total, collect, start_line, end_line);
}

// `edit` and `multi_edit` change the whole text in memory: a file larger than a
// whole read may be (one that grew since it was read, a log) is refused.
class TooLargeToEdit : public std::runtime_error {
public:
    explicit TooLargeToEdit(std::uintmax_t size)
        : std::runtime_error("File is " + megabytes(size) + " MB, too large to edit (over " +
                             megabytes(kLargeFileBytes) + " MB): rewrite it with write, or change it with a command") {}
};

std::string read_text_to_edit(const fs::path& path, const std::string& given) {
    try {
        return read_text(path, given, kLargeFileBytes);
    } catch (const GrewTooLarge& error) {
        throw TooLargeToEdit(error.size);
    }
}

// The preview of a write over an existing file. An old text larger than a whole
// read may be is not held: it is checked as UTF-8 and its lines counted in
// pieces, and the preview is a summary that says why no diff is shown.
void preview_replacement(const fs::path& path, const std::string& given, const std::string& new_text) {
    std::optional<std::string> old_text;
    std::uintmax_t old_size = 0;
    try {
        old_text = read_text(path, given, kLargeFileBytes);
    } catch (const GrewTooLarge& error) {
        old_size = error.size;
    }
    if (old_text) return show_preview(given, *old_text, new_text);
    const long long old_lines = LineScan(0, 0).run(path, given, /*count_all=*/true).total;
    ui::print_out("\n");
    ui::show_replacement_summary(
        given, static_cast<std::size_t>(old_lines), common::count_lines(new_text),
        "diff not shown: the old text is " + megabytes(old_size) + " MB, too large to compare");
    ui::print_out("\n");
}

// Replaces the single occurrence of `old_text` in place; the number of
// occurrences found (the text is unchanged unless it is 1).
std::size_t replace_once(std::string& text, const std::string& old_text, const std::string& new_text) {
    std::size_t occurrences = common::count_occurrences(text, old_text);
    if (occurrences == 1) text.replace(text.find(old_text), old_text.size(), new_text);
    return occurrences;
}

Json read_first_failure(const std::string& file_path) {
    return failure("You must use the Read tool to read this file before editing it",
                   ("Use read(file_path='" + file_path + "') first to see the file contents").c_str());
}

// How often a change is made again to a text another program changed meanwhile.
constexpr int kMostChangesAgain = 3;

// Turns the file's text into the new text; a failure record ends the change
// instead. `first` is false when the change is made again.
using TextChange = std::function<std::optional<Json>(std::string& text, bool first)>;

// Reads the file, changes its text and replaces it, under the lock that other
// vantu processes take for the same (and this process's own for its threads),
// so no change of theirs comes between. Another program, which takes no such
// lock, may still write the file meanwhile: then the replacement finds it
// changed and the change is made again to the new text, at most three times.
// nullopt once the file holds the change.
std::optional<Json> change_file(const fs::path& resolved, const std::string& given, const TextChange& change) {
    auto lock = lock_file_for_update(resolved);
    const common::FileUpdateLock update_lock(resolved, given);
    for (int attempt = 0; attempt <= kMostChangesAgain; ++attempt) {
        struct stat read_as {};
        const bool looked = ::stat(resolved.c_str(), &read_as) == 0;  // else the read fails
        std::string text = read_text_to_edit(resolved, given);
        if (std::optional<Json> failed = change(text, attempt == 0)) return failed;
        try {
            write_text(resolved, text, given, looked ? &read_as : nullptr);
            return std::nullopt;
        } catch (const common::FileChangedError&) {}
    }
    return failure("Another program changed " + given + " each time the edit was about to be saved (" +
                   std::to_string(kMostChangesAgain + 1) + " times): the edit was not made");
}

std::string tracking_key(const fs::path& resolved) { return fs::absolute(resolved).string(); }

// Why an edit may not touch the file: missing, not a regular file (thrown), or
// not read in this session yet.
std::optional<Json> edit_refusal(const fs::path& resolved, const std::string& given) {
    if (!path_exists(resolved)) return failure("File not found: " + given);
    refuse_special(resolved, given);
    if (!has_file_been_read(tracking_key(resolved))) return read_first_failure(given);
    return std::nullopt;
}

}  // namespace

Json read(const Json& file_path, const Json& start_line, const Json& end_line) {
    try {
        const std::string& given = path_text(file_path);
        fs::path resolved = resolve_path(given);
        if (!path_exists(resolved)) return failure("File not found: " + given);
        refuse_special(resolved, given);
        const bool ranged = !start_line.is_null() || !end_line.is_null();
        std::error_code ec;
        const std::uintmax_t size = fs::is_regular_file(resolved, ec) ? fs::file_size(resolved, ec) : 0;
        if (!ec && size > kLargeFileBytes && !ranged) return large_file_failure(size);
        std::string text;
        {
            auto lock = lock_file_for_update(resolved);
            if (ranged) return read_line_range(resolved, given, start_line, end_line);
            text = read_text(resolved, given, kLargeFileBytes);
        }
        const auto lines = static_cast<long long>(common::count_lines(text));
        Json record = Json::object();
        record["success"] = true;
        record["file_path"] = given;
        record["content"] = std::move(text);
        record["lines"] = lines;
        record["truncated"] = false;
        mark_file_read(tracking_key(resolved));
        return record;
    } catch (const NotARegularFile& error) {
        return failure(error.what());
    } catch (const SelectionTooLarge& error) {
        return failure(error.what());
    } catch (const GrewTooLarge& error) {
        return large_file_failure(error.size);
    } catch (const std::exception& error) {
        return failure(error.what(), kReadHint);
    }
}

Json write(const Json& file_path, const Json& content, const Json& create_directories) {
    try {
        const std::string& given = path_text(file_path);
        const std::string& text = text_argument(content, "write() argument");
        fs::path resolved = resolve_path(given);
        fs::path parent = resolved.parent_path();
        if (!path_exists(parent)) {
            if (!create_directories.is_null() && !common::is_truthy(create_directories)) {
                return failure("Parent directory does not exist: " + parent.string(),
                               "Use create_directories=True to auto-create parent directories, or create them "
                               "manually with bash('mkdir -p ...')");
            }
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) throw FileToolError(common::os_error_text(ec.value(), parent.string()));
        }
        refuse_special(resolved, given);
        auto lock = lock_file_for_update(resolved);
        const common::FileUpdateLock update_lock(resolved, given);
        bool replacing = path_exists(resolved);
        if (replacing) preview_replacement(resolved, given, text);
        write_text(resolved, text, given);
        mark_file_read(tracking_key(resolved));

        Json record = Json::object();
        record["success"] = true;
        record["file_path"] = given;
        record["bytes_written"] = common::cp_length(text);
        record[replacing ? "diff_displayed" : "new_file"] = true;
        return record;
    } catch (const NotARegularFile& error) {
        return failure(error.what());
    } catch (const std::exception& error) {
        return failure(error.what(), kWriteHint);
    }
}

Json edit(const Json& file_path, const Json& old_text, const Json& new_text) {
    try {
        const std::string& given = path_text(file_path);
        fs::path resolved = resolve_path(given);
        if (std::optional<Json> refusal = edit_refusal(resolved, given)) return *refusal;
        const std::string& old_value = text_argument(old_text, "old_text");
        const std::string& new_value = text_argument(new_text, "new_text");

        const std::optional<Json> failed = change_file(resolved, given, [&](std::string& text, bool first) {
            std::string new_content = text;
            std::size_t occurrences = replace_once(new_content, old_value, new_value);
            if (occurrences == 0) return std::optional<Json>(failure("old_text not found in file", kNotFoundHint));
            if (occurrences > 1) {
                return std::optional<Json>(
                    failure("old_text appears " + std::to_string(occurrences) + " times in file", kAmbiguousHint));
            }
            if (first) show_preview(given, text, new_content);
            text = std::move(new_content);
            return std::optional<Json>();
        });
        if (failed) return *failed;

        Json record = Json::object();
        record["success"] = true;
        record["file_path"] = given;
        record["chars_replaced"] = common::cp_length(old_value);
        record["chars_added"] = common::cp_length(new_value);
        record["diff_displayed"] = true;
        return record;
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json multi_edit(const Json& file_path, const Json& edits) {
    try {
        const std::string& given = path_text(file_path);
        fs::path resolved = resolve_path(given);
        if (std::optional<Json> refusal = edit_refusal(resolved, given)) return *refusal;
        if (!edits.is_array()) throw FileToolError(std::string("edits must be a list, not ") + json_type_name(edits));

        long long applied = 0;
        auto item_failure = [&](long long number, const std::string& what, const char* hint) {
            Json record = failure("Edit #" + std::to_string(number) + ": " + what);
            record["edits_applied"] = applied;
            if (hint) record["hint"] = hint;
            return std::optional<Json>(std::move(record));
        };
        const auto apply_all = [&](std::string& text, bool) -> std::optional<Json> {
            applied = 0;
            long long number = 0;
            for (const Json& item : edits) {
                ++number;
                if (!item.is_object()) {
                    throw FileToolError("Edit #" + std::to_string(number) + " must be an object, not " +
                                        json_type_name(item));
                }
                Json old_value = item.value("old_text", Json());
                Json new_value = item.value("new_text", Json());
                if (!common::is_truthy(old_value) || new_value.is_null()) {
                    return item_failure(number, "Missing 'old_text' or 'new_text'", nullptr);
                }
                const std::string& old_string = text_argument(old_value, "old_text");
                const std::string& new_string = text_argument(new_value, "new_text");
                std::size_t occurrences = replace_once(text, old_string, new_string);
                if (occurrences == 0) return item_failure(number, "old_text not found in file", kNotFoundHint);
                if (occurrences > 1) {
                    return item_failure(number, "old_text appears " + std::to_string(occurrences) + " times in file",
                                        kAmbiguousHint);
                }
                ++applied;
            }
            return std::nullopt;
        };
        if (std::optional<Json> failed = change_file(resolved, given, apply_all)) return *failed;

        Json record = Json::object();
        record["success"] = true;
        record["file_path"] = given;
        record["edits_applied"] = applied;
        record["total_edits"] = edits.size();
        // No backup copy is made, and the record says so.
        record["backup_created"] = false;
        return record;
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace vantu::tools
