#include "sessions/store_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/sessions_test_support.hpp"

namespace vantu::sessions {
namespace {

using testing::as_message;
using testing::read_bytes;
using testing::read_json;
using testing::SetClock;
using testing::user;
using testing::write_bytes;

// Values a count may hold in a hand-edited or foreign file that are no whole
// number of zero or more.
std::vector<Json> odd_counts() {
    return {Json("7"), Json(3.5), Json(-1), Json(true), Json(nullptr), Json::object(), Json::array({1}), Json(1e30)};
}

std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    return keys;
}

TEST(StoreEntries, ProjectRecordsRoundTripMemberForMember) {
    const Json record =
        Json::parse(R"({"colour": "red", "id": "0123456789ab", "name": "app", "pinned": [1, {"x": null}],
        "path": "/work/app", "last_session": "s1", "last_active": "2026-01-02T03:04:05.000100",
        "message_count": 12, "note": "é", "session_count": 3, "zz": 0.5})");
    const ProjectEntry entry = ProjectEntry::from_json(record);
    EXPECT_EQ(entry.id, "0123456789ab");
    EXPECT_EQ(entry.name, "app");
    EXPECT_EQ(entry.path, "/work/app");
    EXPECT_EQ(entry.last_session, "s1");
    EXPECT_EQ(entry.last_active, "2026-01-02T03:04:05.000100");
    EXPECT_EQ(entry.message_count, 12);
    EXPECT_EQ(entry.session_count, 3);
    EXPECT_EQ(common::dumps_file(entry.to_json()), common::dumps_file(record));

    // A changed member takes its place; the others, unknown ones included, stay.
    ProjectEntry changed = entry;
    changed.message_count = 13;
    Json expected = record;
    expected["message_count"] = 13;
    EXPECT_EQ(common::dumps_file(changed.to_json()), common::dumps_file(expected));
    EXPECT_EQ(common::dumps_file(entry.to_json()), common::dumps_file(record));  // the copy read is untouched
}

TEST(StoreEntries, SessionRecordsRoundTripMemberForMember) {
    const Json record = Json::parse(R"({"id": "s1", "tag": {"a": [1, 2]}, "started": "2026-01-02T03:04:05",
        "last_message": "2026-01-02T03:05:00.5", "message_count": 4, "title": null, "pinned": true})");
    const SessionEntry entry = SessionEntry::from_json(record);
    EXPECT_EQ(entry.id, "s1");
    EXPECT_EQ(entry.started, "2026-01-02T03:04:05");
    EXPECT_EQ(entry.last_message, "2026-01-02T03:05:00.5");
    EXPECT_EQ(entry.message_count, 4);
    EXPECT_EQ(entry.title, std::nullopt);
    EXPECT_EQ(entry.description, std::nullopt);
    EXPECT_EQ(common::dumps_file(entry.to_json()), common::dumps_file(record));

    SessionEntry titled = entry;
    titled.title = "Fix the build";
    titled.description = "Fixed it.";
    EXPECT_EQ(keys_of(titled.to_json()), (std::vector<std::string>{"id", "tag", "started", "last_message",
                                                                   "message_count", "title", "pinned", "description"}));
    EXPECT_EQ(titled.to_json()["title"], "Fix the build");
    EXPECT_EQ(titled.to_json()["tag"], record["tag"]);

    const SessionEntry merged = entry.merged(Json{{"title", "T"}, {"colour", "blue"}, {"description", "D"}});
    EXPECT_EQ(merged.title, "T");
    EXPECT_EQ(merged.description, "D");
    EXPECT_EQ(keys_of(merged.to_json()),
              (std::vector<std::string>{"id", "tag", "started", "last_message", "message_count", "title", "pinned",
                                        "colour", "description"}));
}

TEST(StoreEntries, EntriesMadeHereHaveTheStoredOrder) {
    EXPECT_EQ(ProjectEntry::created("id", "app", "/work/app", "s", "2026-01-02T03:04:05", 2, 1).to_json(),
              Json::parse(R"({"id": "id", "name": "app", "path": "/work/app", "last_session": "s",
                  "last_active": "2026-01-02T03:04:05", "message_count": 2, "session_count": 1})"));
    EXPECT_EQ(SessionEntry::created("s", "2026-01-02T03:04:05", "2026-01-02T03:04:06", 1).to_json(),
              Json::parse(R"({"id": "s", "started": "2026-01-02T03:04:05", "last_message": "2026-01-02T03:04:06",
                  "message_count": 1, "title": null})"));
    EXPECT_THROW(ProjectEntry::from_json(Json::array()), std::invalid_argument);
    EXPECT_THROW(SessionEntry::from_json(Json("s1")), std::invalid_argument);
}

// A count that is no whole number reads as absent and is written back as it
// was, while the same entry's other members may change.
TEST(StoreEntries, CountsThatAreNoWholeNumbersReadAsAbsentAndStayAsTheyWere) {
    for (const Json& odd : odd_counts()) {
        SCOPED_TRACE(odd.dump());
        const Json project_record = {
            {"id", "abc"}, {"name", "app"}, {"path", "/app"}, {"message_count", odd}, {"session_count", odd}};
        ProjectEntry project = ProjectEntry::from_json(project_record);
        EXPECT_EQ(project.message_count, std::nullopt);
        EXPECT_EQ(project.session_count, std::nullopt);
        project.last_active = "2026-01-02T03:04:05";
        Json expected_project = project_record;
        expected_project["last_active"] = "2026-01-02T03:04:05";
        EXPECT_EQ(common::dumps_file(project.to_json()), common::dumps_file(expected_project));

        const Json session_record = {{"id", "s"}, {"message_count", odd}, {"title", Json::array({"x"})}};
        SessionEntry session = SessionEntry::from_json(session_record);
        EXPECT_EQ(session.message_count, std::nullopt);
        EXPECT_EQ(session.title, std::nullopt);  // a title that is no text is no title
        session.last_message = "2026-01-02T03:04:05";
        Json expected_session = session_record;
        expected_session["last_message"] = "2026-01-02T03:04:05";
        EXPECT_EQ(common::dumps_file(session.to_json()), common::dumps_file(expected_session));
    }
}

class StoredEntries : public ::testing::Test {
protected:
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    SetClock clock;
    HistoryManager store{clock};

    std::filesystem::path project_dir(const std::string& path) const {
        return home.vantu() / "projects" / common::md5_hex(path).substr(0, 12);
    }
};

// The index and a session list written by hand or by another program, with
// members this program does not know and counts that are no numbers, read by
// the readers and rewritten by later saves of other entries.
TEST_F(StoredEntries, FilesWithUnknownMembersRoundTripThroughTheEntries) {
    const std::filesystem::path index_file = home.vantu() / "index.json";
    const Json other_project = Json::parse(R"({"id": "000000000000", "starred": true, "name": "other",
        "path": "/work/other", "last_session": "x", "last_active": "2025-12-01T00:00:00",
        "message_count": "many", "session_count": 2.5, "colour": {"r": 1}})");
    write_bytes(index_file, common::dumps_file(Json{{"projects", Json::array({other_project})}, {"version", 3}}));

    const std::string path = "/work/app";
    std::filesystem::create_directories(project_dir(path));
    const Json old_session = Json::parse(R"({"id": "old", "pinned": 1, "started": "2025-12-01T00:00:00",
        "last_message": "2025-12-01T00:00:01", "message_count": "seven", "title": null, "tags": ["a"]})");
    const std::filesystem::path meta = project_dir(path) / "metadata.json";
    write_bytes(meta, common::dumps_file(Json{{"project_name", "app"},
                                              {"project_path", path},
                                              {"owner", "someone"},
                                              {"sessions", Json::array({old_session})}}));

    // Readers hand out the entries as stored; the project folder the index does
    // not name is listed after it from its own session list.
    const std::vector<ProjectEntry> projects = store.get_all_projects();
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0].name, "other");
    EXPECT_EQ(projects[0].message_count, std::nullopt);
    EXPECT_EQ(projects[0].session_count, std::nullopt);
    EXPECT_EQ(common::dumps_file(projects[0].to_json()), common::dumps_file(other_project));
    EXPECT_EQ(projects[1].path, path);
    EXPECT_EQ(projects[1].last_session, "old");
    const std::vector<SessionEntry> sessions = store.get_all_sessions(path);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].message_count, std::nullopt);
    EXPECT_EQ(common::dumps_file(sessions[0].to_json()), common::dumps_file(old_session));

    // A save of another session and project rewrites both files; the entries it
    // does not touch come back byte for byte, and so do the files' own members.
    store.save_message(path, "new", as_message(user("hello")));
    const Json index = read_json(index_file);
    EXPECT_EQ(keys_of(index), (std::vector<std::string>{"projects", "version"}));
    ASSERT_EQ(index["projects"].size(), 2u);
    EXPECT_EQ(index["projects"][0]["path"], path);
    EXPECT_EQ(common::dumps_file(index["projects"][1]), common::dumps_file(other_project));
    const Json metadata = read_json(meta);
    EXPECT_EQ(keys_of(metadata), (std::vector<std::string>{"project_name", "project_path", "owner", "sessions"}));
    ASSERT_EQ(metadata["sessions"].size(), 2u);
    EXPECT_EQ(metadata["sessions"][0]["id"], "new");
    EXPECT_EQ(common::dumps_file(metadata["sessions"][1]), common::dumps_file(old_session));

    // A title set on the old session takes the title's place and leaves the rest.
    store.update_session_title(path, "old", "Named");
    Json titled = old_session;
    titled["title"] = "Named";
    EXPECT_EQ(common::dumps_file(read_json(meta)["sessions"][1]), common::dumps_file(titled));

    // A save of the old session renews its count and time in their places.
    clock.set_offset(5);
    store.save_message(path, "old", as_message(user("again")));
    const Json saved = read_json(meta)["sessions"][0];
    EXPECT_EQ(keys_of(saved), keys_of(old_session));
    EXPECT_EQ(saved["message_count"], 1);
    EXPECT_EQ(saved["pinned"], 1);
    EXPECT_EQ(saved["tags"], old_session["tags"]);
    EXPECT_EQ(saved["title"], "Named");
}

}  // namespace
}  // namespace vantu::sessions
