#include "tools/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/text_file.hpp"
#include "common/utf8.hpp"
#include "tools/state.hpp"
#include "tools/error_texts.hpp"
#include "ui/diff_display.hpp"

namespace vantu::tools {
namespace {

const char* const READ_HINT = "Check that the file path is correct and the file is readable";
const char* const WRITE_HINT = "Check that the file path is valid and you have write permissions";
const char* const NOT_FOUND_HINT = "Make sure old_text exactly matches the content";
const char* const AMBIGUOUS_HINT = "Provide more context in old_text to make it unique";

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

// The whole file as strict UTF-8 text with LF line ends.
std::string read_text(const fs::path& path) {
    std::string error;
    auto bytes = common::read_file_or_error(path, &error);
    if (!bytes) throw FileToolError(error);
    try {
        return decode_text(std::move(*bytes));
    } catch (const DecodeError& decode_error) {
        throw FileToolError(decode_error.what());
    }
}

// Replaces the file's content in place (keeping its inode and permissions).
void write_text(const fs::path& path, std::string_view text) {
    const std::string name = path.string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw FileToolError(os_error(errno, name));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw FileToolError(os_error(err, name));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw FileToolError(os_error(errno, name));
}

void show_preview(const std::string& file_path, const std::string& old_text, const std::string& new_text) {
    std::cout << "\n" << std::flush;
    ui::show_edit_preview(file_path, old_text, new_text);
    std::cout << "\n" << std::flush;
}

long long line_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<long long>();
    throw FileToolError("slice indices must be integers or None or have an __index__ method");
}

std::string number_or_none(const Json& value) {
    return value.is_null() ? "None" : common::printed_form(value);
}

Json read_range(const std::string& file_path, const std::vector<std::string>& lines, const Json& start_line,
                const Json& end_line) {
    long long total = static_cast<long long>(lines.size());
    long long start = start_line.is_null() ? 0 : line_number(start_line);
    long long end = end_line.is_null() ? 0 : line_number(end_line);
    long long start_index = start != 0 ? start - 1 : 0;
    long long end_index = end != 0 ? end : total;
    if (start_index < 0 || start_index >= total) return failure("Invalid start_line: " + number_or_none(start_line));
    if (end_index > total) return failure("Invalid end_line: " + number_or_none(end_line));

    long long stop = end_index < 0 ? std::max(total + end_index, 0LL) : end_index;
    std::string content;
    long long selected = 0;
    for (long long i = start_index; i < stop; ++i, ++selected) content += lines[static_cast<std::size_t>(i)];

    Json record = Json::object();
    record["success"] = true;
    record["file_path"] = file_path;
    record["content"] = content;
    record["total_lines"] = total;
    record["start_line"] = start != 0 ? start : 1;
    record["end_line"] = end_index;
    record["lines_read"] = selected;
    return record;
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

std::string tracking_key(const fs::path& resolved) { return fs::absolute(resolved).string(); }

}  // namespace

Json read(const Json& file_path, const Json& start_line, const Json& end_line) {
    try {
        const std::string& given = path_text(file_path);
        fs::path resolved = _resolve_path(given);
        if (!path_exists(resolved)) return failure("File not found: " + given);
        std::string text;
        {
            auto lock = lock_file_for_update(resolved);
            text = read_text(resolved);
        }
        auto lines = common::split_lines_all(text, /*keep_ends=*/true);
        if (!start_line.is_null() || !end_line.is_null()) return read_range(given, lines, start_line, end_line);

        Json record = Json::object();
        record["success"] = true;
        record["file_path"] = given;
        record["content"] = text;
        record["lines"] = lines.size();
        record["truncated"] = false;
        mark_file_read(tracking_key(resolved));
        return record;
    } catch (const std::exception& error) {
        return failure(error.what(), READ_HINT);
    }
}

Json write(const Json& file_path, const Json& content, const Json& create_directories) {
    try {
        const std::string& given = path_text(file_path);
        const std::string& text = text_argument(content, "write() argument");
        fs::path resolved = _resolve_path(given);
        fs::path parent = resolved.parent_path();
        if (!path_exists(parent)) {
            if (!create_directories.is_null() && !common::is_truthy(create_directories)) {
                return failure("Parent directory does not exist: " + parent.string(),
                               "Use create_directories=True to auto-create parent directories, or create them "
                               "manually with bash('mkdir -p ...')");
            }
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) throw FileToolError(os_error(ec.value(), parent.string()));
        }
        auto lock = lock_file_for_update(resolved);
        bool replacing = path_exists(resolved);
        if (replacing) show_preview(given, read_text(resolved), text);
        write_text(resolved, text);
        mark_file_read(tracking_key(resolved));

        Json record = Json::object();
        record["success"] = true;
        record["file_path"] = given;
        record["bytes_written"] = common::cp_length(text);
        record[replacing ? "diff_displayed" : "new_file"] = true;
        return record;
    } catch (const std::exception& error) {
        return failure(error.what(), WRITE_HINT);
    }
}

Json edit(const Json& file_path, const Json& old_text, const Json& new_text) {
    try {
        const std::string& given = path_text(file_path);
        fs::path resolved = _resolve_path(given);
        if (!path_exists(resolved)) return failure("File not found: " + given);
        if (!has_file_been_read(tracking_key(resolved))) return read_first_failure(given);
        const std::string& old_value = text_argument(old_text, "old_text");
        const std::string& new_value = text_argument(new_text, "new_text");

        // Held from the read to the write so parallel edits of one file do not
        // overwrite each other.
        auto lock = lock_file_for_update(resolved);
        const std::string text = read_text(resolved);
        std::string new_content = text;
        std::size_t occurrences = replace_once(new_content, old_value, new_value);
        if (occurrences == 0) return failure("old_text not found in file", NOT_FOUND_HINT);
        if (occurrences > 1) {
            return failure("old_text appears " + std::to_string(occurrences) + " times in file", AMBIGUOUS_HINT);
        }
        show_preview(given, text, new_content);
        write_text(resolved, new_content);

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
        fs::path resolved = _resolve_path(given);
        if (!path_exists(resolved)) return failure("File not found: " + given);
        if (!has_file_been_read(tracking_key(resolved))) return read_first_failure(given);
        if (!edits.is_array()) throw FileToolError(std::string("edits must be a list, not ") + json_type_name(edits));

        auto lock = lock_file_for_update(resolved);
        std::string text = read_text(resolved);
        long long applied = 0;
        auto item_failure = [&](long long number, const std::string& what, const char* hint) {
            Json record = failure("Edit #" + std::to_string(number) + ": " + what);
            record["edits_applied"] = applied;
            if (hint) record["hint"] = hint;
            return record;
        };
        long long number = 0;
        for (const Json& item : edits) {
            ++number;
            if (!item.is_object()) {
                throw FileToolError("Edit #" + std::to_string(number) + " must be an object, not " + json_type_name(item));
            }
            Json old_value = item.value("old_text", Json());
            Json new_value = item.value("new_text", Json());
            if (!common::is_truthy(old_value) || new_value.is_null()) {
                return item_failure(number, "Missing 'old_text' or 'new_text'", nullptr);
            }
            const std::string& old_string = text_argument(old_value, "old_text");
            const std::string& new_string = text_argument(new_value, "new_text");
            std::size_t occurrences = replace_once(text, old_string, new_string);
            if (occurrences == 0) return item_failure(number, "old_text not found in file", NOT_FOUND_HINT);
            if (occurrences > 1) {
                return item_failure(number, "old_text appears " + std::to_string(occurrences) + " times in file",
                                    AMBIGUOUS_HINT);
            }
            ++applied;
        }
        write_text(resolved, text);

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
