// The record of the spare keys under ~/.vantu: one file per display and host,
// an entry per writer, and what the next typing takes back from writers that
// no longer run. The file is outside input.
#include "desktop/spare_key_record.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process_groups.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;

constexpr Keysym kRare = 0x01004e00;

std::string this_host() {
    char name[256] = {0};
    ::gethostname(name, sizeof name - 1);
    return name;
}

unsigned long long start_ticks(int pid) { return common::process_stat(pid).value().start_ticks; }

Json read_record(const std::string& display) {
    const std::optional<std::string> text = common::read_file(spare_key_record_path(display), common::kStoreFileBytes);
    return text ? common::parse_json(*text) : Json();
}

void write_record(const std::string& display, const std::string& text) {
    fs::create_directories(spare_key_record_path(display).parent_path());
    std::ofstream(spare_key_record_path(display)) << text;
}

Json entry(const std::string& host, int pid, const Json& start, const Json& keys, int typist = 1) {
    return Json{{"host", host}, {"pid", pid}, {"start_ticks", start}, {"typist", typist}, {"keys", keys}};
}

Json key(int code, std::vector<Keysym> syms) { return Json{{"code", code}, {"keysyms", syms}}; }

// A process that keeps running until the object ends it.
struct RunningProcess {
    pid_t pid = ::fork();
    RunningProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~RunningProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A process that has ended and been collected.
int ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Whatever `reclaim` hands over, in the order handed.
std::vector<RecordedKey> reclaimed(const std::string& display) {
    std::vector<RecordedKey> keys;
    reclaim_abandoned_keys(
        display, [&](const std::vector<RecordedKey>& given) { keys.insert(keys.end(), given.begin(), given.end()); });
    return keys;
}

TEST(SpareKeyRecord, OneFilePerServerAndHostWithAnEntryPerWriterWrittenWhole) {
    fakes::TempHome home;
    const fs::path path = spare_key_record_path(":5");
    EXPECT_EQ(path, spare_key_record_path(":5.0"));  // the screen is not the server
    EXPECT_NE(path, spare_key_record_path(":6"));
    EXPECT_NE(path.filename().string().find(this_host()), std::string::npos);
    // A display name is no path: it stays one name in the folder.
    EXPECT_EQ(spare_key_record_path("../x/y:1").parent_path(), path.parent_path());
    EXPECT_EQ(path.parent_path(), home.vantu() / "spare-keys");

    record_spare_keys(":5.0", 1, {{200, {kRare}}});
    record_spare_keys(":5", 2, {{201, {kRare + 1, kRare + 2}}});
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const Json both = read_record(":5");
    ASSERT_EQ(both["writers"].size(), 2u) << both.dump();
    EXPECT_EQ(both["writers"][0],
              entry(this_host(), ::getpid(), start_ticks(::getpid()), Json::array({key(200, {kRare})}), 1));
    EXPECT_EQ(both["writers"][1], entry(this_host(), ::getpid(), start_ticks(::getpid()),
                                        Json::array({key(201, {kRare + 1, kRare + 2})}), 2));

    // A writer's entry is replaced whole, then dropped; the file goes with the last one.
    record_spare_keys(":5", 1, {{202, {kRare}}, {203, {kRare}}});
    EXPECT_EQ(read_record(":5")["writers"][1]["keys"].size(), 2u);
    record_spare_keys(":5", 1, {});
    EXPECT_EQ(read_record(":5")["writers"].size(), 1u);
    record_spare_keys(":5", 2, {});
    EXPECT_FALSE(fs::exists(path));
    record_spare_keys(":5", 2, {});  // nothing to drop
    EXPECT_FALSE(fs::exists(path));
}

// The keys of writers that no longer run are handed over and their entries
// dropped; entries of running writers and of other hosts stay as they were
// read, and an entry that is not as written names no key.
TEST(SpareKeyRecord, TheNextTypingTakesBackOnlyTheKeysOfWritersThatNoLongerRun) {
    fakes::TempHome home;
    RunningProcess running;
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    while (!common::process_stat(zombie) || common::process_stat(zombie)->state != 'Z') ::usleep(1000);
    const unsigned long long zombie_start = start_ticks(zombie);
    const std::string host = this_host();
    const Json stays = Json::array({
        entry(host, running.pid, start_ticks(running.pid), Json::array({key(100, {kRare})})),
        entry(host, ::getpid(), start_ticks(::getpid()), Json::array({key(101, {kRare})}), 7),
        entry("elsewhere", ended_pid(), 5, Json::array({key(102, {kRare})})),
        entry("elsewhere", 0, "broken", "broken"),
    });
    const Json goes = Json::array({
        entry(host, ended_pid(), 5, Json::array({key(110, {kRare}), key(111, {kRare, kRare + 1})})),
        entry(host, zombie, zombie_start, Json::array({key(112, {kRare})})),
        // Our pid, once used by a process that started at another time.
        entry(host, ::getpid(), start_ticks(::getpid()) - 1, Json::array({key(113, {kRare})})),
        // Not as written: none of their keys is handed over.
        entry(host, ended_pid(), 5, Json::array({key(300, {kRare})})),
        entry(host, ended_pid(), 5, Json::array({key(120, {0})})),
        entry(host, ended_pid(), 5, Json::array({key(121, {0x20000000})})),
        entry(host, ended_pid(), 5, Json::array({key(122, {kRare, kRare, kRare})})),
        entry(host, ended_pid(), 5, Json::array({key(123, {})})),
        entry(host, ended_pid(), -5, Json::array({key(124, {kRare})})),
        entry(host, -1, 5, Json::array({key(125, {kRare})})),
        Json{{"pid", ended_pid()}, {"keys", Json::array({key(126, {kRare})})}},
        Json::array({1, 2}),
        "text",
    });
    Json writers = Json::array();
    for (size_t i = 0; i < std::max(stays.size(), goes.size()); ++i) {
        if (i < goes.size()) writers.push_back(goes[i]);
        if (i < stays.size()) writers.push_back(stays[i]);
    }
    write_record(":5", common::dumps_file(Json{{"writers", writers}}));

    // While the keys cannot be emptied, nothing is dropped.
    EXPECT_THROW(
        reclaim_abandoned_keys(":5", [](const std::vector<RecordedKey>&) { throw std::runtime_error("server gone"); }),
        std::runtime_error);
    EXPECT_EQ(read_record(":5")["writers"], writers);

    const std::vector<RecordedKey> keys = reclaimed(":5");
    std::vector<std::pair<int, std::vector<Keysym>>> handed;
    for (const RecordedKey& k : keys) handed.emplace_back(k.code, k.syms);
    EXPECT_EQ(handed, (std::vector<std::pair<int, std::vector<Keysym>>>{
                          {110, {kRare}}, {111, {kRare, kRare + 1}}, {112, {kRare}}, {113, {kRare}}}));
    EXPECT_EQ(read_record(":5"), Json({{"writers", stays}}));
    EXPECT_EQ(fs::status(spare_key_record_path(":5")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(reclaimed(":5").empty());
    ::waitpid(zombie, nullptr, 0);

    // Once the running writer ends, its keys come back and the file goes with the last entry of this host.
    writers = Json::array({stays[0]});
    write_record(":5", common::dumps_file(Json{{"writers", writers}}));
    EXPECT_TRUE(reclaimed(":5").empty());
    ::kill(running.pid, SIGKILL);
    ::waitpid(running.pid, nullptr, 0);
    ASSERT_EQ(reclaimed(":5").size(), 1u);
    EXPECT_FALSE(fs::exists(spare_key_record_path(":5")));
}

// A file that is no record names no key and is removed; a link in its place is
// removed, not followed.
TEST(SpareKeyRecord, AFileThatIsNoRecordIsRemovedAndNamesNoKey) {
    fakes::TempHome home;
    const std::vector<std::string> damaged = {
        "", "not json", "[]", "{\"writers\": 5}", "{\"writers\": [", std::string(2 << 20, ' ') + "{\"writers\": []}",
    };
    for (const std::string& text : damaged) {
        write_record(":5", text);
        EXPECT_TRUE(reclaimed(":5").empty()) << text.substr(0, 20);
        EXPECT_FALSE(fs::exists(spare_key_record_path(":5"))) << text.substr(0, 20);
    }
    fakes::TempDir elsewhere;
    const fs::path target = elsewhere.path() / "target";
    std::ofstream(target) << common::dumps_file(
        Json{{"writers", Json::array({entry(this_host(), ended_pid(), 5, Json::array({key(110, {kRare})}))})}});
    fs::create_directories(spare_key_record_path(":5").parent_path());
    fs::create_symlink(target, spare_key_record_path(":5"));
    EXPECT_TRUE(reclaimed(":5").empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(spare_key_record_path(":5"))));
    EXPECT_TRUE(fs::exists(target));

    // A damaged file is written over by the next record.
    write_record(":5", "not json");
    record_spare_keys(":5", 1, {{200, {kRare}}});
    EXPECT_EQ(read_record(":5")["writers"].size(), 1u);
}

}  // namespace
}  // namespace vantu::desktop
