#pragma once
// A stable anonymous machine identifier (~/.vantu/.anonymous_id) and the local
// usage profile (~/.vantu/user_profile.json) with its first-use milestones.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "telemetry/settings.hpp"

namespace vantu::telemetry {

// The facts of uname this component uses.
struct SystemFacts {
    std::string system;   // "Linux", "Darwin"
    std::string node;     // host name
    std::string release;  // kernel release
    std::string machine;  // "x86_64", "arm64"
};
SystemFacts current_system_facts();  // uname, the system name by common::system_name()

// The machine's 48-bit node: the hardware address of the first network interface
// by name with a non-zero address (loopback left out); without one, 48 bits of
// SHA-256 over /etc/machine-id with the multicast bit set, so the value stays the
// same from run to run.
unsigned long long machine_node_id();

// "node|machine|system|<node id in decimal>": what the anonymous id and the
// device hash are digests of.
std::string machine_text(const SystemFacts& facts, unsigned long long node_id);

// The 32 hexadecimal digits kept in .anonymous_id; derived from the machine text
// and written (by rename) when the file is missing, unreadable or empty.
std::string get_anonymous_id(const DataFiles& files, const std::string& machine_text);

// A profile date-time: local time without zone ("2026-12-16T04:27:11.5"); text
// with an offset or "Z" is refused.
bool parse_profile_time(const std::string& text, common::TimePoint& out);

// The process's one usage profile. Every change runs under one lock together
// with the mark that it needs writing, so threads reporting at once lose no count.
class UserProfileStore {
public:
    UserProfileStore(DataFiles files, std::function<common::TimePoint()> now);

    // Loads or creates the profile on first use; a new profile is written at once.
    void load();
    // Runs `change` on the profile under the lock and marks it changed.
    void update(const std::function<void(Json&)>& change);
    // Runs `look` on the profile under the lock; nothing is marked.
    void read(const std::function<void(const Json&)>& look);
    Json snapshot();
    // Writes the profile when it holds unwritten changes; failures leave it marked.
    void flush();
    // The last_seen the file held when it was loaded: the previous session's start.
    std::optional<std::string> previous_last_seen();

    // Whole-number counter, 0 when absent or not a whole number.
    static long long counter(const Json& profile, const char* key);
    // Array of texts, empty when absent or not an array.
    static Json list(const Json& profile, const char* key);

private:
    void load_locked();
    void flush_locked();

    DataFiles files_;
    std::function<common::TimePoint()> now_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool dirty_ = false;
    Json profile_ = Json::object();
    std::optional<std::string> previous_last_seen_;
};

}  // namespace vantu::telemetry
