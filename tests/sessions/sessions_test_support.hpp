#pragma once
// A clock the test sets, file helpers, damaged files and conversation records for the session store tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "llm/chat_message.hpp"

namespace vantu::sessions::testing {

// Stands still until the test moves it.
class SetClock : public common::Clock {
public:
    // 2026-01-02T03:04:05 UTC
    SetClock() : now_(std::chrono::system_clock::from_time_t(1767323045)) {}
    common::TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    double monotonic() override { return 0; }
    void sleep(double) override {}
    void set(common::TimePoint when) {
        std::lock_guard lock(mutex_);
        now_ = when;
    }
    // Seconds and microseconds after the start.
    void set_offset(long long seconds, long long micros = 0) {
        set(std::chrono::system_clock::from_time_t(1767323045) + std::chrono::seconds(seconds) +
            std::chrono::microseconds(micros));
    }

private:
    std::mutex mutex_;
    common::TimePoint now_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline Json read_json(const std::filesystem::path& path) { return common::parse_json(read_bytes(path)); }

// The name a warning says something was kept aside under ("... it was kept as
// <name> and ..." or "... it was kept as <name>."); empty when it names none.
inline std::filesystem::path kept_as(const std::string& warning) {
    const std::string marker = "it was kept as ";
    const std::size_t at = warning.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    std::size_t end = warning.find(" and ", from);
    if (end == std::string::npos) {
        end = std::min(warning.find('\n', from), warning.size());
        if (end > from && warning[end - 1] == '.') --end;
    }
    return warning.substr(from, end - from);
}

// Damage done to a stored file: its bytes replaced, or a folder put in its place.
struct Damage {
    std::string name;
    std::optional<std::string> bytes;  // nullopt: a folder
    void apply(const std::filesystem::path& file) const {
        std::filesystem::remove_all(file);
        if (bytes) {
            write_bytes(file, *bytes);
        } else {
            std::filesystem::create_directories(file / "inside");
        }
    }
    // What the damaged file holds now, "<folder>" for a folder.
    std::string read(const std::filesystem::path& file) const { return bytes ? read_bytes(file) : "<folder>"; }
    // Whether `file` is this damage: its bytes, or the folder with what it holds.
    bool is_at(const std::filesystem::path& file) const {
        if (!bytes) return std::filesystem::is_directory(file / "inside");
        return std::filesystem::is_regular_file(file) && read_bytes(file) == *bytes;
    }
};

inline void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

inline const std::vector<Damage>& damaged_indexes() {
    static const std::vector<Damage> cases = {
        {"truncated", "{\"projects\": [{\"id\": \"x\", \"na"},
        {"empty", ""},
        {"garbage", std::string("\x01\x02garbage\0\xff", 11)},
        {"a list", "[]"},
        {"projects of the wrong type", "{\"projects\": 7}"},
        {"entries of wrong types", "{\"projects\": [1, \"two\", null, [3]]}"},
        {"entry members of wrong types", "{\"projects\": [{\"id\": 5, \"name\": [], \"path\": {}}]}"},
        {"a folder", std::nullopt},
    };
    return cases;
}

inline const std::vector<Damage>& damaged_session_lists() {
    static const std::vector<Damage> cases = {
        {"truncated", "{\"project_name\": \"app\", \"sessions\": [{\"id\": \"s"},
        {"empty", ""},
        {"garbage", std::string("\x7f\0garbage\xff", 10)},
        {"a list", "[]"},
        {"sessions of the wrong type", "{\"sessions\": \"x\"}"},
        {"entries of wrong types", "{\"sessions\": [1, \"s2\", null]}"},
        {"entry members of wrong types", "{\"sessions\": [{\"id\": 5, \"last_message\": []}]}"},
        {"a folder", std::nullopt},
    };
    return cases;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

// A record as the store takes it: a message read from its record form, every
// member kept in place.
inline llm::ChatMessage as_message(const Json& record) { return llm::ChatMessage::from_json(record); }
inline llm::Conversation as_messages(const Json& records) { return llm::conversation_from_json(records); }

inline Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
inline Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }
inline Json tool_call(const std::string& id, const std::string& name = "bash", const std::string& arguments = "{}") {
    return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}
inline Json assistant_calls(const Json& calls, const Json& content = nullptr) {
    return Json{{"role", "assistant"}, {"content", content}, {"tool_calls", calls}};
}
inline Json tool_result(const std::string& id, const std::string& content, const std::string& name = "bash") {
    return Json{{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}};
}

// A regular file this process may not append to while the object lives: immutable
// for root (who may write any file it can open), read-only for anyone else.
// usable() is false where neither can be made (a file system without the flag).
class UnwritableFile {
public:
    UnwritableFile(const std::filesystem::path& file, const std::string& bytes) : file_(file) {
        write_bytes(file, bytes);
        if (::geteuid() != 0) {
            std::filesystem::permissions(file, std::filesystem::perms::owner_read);
            usable_ = true;
        } else {
            usable_ = set_immutable(true);
        }
    }
    ~UnwritableFile() {
        if (::geteuid() == 0) set_immutable(false);
        else
            std::filesystem::permissions(file_,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    UnwritableFile(const UnwritableFile&) = delete;
    UnwritableFile& operator=(const UnwritableFile&) = delete;
    bool usable() const { return usable_; }

private:
    bool set_immutable(bool on) const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::filesystem::path file_;
    bool usable_ = false;
};

}  // namespace vantu::sessions::testing
