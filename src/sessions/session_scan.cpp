#include "sessions/session_scan.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "sessions/session_file.hpp"
#include "sessions/store_records.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> stamp_of(const std::string& line) {
    bool ok = false;
    const Json record = common::try_parse_json(line, &ok);
    if (!ok || !record.is_object()) return std::nullopt;
    const auto stamp = record.find("timestamp");
    if (stamp == record.end() || !stamp->is_string()) return std::nullopt;
    return stamp->get<std::string>();
}

std::string modification_time(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw common::os_error(file, errno);
    const auto when =
        std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return common::iso_timestamp(std::chrono::time_point_cast<std::chrono::microseconds>(when));
}

// Empty or white space only. Decided at the first ASCII byte that is not white
// space, which for a record is its first byte: a damaged line can be a hundred
// megabytes long, and stripping it whole would cost far more than that.
bool is_blank(std::string_view line) {
    bool ascii_only = true;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            ascii_only = false;
        } else if (!common::is_unicode_space(byte)) {
            return false;
        }
    }
    return ascii_only || common::strip_view(line).empty();
}

// A whole record: one JSON object. Anything else on a line (a save cut short,
// garbage, NUL bytes, bytes that are not UTF-8) is not a message.
bool is_record(std::string_view line, Json& record) {
    bool ok = false;
    record = common::try_parse_json(line, &ok);
    return ok && record.is_object();
}

// The text a user record shows as its first message, or "" when it has none.
std::string user_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
        std::vector<std::string> texts;
        for (const Json& part : content) {
            if (part.is_object() && has_text(part, "type", "text")) texts.push_back(text_field(part, "text"));
        }
        return common::join(texts, "\n");
    }
    if (!common::is_truthy(content)) return "";
    return common::printed_form(content);
}

// The well-formed entries of a damaged session list, by id.
std::map<std::string, Json> usable_entries(const Json* damaged) {
    std::map<std::string, Json> kept;
    if (damaged == nullptr || !damaged->is_object()) return kept;
    const auto old = damaged->find("sessions");
    if (old == damaged->end() || !old->is_array()) return kept;
    for (const Json& entry : *old) {
        if (is_session_entry(entry)) kept.emplace(entry["id"].get<std::string>(), entry);
    }
    return kept;
}

}  // namespace

std::optional<std::string> session_id_of(const fs::path& file) {
    static const std::string kSuffix = ".jsonl";
    const std::string name = file.filename().string();
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
    std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!is_usable_session_id(id)) return std::nullopt;
    return id;
}

std::vector<fs::path> unlisted_session_files(const fs::path& project_dir, const std::set<std::string>& listed) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (!fs::is_regular_file(it->symlink_status(type_error))) continue;
        const std::optional<std::string> id = session_id_of(it->path());
        if (id && !listed.contains(*id)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

Json entry_from_session_file(const fs::path& file) {
    const std::vector<std::string> lines = read_session_lines(file);
    std::optional<std::string> started;
    for (auto it = lines.begin(); it != lines.end() && !started; ++it) started = stamp_of(*it);
    std::optional<std::string> last;
    for (auto it = lines.rbegin(); it != lines.rend() && !last; ++it) last = stamp_of(*it);
    if (!started || !last) started = last = modification_time(file);

    Json entry = Json::object();
    entry["id"] = *session_id_of(file);
    entry["started"] = *started;
    entry["last_message"] = *last;
    entry["message_count"] = lines.size();
    entry["title"] = nullptr;
    return entry;
}

Json rebuild_session_list(const fs::path& project_dir, const std::string& project_path, const Json* damaged) {
    const std::map<std::string, Json> kept = usable_entries(damaged);
    Json metadata = new_metadata(project_path);
    Json& sessions = metadata["sessions"];
    for (const fs::path& file : unlisted_session_files(project_dir)) {
        try {
            Json entry = entry_from_session_file(file);
            if (const auto old = kept.find(entry["id"].get<std::string>()); old != kept.end()) {
                Json carried = old->second;
                carried["message_count"] = entry["message_count"];
                entry = std::move(carried);
            }
            sessions.push_back(std::move(entry));
        } catch (const std::exception&) {
            continue;  // unreadable: it stays on disk and comes back with its next save
        }
    }
    sort_newest_first(sessions, "last_message");
    return metadata;
}

// One damaged line must not put the rest of a conversation out of reach: every
// line that is not a whole record is left out.
void for_each_session_record(const fs::path& file, std::vector<std::size_t>& skipped,
                             const std::function<void(Json record, std::size_t line)>& visit) {
    std::size_t line_number = 0;
    for_each_session_line(file, [&](std::string_view line) {
        ++line_number;
        if (is_blank(line)) return;
        Json record;
        if (is_record(line, record)) {
            visit(std::move(record), line_number);
        } else {
            skipped.push_back(line_number);
        }
    });
}

Json read_session_records(const fs::path& file, std::vector<std::size_t>& skipped, std::vector<std::size_t>* lines) {
    Json records = Json::array();
    for_each_session_record(file, skipped, [&](Json record, std::size_t line) {
        records.push_back(std::move(record));
        if (lines != nullptr) lines->push_back(line);
    });
    return records;
}

std::string line_numbers_text(const std::vector<std::size_t>& numbers) {
    constexpr std::size_t kShown = 10;
    std::string text = numbers.size() == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < numbers.size() && i < kShown; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(numbers[i]);
    }
    if (numbers.size() > kShown) text += " and " + std::to_string(numbers.size() - kShown) + " more";
    return text;
}

std::string first_user_message(const fs::path& file, std::size_t limit) {
    // Read only as far as the first user message: pickers ask this of many sessions.
    std::string text;
    bool stop = false;
    read_session_lines_while(file, [&](std::string_view line) {
        if (is_blank(line)) return true;
        const Json record = common::parse_json(std::string(line));
        if (!record.is_object()) stop = true;
        if (stop || !has_text(record, "role", "user")) return !stop;
        const auto content = record.find("content");
        if (content != record.end()) text = user_text(*content);
        return text.empty();
    });
    return common::cp_prefix(text, limit);
}

}  // namespace vantu::sessions
