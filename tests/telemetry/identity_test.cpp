/*
 * Checks the anonymous id and the user profile kept under .vantu in a temporary home. The id is
 * read from its file, or derived from a machine text and then stored. UserProfileStore loads or
 * creates a JSON profile, changes it in memory through update() and writes those changes at
 * flush(). Memory and disk can therefore differ, and the tests read the files back to see which
 * state they hold. Two tests put a regular file where the folder belongs, so that nothing can be
 * stored there.
 */
#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json_read.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/identity.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

// A fixed text in the form machine_text() builds, so the expected ids do not depend on the machine
// that runs the tests.
const std::string kMachine = "box|x86_64|Linux|1234567890";

class Identity : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-telemetry-identity"};
    DataFiles files_{home_.path() / ".vantu"};
    testing::ManualClock clock_;

    // Gives the file's bytes untrimmed, so a line end that get_anonymous_id leaves in place shows
    // up in the comparison.
    std::optional<std::string> stored_id() { return common::read_file(files_.anonymous_id(), common::kStoreFileBytes); }
    std::optional<std::string> stored_profile() {
        return common::read_file(files_.user_profile(), common::kStoreFileBytes);
    }
};

TEST_F(Identity, AnonymousIdIsReadOrDerivedFromTheMachine) {
    const std::string derived = common::sha256_hex(kMachine).substr(0, 32);
    struct Case {
        const char* label;
        std::optional<std::string> file;
        std::string id;
        // Differs from id only where the file ends in a line break: the id is trimmed, the file is
        // left alone. Empty and blank files count as having no id and are overwritten with the
        // derived one.
        std::optional<std::string> file_after;
    } cases[] = {
        {"no file: derived and written", std::nullopt, derived, derived},
        {"line end trimmed, file untouched", "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef",
         "0123456789abcdef0123456789abcdef\n"},
        {"empty file: derived again", "", derived, derived},
        {"blank file: derived again", " \n", derived, derived},
    };
    for (const auto& c : cases) {
        // Removes the whole folder, so the first case also shows that get_anonymous_id creates it
        // before writing.
        std::filesystem::remove_all(files_.config_dir);
        if (c.file) common::write_file_atomic(files_.anonymous_id(), *c.file);
        EXPECT_EQ(get_anonymous_id(files_, kMachine), c.id) << c.label;
        EXPECT_EQ(stored_id(), c.file_after) << c.label;
    }
    std::filesystem::remove(files_.anonymous_id());
    EXPECT_EQ(get_anonymous_id(files_, kMachine), derived) << "the same machine derives the same id";
}

TEST_F(Identity, AnonymousIdServesWhenTheFolderCannotBeMade) {
    common::write_file_atomic(home_.path() / "plain-file", "x");
    DataFiles blocked{home_.path() / "plain-file"};  // ~/.vantu is a regular file
    // The id cannot be stored here, but it must still be returned, with the same value as if it
    // had been.
    EXPECT_EQ(get_anonymous_id(blocked, kMachine), common::sha256_hex(kMachine).substr(0, 32));
}

TEST_F(Identity, MachineTextJoinsTheFourParts) {
    // The fields are system, node, version and machine, while the text takes node, machine, system
    // and number. The version "6.1" is left out, so a system update does not change the ids
    // derived from this text.
    EXPECT_EQ(machine_text(SystemFacts{"Linux", "box", "6.1", "x86_64"}, 42), "box|x86_64|Linux|42");
    const unsigned long long node = machine_node_id();
    EXPECT_NE(node, 0u);
    // The number must fit in 48 bits.
    EXPECT_LE(node, 0xFFFFFFFFFFFFULL);
    EXPECT_EQ(machine_node_id(), node) << "stable from call to call";
}

TEST_F(Identity, ProfileIsLoadedOrCreated) {
    const std::vector<std::string> fresh_keys = {"first_seen",       "first_seen_version", "total_sessions",
                                                 "total_tool_calls", "total_swarm_tasks",  "features_discovered",
                                                 "models_used"};
    struct Case {
        const char* label;
        std::optional<std::string> file;
        // The expected order: keys from the file keep their places, and missing ones are added
        // after them. A file that has first_seen gets nothing added and is not rewritten.
        std::vector<std::string> keys;
        bool written;
    } cases[] = {
        {"new", std::nullopt, fresh_keys, true},
        {"total_sessions alone",
         R"({"total_sessions": 5})",
         {"total_sessions", "first_seen", "first_seen_version", "total_tool_calls", "total_swarm_tasks",
          "features_discovered", "models_used"},
         true},
        {"first_seen alone: used as it is", R"({"first_seen": "2026-01-02T03:04:05"})", {"first_seen"}, false},
        {"not JSON", "{oops", fresh_keys, true},
        {"not an object", "[1, 2]", fresh_keys, true},
        {"unknown keys kept",
         R"({"x": 1, "last_seen": "2026-01-01T00:00:00", "activations": ["a"]})",
         {"x", "last_seen", "activations", "first_seen", "first_seen_version", "total_sessions", "total_tool_calls",
          "total_swarm_tasks", "features_discovered", "models_used"},
         true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(files_.config_dir);
        if (c.file) common::write_file_atomic(files_.user_profile(), *c.file);
        UserProfileStore store(files_, clock_.reader());
        // No load() is called before this; asking for the snapshot is enough to have the file read
        // or created.
        const Json profile = store.snapshot();
        std::vector<std::string> keys;
        for (const auto& item : profile.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys) << c.label;
        const std::string on_disk = stored_profile().value_or("");
        if (c.written) {
            EXPECT_EQ(on_disk, common::dumps_file(profile)) << c.label;
            // This holds even for the file with 5 sessions. Without first_seen a file does not
            // count as an existing profile, so the counter starts again at 0, though its key keeps
            // the first place.
            EXPECT_EQ(profile["total_sessions"], 0) << c.label;
            EXPECT_EQ(profile["first_seen_version"], "2.0.0") << c.label;
        } else {
            EXPECT_EQ(on_disk, *c.file) << c.label;
        }
    }
}

TEST_F(Identity, NewProfileFileIsExactAndEndsWithoutALineBreak) {
    // Set before the store is built, because first_seen is taken from this clock and compared with
    // the same time below.
    clock_.set(common::TimePoint(std::chrono::seconds(1800000000)));
    UserProfileStore store(files_, clock_.reader());
    store.load();
    const std::string first_seen = common::iso_timestamp(clock_.now());
    EXPECT_EQ(stored_profile().value(),
              "{\n  \"first_seen\": \"" + first_seen +
                  "\",\n  \"first_seen_version\": \"2.0.0\",\n  \"total_sessions\": 0,\n  \"total_tool_calls\": 0,\n"
                  "  \"total_swarm_tasks\": 0,\n  \"features_discovered\": [],\n  \"models_used\": []\n}");
}

TEST_F(Identity, ChangesReachTheDiskOnlyAtAFlush) {
    UserProfileStore store(files_, clock_.reader());
    store.load();
    const std::string after_create = stored_profile().value();
    store.update([](Json& profile) { profile["total_tool_calls"] = 3; });
    EXPECT_EQ(stored_profile().value(), after_create) << "a change only marks the profile";
    store.flush();
    EXPECT_EQ(common::parse_json(stored_profile().value())["total_tool_calls"], 3);
    // With the file gone, a needless write would show, since it would bring the file back.
    std::filesystem::remove(files_.user_profile());
    store.flush();
    EXPECT_FALSE(stored_profile()) << "a second flush with no change writes nothing";
}

TEST_F(Identity, FailedFlushStaysMarkedAndTriesAgain) {
    common::write_file_atomic(home_.path() / "plain", "x");
    DataFiles blocked{home_.path() / "plain"};
    UserProfileStore store(blocked, clock_.reader());
    // A regular file stands in the folder's place, so this change can live only in memory, and the
    // failure must not throw.
    store.update([](Json& profile) { profile["total_tool_calls"] = 1; });
    std::filesystem::remove(home_.path() / "plain");
    // With the obstacle gone, the same store can create the folder and write the change it still
    // holds, without another update().
    store.flush();
    EXPECT_EQ(common::parse_json(
                  common::read_file(blocked.user_profile(), common::kStoreFileBytes).value())["total_tool_calls"],
              1);
}

TEST_F(Identity, PreviousLastSeenIsTheLoadedOne) {
    common::write_file_atomic(files_.user_profile(),
                              R"({"first_seen": "2026-01-01T00:00:00", "last_seen": "2026-02-03T04:05:06"})");
    UserProfileStore store(files_, clock_.reader());
    store.update([](Json& profile) { profile["last_seen"] = "2026-12-01T00:00:00"; });
    // The update replaced last_seen in the profile, but this call still answers with the value
    // that was in the file at loading.
    EXPECT_EQ(store.previous_last_seen(), "2026-02-03T04:05:06");
}

// A string "7" and the fraction 2.5 both read as 0, and a string in place of a list reads as an
// empty array. A hand-edited or damaged profile thus gives defaults instead of an exception; only
// a whole number such as 4 is taken.
TEST_F(Identity, WrongTypesCountAsAbsent) {
    const Json profile =
        common::parse_json(R"({"total_tool_calls": "7", "total_swarm_tasks": 2.5, "activations": "x"})");
    EXPECT_EQ(UserProfileStore::counter(profile, "total_tool_calls"), 0);
    EXPECT_EQ(UserProfileStore::counter(profile, "total_swarm_tasks"), 0);
    EXPECT_EQ(UserProfileStore::list(profile, "activations"), Json::array());
    EXPECT_EQ(UserProfileStore::counter(common::parse_json(R"({"n": 4})"), "n"), 4);
}

}  // namespace
}  // namespace vantu::telemetry
