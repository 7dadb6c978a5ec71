/*
 * Derives stable identifiers for the machine and keeps a small user profile on disk. The node
 * number comes from a network interface or, failing that, from the machine id file, and is joined
 * with the system facts into a text that can be hashed. UserProfileStore reads its file once, on
 * first use, and then works on the copy in memory. Its public methods take the mutex and hand over
 * to the _locked ones, which expect it to be held; changes reach the disk only through a flush.
 */
#include "telemetry/identity.hpp"

#include <algorithm>
#include <vector>

#include <sys/utsname.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::telemetry {

namespace {

constexpr unsigned long long kNodeMask = 0xFFFFFFFFFFFFULL;
// The lowest bit of the first octet, which is clear in the address of a real network card. Setting
// it keeps a derived number from matching a real one.
constexpr unsigned long long kMulticastBit = 0x010000000000ULL;

// "aa:bb:cc:dd:ee:ff" as a 48-bit number; nullopt for other text.
std::optional<unsigned long long> parse_hardware_address(const std::string& text) {
    std::vector<std::string> parts = common::split(common::strip(text), ":");
    if (parts.size() != 6) return std::nullopt;
    unsigned long long value = 0;
    for (const std::string& part : parts) {
        if (part.size() != 2 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return std::nullopt;
        }
        // Each pair shifts the earlier ones up by 8 bits: "02:00:00:00:00:01" becomes
        // 2199023255553. Six pairs fill exactly 48 bits.
        value = (value << 8) | std::stoull(part, nullptr, 16);
    }
    return value;
}

std::optional<unsigned long long> first_interface_address() {
    std::error_code ec;
    std::vector<std::filesystem::path> interfaces;
    // With the error code overload a missing directory gives an empty range, so systems without
    // /sys fall back to the machine id.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec))
        interfaces.push_back(entry.path());
    // Directory order is unspecified; sorting makes each start pick the same interface and so the
    // same number.
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& interface : interfaces) {
        if (interface.filename() == "lo") continue;
        std::optional<std::string> text = common::read_file(interface / "address", common::kProcFileBytes);
        if (!text) continue;
        std::optional<unsigned long long> address = parse_hardware_address(*text);
        // Virtual interfaces may report an all-zero address, which identifies nothing, so the
        // search goes on.
        if (address && *address != 0) return address;
    }
    return std::nullopt;
}

unsigned long long node_from_machine_id() {
    std::string seed = common::read_file("/etc/machine-id", common::kProcFileBytes).value_or("");
    // The second path is read when the first file is missing or blank.
    if (common::strip(seed).empty())
        seed = common::read_file("/var/lib/dbus/machine-id", common::kProcFileBytes).value_or("");
    const std::string digest = common::sha256_bytes(common::strip(seed));
    unsigned long long value = 0;
    // Packs the first six digest bytes, highest first. Without the cast a byte of 0x80 or more
    // could be sign-extended and overwrite the bits above it.
    for (int i = 0; i < 6; ++i) value = (value << 8) | static_cast<unsigned char>(digest[i]);
    return (value & kNodeMask) | kMulticastBit;
}

// A present key with a value of the wrong type counts as absent.
bool is_whole_number(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

}  // namespace

// Accepts times without a zone. The first 19 characters hold "2024-05-01T12:30:00", so the search
// for Z, + or - starts after them and the hyphens of the date do not count. Too short or zoned
// text returns false with out untouched.
bool parse_profile_time(const std::string& text, common::TimePoint& out) {
    if (text.size() < 19 || text.find_first_of("Z+", 19) != std::string::npos ||
        text.find('-', 19) != std::string::npos) {
        return false;
    }
    return common::parse_iso_timestamp(text, out);
}

SystemFacts current_system_facts() {
    SystemFacts facts;
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.node = names.nodename;
        facts.release = names.release;
        facts.machine = names.machine;
    }
    facts.system = common::system_name();
    return facts;
}

unsigned long long machine_node_id() { return first_interface_address().value_or(node_from_machine_id()); }

std::string machine_text(const SystemFacts& facts, unsigned long long node_id) {
    // The order and the separators feed the device hash, so changing either gives every machine a
    // new one.
    return facts.node + "|" + facts.machine + "|" + facts.system + "|" + std::to_string(node_id);
}

// A stored id wins over a derived one, so it outlasts a later change of host name or network card.
std::string get_anonymous_id(const DataFiles& files, const std::string& machine_text) {
    if (std::optional<std::string> stored = common::read_file(files.anonymous_id(), common::kSettingsFileBytes)) {
        std::string id = common::strip(*stored);
        // An empty id would merge every such machine into one person: derive it again.
        if (!id.empty()) return id;
    }
    // Keeps the first 32 of the 64 hex digits.
    const std::string id = common::sha256_hex(machine_text).substr(0, 32);
    try {
        common::write_file_atomic(files.anonymous_id(), id);
    } catch (const std::exception&) {
        // The derived id still serves this process; the next start derives the same one.
    }
    return id;
}

UserProfileStore::UserProfileStore(DataFiles files, std::function<common::TimePoint()> now)
    : files_(std::move(files)), now_(std::move(now)) {}

void UserProfileStore::load() {
    std::lock_guard lock(mutex_);
    load_locked();
}

void UserProfileStore::load_locked() {
    if (loaded_) return;
    // Set before the file is read, so even a missing or unreadable file is tried just once, and
    // flush_locked() below is allowed to write.
    loaded_ = true;
    Json loaded = Json::object();
    if (std::optional<std::string> text = common::read_file(files_.user_profile(), common::kSettingsFileBytes)) {
        bool ok = false;
        Json parsed = common::try_parse_json(*text, &ok);
        // Content that is not an object reads as an unreadable profile.
        if (ok && parsed.is_object()) loaded = std::move(parsed);
    }
    auto last_seen = loaded.find("last_seen");
    // Taken before any update() can replace last_seen, so it still tells when the previous session
    // was seen.
    if (last_seen != loaded.end() && last_seen->is_string()) previous_last_seen_ = last_seen->get<std::string>();
    // first_seen marks a complete profile. Without it the counters and lists start afresh, while
    // other keys in the file are kept.
    if (!loaded.contains("first_seen")) {
        loaded["first_seen"] = common::iso_timestamp(now_());
        loaded["first_seen_version"] = TELEMETRY_VERSION;
        loaded["total_sessions"] = 0;
        loaded["total_tool_calls"] = 0;
        loaded["total_swarm_tasks"] = 0;
        loaded["features_discovered"] = Json::array();
        loaded["models_used"] = Json::array();
        dirty_ = true;
    }
    profile_ = std::move(loaded);
    // Writes a new profile at once; for an existing one nothing is marked and this does nothing.
    flush_locked();
}

void UserProfileStore::update(const std::function<void(Json&)>& change) {
    std::lock_guard lock(mutex_);
    load_locked();
    // Runs under the lock, so other threads wait until it returns. The result is only marked here;
    // the caller has to flush() to save it.
    change(profile_);
    dirty_ = true;
}

void UserProfileStore::read(const std::function<void(const Json&)>& look) {
    std::lock_guard lock(mutex_);
    load_locked();
    look(profile_);
}

Json UserProfileStore::snapshot() {
    std::lock_guard lock(mutex_);
    load_locked();
    return profile_;
}

void UserProfileStore::flush() {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void UserProfileStore::flush_locked() {
    // Before loading, profile_ does not hold the file's content, and writing it would replace the
    // saved profile.
    if (!dirty_ || !loaded_) return;
    try {
        common::write_file_atomic(files_.user_profile(), common::dumps_file(profile_));
        // Cleared only after the write succeeded.
        dirty_ = false;
    } catch (const std::exception&) {
        // Left marked: the next flush tries again.
    }
}

std::optional<std::string> UserProfileStore::previous_last_seen() {
    std::lock_guard lock(mutex_);
    load_locked();
    return previous_last_seen_;
}

long long UserProfileStore::counter(const Json& profile, const char* key) {
    auto it = profile.find(key);
    // A missing key, a string such as "5" or a fraction such as 5.0 counts as 0, so a damaged file
    // does not throw here.
    if (it == profile.end() || !is_whole_number(*it)) return 0;
    return it->get<long long>();
}

Json UserProfileStore::list(const Json& profile, const char* key) {
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_array()) return Json::array();
    // Returns a copy; changing it leaves the profile as it was.
    return *it;
}

}  // namespace vantu::telemetry
