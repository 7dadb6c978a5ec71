/*
 * Keeps a JSON file per display server and host that lists which running process has put which
 * keysyms on which keycodes. A writer replaces its own entry through record_spare_keys;
 * reclaim_abandoned_keys finds entries whose writer has ended, hands their keys to a callback and
 * then drops them. Both change the file only under one shared lock file and read it again once
 * they hold the lock. A process is known by host, pid and start time together, since a pid alone
 * can be reused.
 */
#include "desktop/spare_key_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process_groups.hpp"

namespace vantu::desktop {

namespace fs = std::filesystem;

namespace {

// A record holds a few keys of a few writers; a file far larger is not one.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;
constexpr int kMinKeycode = 8;  // X keycodes run from 8 to 255
constexpr int kMaxKeycode = 255;
constexpr size_t kMaxSymsPerKey = 2;
constexpr unsigned long long kMaxKeysym = 0x1fffffff;  // keysyms have 29 bits

fs::path records_folder() { return common::vantu_home() / "spare-keys"; }

// The buffer is zeroed and its last byte held back, so even a cut-off name ends in NUL. A failed
// call gives "".
std::string host_name() {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// Letters, digits, '.', '-' and '_' stand; every other byte becomes %XX, so two
// texts never give one name and '@' can join two of them.
std::string file_name_part(const std::string& text) {
    std::string part;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            part += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the closing NUL: '/' becomes "%2F".
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            part += escaped;
        }
    }
    return part;
}

// ":1.0" and ":1" name one server: the screen number after the display's is left out.
std::string server_of(const std::string& display_name) {
    // The dot is looked for only after the last colon, so dots in a host name survive: "a.b:1.0"
    // becomes "a.b:1".
    const size_t colon = display_name.rfind(':');
    if (colon == std::string::npos) return display_name;
    return display_name.substr(0, display_name.find('.', colon));
}

std::optional<unsigned long long> start_ticks_of(int pid) {
    if (const std::optional<common::ProcessStat> stat = common::process_stat(pid)) return stat->start_ticks;
    return std::nullopt;
}

// The same pid and start time: the same process, not a later one given its pid.
bool writer_runs(int pid, const std::optional<unsigned long long>& start_ticks) {
    if (const std::optional<common::ProcessStat> stat = common::process_stat(pid)) {
        // A zombie still has its pid listed but no longer runs, so it counts as ended.
        const bool ended = stat->state == 'Z' || stat->state == 'X' || stat->state == 'x';
        // An entry without a start time never equals a real one, so its writer counts as ended
        // here.
        return !ended && start_ticks == stat->start_ticks;
    }
    // /proc lists every running process; where there is none, ask the system.
    std::error_code ec;
    if (fs::exists("/proc/self/stat", ec)) return false;
    // Signal 0 only tests for the process. EPERM means that it exists but belongs to another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Answers the integer when it lies within low and high, both included; high must not be negative,
// as it is cast to unsigned.
std::optional<long long> whole_in(const Json& value, long long low, long long high) {
    if (!value.is_number_integer()) return std::nullopt;
    // Compared as unsigned first, because a value above the long long range would turn negative in
    // the conversion below.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(high))
        return std::nullopt;
    const long long number = value.get<long long>();
    if (number < low || number > high) return std::nullopt;
    return number;
}

// One writer's claim. host, pid and start_ticks identify the process, while typist tells apart
// several entries of the same process.
struct Entry {
    std::string host;
    int pid = 0;
    std::optional<unsigned long long> start_ticks;
    int typist = 0;
    std::vector<RecordedKey> keys;
};

// An entry as record_spare_keys writes it, or nullopt.
std::optional<Entry> parse_entry(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    Entry entry;
    // A missing field reads as null, so the type checks below refuse it without a separate test;
    // only start_ticks may be null.
    const Json host = json.value("host", Json());
    const std::optional<long long> pid = whole_in(json.value("pid", Json()), 1, std::numeric_limits<int>::max());
    const std::optional<long long> typist = whole_in(json.value("typist", Json()), 0, std::numeric_limits<int>::max());
    const Json start = json.value("start_ticks", Json());
    const Json keys = json.value("keys", Json());
    // One entry may name at most 248 keys, the count of keycodes from 8 to 255.
    if (!host.is_string() || !pid || !typist || !(start.is_null() || start.is_number_unsigned()) || !keys.is_array() ||
        keys.size() > static_cast<size_t>(kMaxKeycode - kMinKeycode + 1))
        return std::nullopt;
    entry.host = host.get<std::string>();
    entry.pid = static_cast<int>(*pid);
    entry.typist = static_cast<int>(*typist);
    if (!start.is_null()) entry.start_ticks = start.get<unsigned long long>();
    // One bad key refuses the whole entry, so a caller never gets a partial key list.
    for (const Json& key : keys) {
        if (!key.is_object()) return std::nullopt;
        const std::optional<long long> code = whole_in(key.value("code", Json()), kMinKeycode, kMaxKeycode);
        const Json syms = key.value("keysyms", Json());
        if (!code || !syms.is_array() || syms.empty() || syms.size() > kMaxSymsPerKey) return std::nullopt;
        RecordedKey recorded{static_cast<int>(*code), {}};
        for (const Json& sym : syms) {
            const std::optional<long long> value = whole_in(sym, 1, static_cast<long long>(kMaxKeysym));
            if (!value) return std::nullopt;
            recorded.syms.push_back(static_cast<Keysym>(*value));
        }
        entry.keys.push_back(std::move(recorded));
    }
    return entry;
}

Json entry_json(const Entry& entry) {
    Json keys = Json::array();
    for (const RecordedKey& key : entry.keys) keys.push_back(Json{{"code", key.code}, {"keysyms", key.syms}});
    Json json = Json::object();
    json["host"] = entry.host;
    json["pid"] = entry.pid;
    // Null stands for an unknown start time, and parse_entry reads it back as none.
    json["start_ticks"] = entry.start_ticks ? Json(*entry.start_ticks) : Json(nullptr);
    json["typist"] = entry.typist;
    json["keys"] = std::move(keys);
    return json;
}

bool is_from_another_host(const Json& entry, const std::string& host) {
    return entry.is_object() && entry.contains("host") && entry["host"].is_string() &&
           entry["host"].get<std::string>() != host;
}

// The entries of the record as read; a file that is no record (not a plain
// file, too large, not such JSON) counts as damaged and holds none.
struct Record {
    // Also true for a damaged file. When it is false, damaged is false as well and there are no
    // entries.
    bool exists = false;
    bool damaged = false;
    std::vector<Json> entries;
};

Record read_record(const fs::path& path) {
    Record record;
    std::error_code ec;
    // Links are not followed, so a symbolic link at this path counts as damaged even if it points
    // to a good record.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return record;
    record.exists = true;
    // Assumed until the content has proved itself, so each early return below reports a damaged
    // record.
    record.damaged = true;
    if (status.type() != fs::file_type::regular || fs::file_size(path, ec) > kMaxRecordBytes || ec) return record;
    const std::optional<std::string> text = common::read_file(path, common::kSettingsFileBytes);
    if (!text) return record;
    bool ok = false;
    const Json json = common::try_parse_json(*text, &ok);
    if (!ok || !json.is_object() || !json.contains("writers") || !json["writers"].is_array()) return record;
    record.damaged = false;
    for (const Json& entry : json["writers"]) record.entries.push_back(entry);
    return record;
}

// Replaces the whole record. No entries means no file, and removing a file that is already gone is
// not an error.
void write_record(const fs::path& path, const std::vector<Json>& entries) {
    if (entries.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) throw std::runtime_error("Cannot remove " + path.string() + ": " + ec.message());
        return;
    }
    Json json = Json::object();
    json["writers"] = entries;
    common::write_file_atomic(path, common::dumps_file(json), 0600);
}

// The start time is compared as well, so an entry left by an earlier process with the same pid is
// not taken for this one's.
bool is_own_entry(const Json& json, const std::string& host, int typist) {
    const std::optional<Entry> entry = parse_entry(json);
    return entry && entry->host == host && entry->pid == ::getpid() && entry->typist == typist &&
           entry->start_ticks == start_ticks_of(::getpid());
}

}  // namespace

fs::path spare_key_record_path(const std::string& display_name) {
    return records_folder() / (file_name_part(server_of(display_name)) + "@" + file_name_part(host_name()) + ".json");
}

// keys is the writer's full present list and replaces what it recorded before; an empty list
// withdraws the entry.
void record_spare_keys(const std::string& display_name, int typist, const std::vector<RecordedKey>& keys) {
    const fs::path path = spare_key_record_path(display_name);
    std::error_code ec;
    // With nothing to withdraw and no file, neither the folder nor the lock is created.
    if (keys.empty() && !fs::exists(fs::symlink_status(path, ec))) return;
    common::ensure_dir(records_folder(), 0700);
    const common::FileLock lock(records_folder() / "lock");
    const std::string host = host_name();
    // Read under the lock, so that a change another process has just written is not overwritten
    // with older content.
    const Record record = read_record(path);
    std::vector<Json> entries;
    // Other writers' entries are carried over as raw JSON, including ones parse_entry would
    // refuse.
    for (const Json& entry : record.entries)
        if (!is_own_entry(entry, host, typist)) entries.push_back(entry);
    // Equal counts show that no own entry was filtered out, so the file can stay as it is. A
    // damaged file goes on to be removed, as it yields no entries.
    if (keys.empty() && !record.damaged && entries.size() == record.entries.size()) return;  // none of ours
    if (!keys.empty()) entries.push_back(entry_json({host, ::getpid(), start_ticks_of(::getpid()), typist, keys}));
    write_record(path, entries);
}

// Passes the keys of all ended writers to empty_keys in one call, which is skipped when there are
// none.
void reclaim_abandoned_keys(const std::string& display_name,
                            const std::function<void(const std::vector<RecordedKey>&)>& empty_keys) {
    const fs::path path = spare_key_record_path(display_name);
    const std::string host = host_name();
    // What stays: entries of another host, and those whose writer runs.
    auto stays = [&](const Json& json) {
        // Must come first: a pid of another host says nothing here, and such an entry stays even
        // when the rest of it cannot be parsed.
        if (is_from_another_host(json, host)) return true;
        const std::optional<Entry> entry = parse_entry(json);
        return entry && writer_runs(entry->pid, entry->start_ticks);
    };
    auto anything_to_do = [&](const Record& record) {
        return record.damaged || std::any_of(record.entries.begin(), record.entries.end(),
                                             [&](const Json& entry) { return !stays(entry); });
    };
    // Most calls find no file, or only running writers: no lock for them.
    if (!anything_to_do(read_record(path))) return;

    const common::FileLock lock(records_folder() / "lock");
    // The first look was made without the lock, so the decision is taken anew on what the file
    // holds now.
    const Record record = read_record(path);
    std::vector<Json> kept;
    std::vector<RecordedKey> abandoned;
    for (const Json& json : record.entries) {
        if (stays(json)) {
            // A local entry that does not parse lands in neither list: it names no usable keys and
            // disappears with the rewrite.
            kept.push_back(json);
        } else if (const std::optional<Entry> entry = parse_entry(json)) {
            abandoned.insert(abandoned.end(), entry->keys.begin(), entry->keys.end());
        }
    }
    // Called before the record is rewritten and while the lock is held. If the callback throws,
    // the entries remain in the file and a later call can try again.
    if (!abandoned.empty()) empty_keys(abandoned);
    // A file that vanished before the lock was taken, or that needs no change any more, is not
    // written.
    if (record.exists && (record.damaged || kept.size() != record.entries.size())) write_record(path, kept);
}

}  // namespace vantu::desktop
