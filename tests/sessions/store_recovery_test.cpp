// What the store recovers after a run was cut short: sessions whose listing never
// got written, torn tails where the usual names are taken, and locks a dead run
// left to a child it forked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sessions/history_manager.hpp"
#include "sessions/session_lock.hpp"
#include "sessions/sessions_test_support.hpp"
#include "sessions/store_fixture.hpp"

namespace vantu::sessions {
namespace {

namespace fs = std::filesystem;
using testing::as_message;
using testing::assistant;
using ::testing::HasSubstr;
using testing::read_bytes;
using testing::Store;
using testing::UnwritableFile;
using testing::user;
using testing::write_bytes;

std::vector<std::string> ids_of(const std::vector<SessionEntry>& sessions) {
    std::vector<std::string> ids;
    for (const SessionEntry& session : sessions) ids.push_back(session.id);
    return ids;
}

std::vector<std::string> ids_of(const std::vector<ProjectEntry>& projects) {
    std::vector<std::string> paths;
    for (const ProjectEntry& project : projects) paths.push_back(project.path);
    return paths;
}

// A session record as the store writes it, stamped.
std::string record_line(const std::string& role, const std::string& content, const std::string& stamp) {
    return common::dumps(Json{{"role", role}, {"content", content}, {"timestamp", stamp}}) + "\n";
}

// ---- sessions the list does not name ----

// A run killed between a new session's first line and its listing: the session
// is listed from its own lines, is the latest when it is the newest, and is
// written into the list and the index. A file without a record is left out, and
// a listing with nothing unlisted writes nothing.
TEST_F(Store, SessionFilesTheListDoesNotNameAreListedAndWrittenDown) {
    clock.set_offset(1);
    store.save_message(project, "older", as_message(user("first talk")));
    store.update_session_title(project, "older", "First talk");
    const std::string listed_only = read_bytes(project_dir(project) / "metadata.json");
    EXPECT_EQ(ids_of(store.get_all_sessions(project)), std::vector<std::string>{"older"});
    EXPECT_EQ(read_bytes(project_dir(project) / "metadata.json"), listed_only);

    write_bytes(session_path("cut"), record_line("user", "the cut one", "2026-01-02T03:05:00.000000") +
                                         record_line("assistant", "half", "2026-01-02T03:05:01.000000"));
    write_bytes(session_path("empty"), "");

    const std::vector<SessionEntry> sessions = store.get_all_sessions(project);
    ASSERT_EQ(ids_of(sessions), (std::vector<std::string>{"cut", "older"}));
    EXPECT_EQ(sessions[0].started, "2026-01-02T03:05:00.000000");
    EXPECT_EQ(sessions[0].last_message, "2026-01-02T03:05:01.000000");
    EXPECT_EQ(sessions[0].message_count, 2);
    EXPECT_FALSE(sessions[0].title.has_value());
    EXPECT_EQ(sessions[1].title, "First talk");  // the listed ones as they were
    EXPECT_EQ(store.get_latest_session(project), "cut");
    EXPECT_EQ(store.get_session_first_message(project, "cut"), "the cut one");

    EXPECT_EQ(entry("cut")["message_count"], 2);
    EXPECT_EQ(entry("older")["title"], "First talk");
    const Json projects = index()["projects"];
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["last_session"], "cut");
    EXPECT_EQ(projects[0]["last_active"], "2026-01-02T03:05:01.000000");
    EXPECT_EQ(projects[0]["session_count"], 2);

    // Now listed: the next save goes on with the entry, and nothing is listed twice.
    store.save_message(project, "cut", as_message(user("going on")));
    EXPECT_EQ(ids_of(store.get_all_sessions(project)), (std::vector<std::string>{"cut", "older"}));
    EXPECT_EQ(entry("cut")["message_count"], 3);
    EXPECT_EQ(entry("cut")["started"], "2026-01-02T03:05:00.000000");
}

// A project whose first session was cut before any listing: the project folder
// names its project from the first save on, so the project is listed with its
// session; a folder an older run left without a session list is found by its
// own project's --continue and listed from then on.
TEST_F(Store, AProjectWhoseFirstSessionWasNeverListedIsFound) {
    const std::string fresh = "/work/fresh";
    store.save_message(project, "s", as_message(user("elsewhere")));
    store.save_message(fresh, "first", as_message(user("hello fresh")));
    // What a kill right after the first line leaves: the list names the project,
    // no session, and the index does not name the project.
    Json listed = metadata(fresh);
    listed["sessions"] = Json::array();
    write_bytes(project_dir(fresh) / "metadata.json", common::dumps(listed));
    Json others = Json::array();
    const Json both = index()["projects"];
    ASSERT_EQ(both.size(), 2u);
    for (const Json& entry : both)
        if (entry["path"] == project) others.push_back(entry);
    write_bytes(home.vantu() / "index.json", common::dumps(Json{{"projects", others}}));

    const std::vector<ProjectEntry> projects = store.get_all_projects();
    ASSERT_EQ(ids_of(projects).size(), 2u);
    EXPECT_THAT(ids_of(projects), ::testing::UnorderedElementsAre(project, fresh));
    EXPECT_EQ(ids_of(store.get_all_sessions(fresh)), std::vector<std::string>{"first"});
    EXPECT_EQ(index()["projects"].size(), 2u);  // written down on the way

    // No session list at all: the project's own look finds the session.
    const std::string old = "/work/old";
    fs::create_directories(project_dir(old));
    write_bytes(session_path("kept", old), record_line("user", "from before", "2026-01-02T03:04:06.000000"));
    EXPECT_EQ(store.get_latest_session(old), "kept");
    EXPECT_EQ(metadata(old)["project_path"], old);
    EXPECT_THAT(ids_of(store.get_all_projects()), ::testing::UnorderedElementsAre(project, fresh, old));
}

// ---- torn tails ----

// A ".torn" name held by a file we may not append to is stepped past like one
// that is not a regular file; the names tried are bounded, and running out of
// them fails the save with the cut-off bytes still in place.
TEST_F(Store, TornBytesStepPastAFileThatCannotBeAppendedTo) {
    const std::string torn_record = "{\"role\": \"user\", \"content\": \"cut sh";
    const fs::path file = session_path("t");
    store.save_message(project, "t", as_message(user("kept")));
    std::FILE* f = std::fopen(file.c_str(), "a");
    std::fputs(torn_record.c_str(), f);
    std::fclose(f);
    fs::path torn = file;
    torn += ".torn";
    const UnwritableFile unwritable(torn, "someone else's\n");
    if (!unwritable.usable()) GTEST_SKIP() << "no file here can be made unwritable for this user";

    ::testing::internal::CaptureStderr();
    ASSERT_NO_THROW(store.save_message(project, "t", as_message(assistant("after"))));
    const std::string warning = ::testing::internal::GetCapturedStderr();
    fs::path next = file;
    next += ".torn.1";
    EXPECT_EQ(read_bytes(next), torn_record);
    EXPECT_EQ(read_bytes(torn), "someone else's\n");
    EXPECT_THAT(warning, HasSubstr("moved to " + next.string() + "."));
    EXPECT_EQ(entry("t")["message_count"], 2);

    // Every name taken: the save fails and the torn bytes stay where they were.
    fs::remove(next);
    for (int n = 1; n < 100; ++n) fs::create_directories(fs::path(file.string() + ".torn." + std::to_string(n)));
    f = std::fopen(file.c_str(), "a");
    std::fputs(torn_record.c_str(), f);
    std::fclose(f);
    const std::string before = read_bytes(file);
    try {
        store.save_message(project, "t", as_message(user("lost")));
        ADD_FAILURE() << "the save went through";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("no free name"));
    }
    EXPECT_EQ(read_bytes(file), before);
}

// ---- locks left by a dead run ----

// A lock held by a child of a dead holder (forked, not yet on its own program):
// the claim waits for it and takes the session once the child lets go; a lock
// such a child never lets go is refused after a short wait, naming the dead pid.
TEST_F(Store, ALockWhoseHolderIsDeadIsWaitedForBriefly) {
    for (const bool child_lets_go : {true, false}) {
        SCOPED_TRACE(child_lets_go ? "the child lets go" : "the child keeps it");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            HistoryManager other;
            auto claim = other.claim_session(project, "s");
            const pid_t child = ::fork();  // shares the lock, as a child before its exec does
            if (child == 0) {
                const pid_t told = claim ? ::getpid() : 0;
                if (::write(ready[1], &told, sizeof told) != sizeof told) ::_exit(2);
                if (child_lets_go) ::usleep(100 * 1000);  // the gap between a fork and its exec
                else ::pause();
                ::_exit(0);
            }
            ::_exit(0);  // the holder dies at once; its child still holds the lock
        }
        ::close(ready[1]);
        pid_t child = 0;
        ASSERT_EQ(::read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(ready[0]);
        ASSERT_GT(child, 0);
        // The holder is gone before the claim; left unreaped in the first case, as
        // a zombie holds nothing either.
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, holder, &info, WEXITED | (child_lets_go ? WNOWAIT : 0)), 0);

        pid_t named = -1;
        auto claim = store.claim_session(project, "s", &named);
        if (child_lets_go) {
            EXPECT_NE(claim, nullptr);
            int status = 0;
            ::waitpid(holder, &status, 0);
        } else {
            EXPECT_EQ(claim, nullptr);
            EXPECT_EQ(named, holder);
            ::kill(child, SIGKILL);  // now it lets go too
            EXPECT_NE(store.claim_session(project, "s"), nullptr);
        }
    }
}

}  // namespace
}  // namespace vantu::sessions
