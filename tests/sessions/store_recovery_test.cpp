// What the store recovers after a run was cut short or its files were damaged:
// sessions whose listing never got written, torn tails and tails of any size
// where the usual names are taken, projects whose stored path was altered, and
// locks a dead run left to a child it forked; and the largest line saving writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/project_folders.hpp"
#include "fakes/peak_memory.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_file.hpp"
#include "sessions/session_lock.hpp"
#include "sessions/sessions_test_support.hpp"
#include "sessions/store_fixture.hpp"
#include "sessions/store_records.hpp"

namespace vantu::sessions {
namespace {

namespace fs = std::filesystem;
using testing::as_message;
using testing::assistant;
using ::testing::HasSubstr;
using testing::kept_as;
using testing::read_bytes;
using testing::Store;
using testing::tool_result;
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

std::vector<std::string> contents_of(const Json& records) {
    std::vector<std::string> contents;
    for (const Json& record : records) contents.push_back(record.value("content", ""));
    return contents;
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

// A ".torn" name held by a file vantu did not make is stepped past like one it
// cannot write: a hard link to a user's file (which would get the torn bytes
// appended) and a file of another owner. The file at the name is left as it was.
TEST_F(Store, TornBytesStepPastANameHeldByAFileVantuDidNotMake) {
    const std::string torn_record = "{\"role\": \"user\", \"content\": \"cut sh";
    const fs::path users_file = home.path() / "notes.txt";
    struct Case {
        std::string name;
        bool other_owner;  // else a hard link to the user's file
    };
    int n = 0;
    for (const Case& c : {Case{"a hard link to a user's file", false}, Case{"a file of another owner", true}}) {
        SCOPED_TRACE(c.name);
        const std::string id = "held" + std::to_string(++n);
        const fs::path file = session_path(id);
        const fs::path torn = file.string() + ".torn";
        store.save_message(project, id, as_message(user("kept")));
        write_bytes(users_file, "the user's notes\n");
        if (c.other_owner) {
            write_bytes(torn, "the user's notes\n");
            if (::geteuid() != 0 || ::chown(torn.c_str(), 65534, 65534) != 0) {
                std::printf("skipped: only root can give a file to another owner here\n");
                continue;
            }
        } else {
            fs::create_hard_link(users_file, torn);
        }
        std::FILE* f = std::fopen(file.c_str(), "a");
        std::fputs(torn_record.c_str(), f);
        std::fclose(f);

        ::testing::internal::CaptureStderr();
        ASSERT_NO_THROW(store.save_message(project, id, as_message(assistant("after"))));
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_bytes(file.string() + ".torn.1"), torn_record);
        EXPECT_THAT(warning, HasSubstr("moved to " + file.string() + ".torn.1."));
        EXPECT_EQ(read_bytes(torn), "the user's notes\n");
        EXPECT_EQ(read_bytes(users_file), "the user's notes\n");
        EXPECT_EQ(contents_of(store.load_session(project, id)), (std::vector<std::string>{"kept", "after"}));
    }
}

// A session file's last line without its line break that holds no record (a
// run of NUL bytes a crash left, a line longer than saving writes) is read as no
// record, and cut off before the next save into ".torn" a piece at a time: its
// bytes kept, its runs of NUL bytes as holes. Such a line that has its line
// break is skipped where it stands, and the records after it are resumed.
// However long the line, reading and saving cost what the other lines cost: the
// work runs in a child whose peak is measured.
TEST_F(Store, ATailIsSetAsideInPiecesWithItsNulRunsAsHoles) {
    const std::string cut_record = "{\"role\": \"user\", \"content\": \"cut";
    struct Case {
        std::string name;
        std::string bytes;        // the tail's first bytes,
        off_t nul_bytes = 0;      // then this many NUL bytes, left as a hole,
        std::size_t x_bytes = 0;  // then this many x's
        std::string last_bytes;   // then these
        std::string resumed;      // the content of a record among them resumed (none: it is all tail)
    };
    const std::vector<Case> cases = {
        {"5 GB of NUL bytes", "", off_t{5} << 30, 0, "", ""},
        {"a record cut short, then 64 MiB of NUL bytes", cut_record, off_t{64} << 20, 0, "", ""},
        {"a line of NUL bytes, then records", std::string(3, '\0') + "\n", 0, 0,
         common::dumps(Json{{"role", "user"}, {"content", "after the NUL bytes"}}) + "\n", "after the NUL bytes"},
        {"a line past the largest line", "", 0, kLargestLineBytes + 1, "", ""},
        {"a line past the largest line, then a record", "", 0, kLargestLineBytes + 1,
         "\n" + common::dumps(Json{{"role", "user"}, {"content", "after the long line"}}) + "\n",
         "after the long line"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "tail" + std::to_string(++n);
        const fs::path file = session_path(id);
        store.save_message(project, id, as_message(user("kept 1")));
        store.save_message(project, id, as_message(assistant("kept 2")));
        const off_t lines_end = static_cast<off_t>(fs::file_size(file));
        {
            std::FILE* f = std::fopen(file.c_str(), "ab");
            ASSERT_NE(f, nullptr);
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            std::fclose(f);
        }
        if (c.nul_bytes > 0) {
            const off_t size = lines_end + static_cast<off_t>(c.bytes.size()) + c.nul_bytes;
            ASSERT_EQ(::truncate(file.c_str(), size), 0);
        }
        if (c.x_bytes > 0) {
            std::FILE* f = std::fopen(file.c_str(), "ab");
            const std::string piece(1u << 20, 'x');
            for (std::size_t left = c.x_bytes; left > 0; left -= std::min(left, piece.size()))
                std::fwrite(piece.data(), 1, std::min(left, piece.size()), f);
            std::fputs(c.last_bytes.c_str(), f);
            std::fclose(f);
        } else if (!c.last_bytes.empty()) {
            std::FILE* f = std::fopen(file.c_str(), "ab");
            std::fwrite(c.last_bytes.data(), 1, c.last_bytes.size(), f);
            std::fclose(f);
        }
        const off_t tail_size = static_cast<off_t>(fs::file_size(file)) - lines_end;
        const std::string kept = c.resumed.empty() ? "" : c.resumed + "|";
        const std::string damaged = c.resumed.empty() ? "" : read_bytes(file);

        ::testing::internal::CaptureStderr();
        const fakes::ChildRun run = fakes::run_measuring_memory([&] {
            std::string seen;
            for (const Json& record : store.load_session(project, id))
                seen += record["content"].get<std::string>() + "|";
            store.save_message(project, id, as_message(user("after")));
            return seen;
        });
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.text, "kept 1|kept 2|" + kept);
        EXPECT_LT(run.peak_kib - run.start_kib, 48u * 1024) << "peak " << run.peak_kib << " KiB";
        EXPECT_THAT(warning, HasSubstr("Skipped damaged line 3 of " + file.string() + ";"));

        std::vector<std::string> contents = {"kept 1", "kept 2"};
        if (!c.resumed.empty()) contents.push_back(c.resumed);
        contents.push_back("after");
        EXPECT_EQ(contents_of(store.load_session(project, id)), contents);
        const fs::path torn = file.string() + ".torn";
        struct stat st {};
        if (!c.resumed.empty()) {
            // Ended by its line break, the damaged line stays where it was.
            EXPECT_EQ(entry(id)["message_count"], 5);
            EXPECT_NE(::stat(torn.c_str(), &st), 0);
            const std::string after = read_bytes(file);
            EXPECT_TRUE(after.compare(0, damaged.size(), damaged) == 0);
            EXPECT_NE(after.find("\"after\"", damaged.size()), std::string::npos);
            EXPECT_THAT(warning, ::testing::Not(HasSubstr(".torn")));
            continue;
        }
        EXPECT_EQ(entry(id)["message_count"], 3);
        ASSERT_EQ(::stat(torn.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, tail_size);
        EXPECT_THAT(warning, HasSubstr("The last line of " + file.string() + " "));
        EXPECT_THAT(warning, HasSubstr("moved to " + torn.string() + "."));
        if (c.nul_bytes > 0) {
            // The NUL bytes take no room: a hole, not blocks of zeros.
            EXPECT_LT(st.st_blocks * 512, 1 << 20) << st.st_blocks << " blocks";
            std::string start(c.bytes.size() + 16, 'z');
            std::FILE* f = std::fopen(torn.c_str(), "rb");
            ASSERT_EQ(std::fread(start.data(), 1, start.size(), f), start.size());
            std::fclose(f);
            EXPECT_EQ(start, c.bytes + std::string(16, '\0'));
        } else {
            EXPECT_EQ(read_bytes(torn), c.bytes + std::string(c.x_bytes, 'x') + c.last_bytes);
        }
        fs::remove(torn);
    }

    // A session that is all one damaged line reads as no records and no first
    // message, and is listed, as cheaply.
    write_bytes(session_path("all-tail"), "");
    ASSERT_EQ(::truncate(session_path("all-tail").c_str(), off_t{5} << 30), 0);
    const std::size_t listed = store.get_all_sessions(project).size();
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        return "[" + store.get_session_first_message(project, "all-tail") + "] " +
               std::to_string(store.load_session(project, "all-tail").size()) + " " +
               std::to_string(store.get_all_sessions(project).size());
    });
    EXPECT_EQ(run.text, "[] 0 " + std::to_string(listed));
    EXPECT_LT(run.peak_kib - run.start_kib, 48u * 1024) << "peak " << run.peak_kib << " KiB";
}

// ---- the largest line ----

// Saving writes no line past the largest line: a message whose line would pass
// it keeps the start of its content that fits and says how much was left out,
// and the session reads back whole, the message after it included. A message
// within the bound is kept as it is.
TEST_F(Store, AMessagePastTheLargestLineIsKeptCutWithANote) {
    // Control characters take six bytes each in the line: 16 MiB of them pass the bound.
    const std::string within(1u << 20, '\x01');
    const std::string past(16u << 20, '\x01');
    store.save_message(project, "big", as_message(user(within)));
    store.save_message(project, "big", as_message(tool_result("call_1", past)));
    store.save_message(project, "big", as_message(assistant("after")));

    std::size_t longest = 0;
    for_each_session_line(session_path("big"),
                          [&](std::string_view line) { longest = std::max(longest, line.size()); });
    EXPECT_LE(longest, kLargestLineBytes);
    EXPECT_GT(longest, kLargestLineBytes / 2);  // cut to what fits, not far below it
    const Json records = store.load_session(project, "big");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["content"], within);
    const std::string kept = records[1]["content"].get<std::string>();
    const std::size_t start = kept.find_first_not_of('\x01');
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(kept.substr(start), "\n[" + std::to_string(past.size() - start) +
                                      " more bytes of this message were left out: it was too large to keep in the "
                                      "session file]");
    EXPECT_EQ(records[1]["tool_call_id"], "call_1");
    EXPECT_EQ(records[2]["content"], "after");
    EXPECT_EQ(entry("big")["message_count"], 3);
}

// ---- projects whose stored path was altered ----

// A folder named with bytes that are not UTF-8 (Latin-1) is stored with U+FFFD
// in their place. Every way in with the stored path finds the project's own
// folder by its stored id, going on saves into it, and no other folder is made,
// also when the index does not list the project yet or is rebuilt.
TEST_F(Store, AProjectInAFolderNamedInLatin1IsFoundByItsStoredId) {
    const std::string latin1 =
        "/work/Donn\xe9"
        "es";
    store.save_message(latin1, "s", as_message(user("bonjour")));
    store.save_message(latin1, "s", as_message(assistant("salut")));
    const fs::path folder = project_dir(latin1);
    ASSERT_TRUE(fs::is_directory(folder));
    const auto folders = [&] {
        std::vector<std::string> names;
        for (const auto& it : fs::directory_iterator(home.vantu() / "projects")) names.push_back(it.path().filename());
        return names;
    };

    const std::string stored =
        "/work/Donn\xef\xbf\xbd"
        "es";
    for (const std::string way : {"listed", "unlisted", "rebuilt"}) {
        SCOPED_TRACE(way);
        if (way == "unlisted") write_bytes(home.vantu() / "index.json", common::dumps(empty_index()));
        if (way == "rebuilt") {
            fs::remove(home.vantu() / "index.json");
            HistoryManager rebuilding{clock};
        }
        const std::vector<ProjectEntry> projects = store.get_all_projects();
        ASSERT_EQ(projects.size(), 1u);
        EXPECT_EQ(projects[0].path, stored);
        EXPECT_EQ(projects[0].id, folder.filename().string());
        EXPECT_EQ(store.find_project_by_name("donn")->path, stored);
        EXPECT_EQ(ids_of(store.get_all_sessions(stored)), std::vector<std::string>{"s"});
        EXPECT_EQ(store.get_latest_session(stored), "s");
        EXPECT_EQ(store.get_session_first_message(stored, "s"), "bonjour");
        EXPECT_EQ(contents_of(store.load_session(stored, "s")).size(), way == "listed" ? 2u : 3u);
        EXPECT_EQ(folders(), std::vector<std::string>{folder.filename().string()});
        if (way != "listed") continue;

        store.save_message(stored, "s", as_message(user("encore")));
        EXPECT_EQ(contents_of(store.load_session(latin1, "s")),
                  (std::vector<std::string>{"bonjour", "salut", "encore"}));
        ASSERT_EQ(index()["projects"].size(), 1u);
        EXPECT_EQ(index()["projects"][0]["id"], folder.filename().string());
        EXPECT_EQ(index()["projects"][0]["message_count"], 3);
        EXPECT_EQ(metadata(latin1)["project_path"], stored);
    }
}

// Two folders whose Latin-1 names store alike: each listed project, looked at
// in its own folder (common::FolderOfProject), gives its own sessions, and
// going on saves into that folder only.
TEST_F(Store, TwoProjectsWhosePathsStoreAlikeAreEachReadInTheirOwnFolder) {
    const std::string acute =
        "/work/Donn\xe9"
        "es";
    const std::string grave =
        "/work/Donn\xe8"
        "es";
    store.save_message(acute, "s-acute", as_message(user("acute")));
    clock.set_offset(1);
    store.save_message(grave, "s-grave", as_message(user("grave")));
    const std::string stored =
        "/work/Donn\xef\xbf\xbd"
        "es";
    const std::vector<ProjectEntry> projects = store.get_all_projects();
    ASSERT_EQ(ids_of(projects), (std::vector<std::string>{stored, stored}));
    for (const ProjectEntry& project : projects) {
        const bool is_acute = project.id == project_dir(acute).filename().string();
        SCOPED_TRACE(is_acute ? "acute" : "grave");
        const std::string own = is_acute ? "s-acute" : "s-grave";
        const common::FolderOfProject folder(project.path, project.id);
        EXPECT_EQ(ids_of(store.get_all_sessions(stored)), std::vector<std::string>{own});
        EXPECT_EQ(store.get_latest_session(stored), own);
        store.save_message(stored, own, as_message(user("again")));
        EXPECT_EQ(contents_of(store.load_session(is_acute ? acute : grave, own)),
                  (std::vector<std::string>{is_acute ? "acute" : "grave", "again"}));
    }
}

// ---- what is kept aside ----

// Things put one after another where the store's files belong are each kept
// under a name of their own, which the warning gives; none is replaced by a
// later one or removed.
TEST_F(Store, EveryThingKeptAsideStaysUnderItsOwnName) {
    store.save_message(project, "s1", as_message(user("first")));
    const fs::path lock = home.vantu() / ".index.json.lock";
    const fs::path index_file = home.vantu() / "index.json";
    struct Step {
        std::string name;
        fs::path place;
        std::function<void()> put;
        std::function<bool(const fs::path&)> is;
    };
    const std::vector<Step> steps = {
        {"a folder holding a file at the lock", lock,
         [&] {
             fs::remove(lock);
             fs::create_directories(lock);
             write_bytes(lock / "precious1.txt", "precious one");
         },
         [](const fs::path& at) { return read_bytes(at / "precious1.txt") == "precious one"; }},
        {"a FIFO at the lock", lock,
         [&] {
             fs::remove(lock);
             ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         },
         [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }},
        {"a damaged index", index_file, [&] { write_bytes(index_file, "{oops"); },
         [](const fs::path& at) { return fs::is_regular_file(at) && read_bytes(at) == "{oops"; }},
        {"the index damaged again", index_file, [&] { write_bytes(index_file, "[\"again\"]"); },
         [](const fs::path& at) { return fs::is_regular_file(at) && read_bytes(at) == "[\"again\"]"; }},
    };
    std::vector<fs::path> kept;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].put();
        clock.set_offset(static_cast<long long>(i) + 1);
        ::testing::internal::CaptureStderr();
        store.save_message(project, "s1", as_message(user("step " + std::to_string(i))));
        const std::string warning = ::testing::internal::GetCapturedStderr();
        const fs::path aside = kept_as(warning);
        EXPECT_EQ(aside.parent_path(), steps[i].place.parent_path()) << warning;
        EXPECT_EQ(aside.filename().string().rfind(steps[i].place.filename().string() + ".bad", 0), 0u) << warning;
        kept.push_back(aside);
        for (std::size_t earlier = 0; earlier <= i; ++earlier)
            EXPECT_TRUE(steps[earlier].is(kept[earlier])) << steps[earlier].name << " at " << kept[earlier];
    }
    EXPECT_EQ(std::set<fs::path>(kept.begin(), kept.end()).size(), kept.size());
    EXPECT_EQ(contents_of(store.load_session(project, "s1")),
              (std::vector<std::string>{"first", "step 0", "step 1", "step 2", "step 3"}));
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
