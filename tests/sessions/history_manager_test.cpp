/*
 * Exercises a store that keeps conversations on disk: a file of JSON records, one per line, for a
 * session, a metadata.json list for a project folder and one index.json over the projects. Most
 * tests drive it through the Store fixture, with its temporary home and settable clock, and
 * compare raw bytes, parsed JSON and captured warnings with values written by hand. Damage is
 * planted straight in the files, after which reads have to leave them alone and the next save has
 * to repair them. Later tests add listeners, threads and forked processes sharing one folder. A
 * clock offset must be set before the save whose stamp or list position is checked.
 */
#include "sessions/history_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "account/backend_sync.hpp"
#include "common/hashing.hpp"
#include "common/json_read.hpp"
#include "common/temp_files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/file_size_limit.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/temp_writers.hpp"
#include "sessions/mirror_listener.hpp"
#include "sessions/session_file.hpp"
#include "sessions/session_lock.hpp"
#include "sessions/sessions_test_support.hpp"
#include "sessions/store_fixture.hpp"

namespace vantu::sessions {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Store;

// Collects one text member of every entry in list order, so a single comparison checks both which
// entries are there and how they are sorted. Callers pass "path" for projects and "content" for
// records. The member has to exist in each entry, because operator[] on a const JSON object cannot
// add a missing one.
std::vector<std::string> ids_of(const Json& list, const char* key = "id") {
    std::vector<std::string> ids;
    for (const Json& entry : list) ids.push_back(entry[key].get<std::string>());
    return ids;
}

// Splits at line feeds and drops them. A final line feed ends the last line without adding an
// empty one, so "a\nb\n" and "a\nb" both give two lines; a blank line in between comes back as an
// empty string, and an empty file gives no lines.
std::vector<std::string> file_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = read_bytes(file);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Where no line feed is left, end is npos and end - start is far larger than the rest of
        // the text; substr then simply stops at the end of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A child process running `body`, which tells it is ready by calling the given
// function with one byte and never returns. Answers the child and that byte.
struct ReadyChild {
    // Stays -1 when the pipe or the fork failed or no byte arrived. Callers must assert that it is
    // above 0 before they pass it to kill, since kill(-1, ...) signals every process the user may
    // signal.
    pid_t pid = -1;
    // Chosen by the child, so it can carry a small result besides "ready": the claim test sends 1
    // for a claim it got and 0 for one it did not get.
    char byte = 0;
};

// The pipe is the signal. The parent blocks in read until the child has written its byte, or has
// ended and so closed the last write end, which makes read return 0. The child leaves through
// _exit, so it never falls back into the test runner and runs none of the exit handlers copied
// from the parent.
ReadyChild fork_until_ready(const std::function<void(const std::function<void(char)>& ready)>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        body([&](char byte) {
            // A byte that cannot be written ends the child with status 2; the pipe then closes and
            // the parent's read returns instead of waiting on.
            if (::write(pipe_ends[1], &byte, 1) != 1) ::_exit(2);
        });
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    // The parent's own write end has to be closed before the read below: while it stayed open, a
    // child that died without writing would leave the parent waiting forever.
    ReadyChild started{child, 0};
    // A failed fork short-circuits past the read, as there is nobody to write. Both kinds of
    // failure end in pid -1, the one value callers need to look for.
    if (child < 0 || ::read(pipe_ends[0], &started.byte, 1) != 1) started.pid = -1;
    ::close(pipe_ends[0]);
    return started;
}

// SIGKILL cannot be caught, so the child gets no chance to finish a write or run a destructor.
// waitpid returns once the process has ended and its descriptors are closed, so locks tied to them
// are gone before the caller looks at the store again.
void kill_and_reap(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// ---- layout and project index ----

TEST_F(Store, FirstConstructionLaysOutTheDataFolder) {
    // The store is a member of the fixture and exists before the test body runs, so these lines
    // look at what construction alone left on disk.
    EXPECT_EQ(store.vantu_home, home.vantu());
    EXPECT_EQ(store.projects_dir, home.vantu() / "projects");
    EXPECT_EQ(store.index_file, home.vantu() / "index.json");
    // The whole text is compared: an empty index is indented by two spaces and has no final line
    // feed. Other tests compare index bytes in the same way, so the layout is part of what must
    // stay stable.
    EXPECT_EQ(read_bytes(home.vantu() / "index.json"), "{\n  \"projects\": []\n}");
    EXPECT_EQ(mode_of(home.vantu()), 0700u);
    EXPECT_EQ(mode_of(home.vantu() / "projects"), 0700u);

    // An existing index is never touched by construction, whatever it holds.
    for (const std::string content : {"", "{broken", "{\"projects\": [1]}"}) {
        // An empty file, text that does not parse, and valid JSON with an entry of the wrong type.
        // Equal bytes afterwards show that construction neither repairs them nor moves them aside,
        // while a missing index is written at once by a new store.
        write_bytes(home.vantu() / "index.json", content);
        HistoryManager again(clock);
        EXPECT_EQ(read_bytes(home.vantu() / "index.json"), content);
    }
}

// The id is the first 12 hex digits of the MD5 of the raw path text. Nothing is normalised first,
// so "/work/app" and "/work/app/" are two projects; changing that would cut existing folders off
// from their paths.
TEST_F(Store, ProjectHashIsTheMd5PrefixOfThePathAsGiven) {
    EXPECT_EQ(HistoryManager::get_project_hash("/work/app"), common::md5_hex("/work/app").substr(0, 12));
    EXPECT_NE(HistoryManager::get_project_hash("/work/app"), HistoryManager::get_project_hash("/work/app/"));
    EXPECT_EQ(HistoryManager::get_project_hash("/w\u00fcrk").size(), 12u);

    // Asking for the folder creates it at once, open to its owner alone, but does not enter the
    // project in the index. That takes a save, so the project list is still empty below.
    const fs::path dir = store.get_project_dir("/never/saved");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(store.get_all_projects().empty());
}

TEST_F(Store, IndexKeepsProjectsMostRecentFirstAndCountsSessions) {
    store.save_message("/p/a", "s1", as_message(user("one")));
    clock.set_offset(1);
    store.save_message("/p/b/", "s2", as_message(user("two")));
    EXPECT_EQ(ids_of(to_json(store.get_all_projects()), "path"), (std::vector<std::string>{"/p/b/", "/p/a"}));

    // Offsets 2 and 3 make /p/a the most recent again. Its sessions are now s1 and s3, hence a
    // session_count of 2, and s3 holds one user and one assistant record, hence a message_count of
    // 2.
    clock.set_offset(2);
    store.save_message("/p/a", "s3", as_message(user("three")));
    clock.set_offset(3);
    store.save_message("/p/a", "s3", as_message(assistant("four")));
    const Json projects = to_json(store.get_all_projects());
    EXPECT_EQ(ids_of(projects, "path"), (std::vector<std::string>{"/p/a", "/p/b/"}));

    const Json& a = projects[0];
    // Member order is checked as well as member names: the JSON type keeps members in the order
    // they were added, and the byte comparisons of index.json depend on that order.
    std::vector<std::string> keys;
    for (const auto& item : a.items()) keys.push_back(item.key());
    EXPECT_THAT(keys,
                ElementsAre("id", "name", "path", "last_session", "last_active", "message_count", "session_count"));
    EXPECT_EQ(a["id"], HistoryManager::get_project_hash("/p/a"));
    EXPECT_EQ(a["name"], "a");
    EXPECT_EQ(a["last_session"], "s3");
    // The clock starts at 03:04:05, so the offset of 3 seconds set before the last save gives
    // 03:04:08.
    EXPECT_EQ(a["last_active"], "2026-01-02T03:04:08");
    EXPECT_EQ(a["message_count"], 2);  // the last saved session's count, not a total
    EXPECT_EQ(a["session_count"], 2);
    EXPECT_EQ(projects[1]["name"], "b");  // trailing separators ignored
    EXPECT_EQ(projects[1]["session_count"], 1);
}

TEST_F(Store, StoredTimesCarryMicrosecondsOnlyWhenThereAreAny) {
    clock.set_offset(0, 0);
    store.save_message(project, "a", as_message(user("x")));
    // The second argument counts microseconds, so 5 becomes the six-digit fraction ".000005",
    // while 0 leaves the fraction out altogether. Text comparison still puts the two in order of
    // time, because the shorter stamp is a prefix of the longer one.
    clock.set_offset(0, 5);
    store.save_message(project, "b", as_message(user("y")));
    EXPECT_EQ(entry("a")["last_message"], "2026-01-02T03:04:05");
    EXPECT_EQ(entry("b")["last_message"], "2026-01-02T03:04:05.000005");
    EXPECT_EQ(ids_of(metadata()["sessions"]), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Store, SessionListKeepsEqualTimesInOrderAndRemakesALostEntry) {
    store.save_message(project, "a", as_message(user("1")));
    store.save_message(project, "b", as_message(user("1")));
    clock.set_offset(1);
    store.save_message(project, "c", as_message(user("1")));
    // c was saved a second later and comes first. a and b have the same time and keep the order in
    // which they were first saved, so the sort has to be stable.
    EXPECT_EQ(ids_of(metadata()["sessions"]), (std::vector<std::string>{"c", "a", "b"}));

    // An entry removed by hand comes back with the time of the save that remakes it.
    Json meta = metadata();
    // The list reads c, a, b at this point, so index 1 is a. The result is written back as a
    // well-formed list, which makes this a lost entry rather than a damaged file.
    meta["sessions"].erase(1);
    write_bytes(project_dir(project) / "metadata.json", common::dumps_file(meta));
    clock.set_offset(2);
    store.save_message(project, "a", as_message(user("2")));
    EXPECT_EQ(ids_of(metadata()["sessions"]), (std::vector<std::string>{"a", "c", "b"}));
    // The remade entry starts at the time of this save, offset 2 and thus 03:04:07, even though
    // the file holds an older record. The count is 2 all the same, because it comes from the lines
    // of the file.
    EXPECT_EQ(entry("a")["started"], "2026-01-02T03:04:07");
    EXPECT_EQ(entry("a")["message_count"], 2);
}

TEST_F(Store, FindsProjectsByNameExactFirstThenBySubstring) {
    store.save_message("/x/app", "s", as_message(user("1")));
    clock.set_offset(1);
    store.save_message("/y/webapp", "s", as_message(user("2")));
    clock.set_offset(2);
    store.save_message("/old/api", "s", as_message(user("3")));
    clock.set_offset(3);
    store.save_message("/new/api", "s", as_message(user("4")));

    // A lookup and the path it should find, or no path when nothing fits.
    struct Case {
        std::string name;
        std::optional<std::string> path;
    };
    // Case is ignored. "App" finds /x/app as an exact match although the more recent webapp
    // contains it, and "web" fits by substring. "API" is the name of two projects and the more
    // recent one wins. An empty name is part of every name, so it gives the most recent project of
    // all.
    for (const Case& c : std::vector<Case>{{"App", "/x/app"},
                                           {"web", "/y/webapp"},
                                           {"API", "/new/api"},
                                           {"nothing", std::nullopt},
                                           {"", "/new/api"}}) {
        const auto found = store.find_project_by_name(c.name);
        // An assertion rather than an expectation: when it holds, a found project implies an
        // expected path, so *c.path below has a value.
        ASSERT_EQ(found.has_value(), c.path.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->path, *c.path) << c.name;
        }
    }
}

TEST_F(Store, NonAsciiPathsStayReadableAndTheFilesStayAscii) {
    const std::string path = "/home/j\u00fcrgen/\u30d7\u30ed\u30b8\u30a7\u30af\u30c8";
    // Picks text that is awkward for a file of one record per line: a two-byte character, one
    // beyond U+FFFF and a line feed inside the content.
    store.save_message(path, "s", as_message(user("caf\u00e9 \U0001F600\nsecond line")));
    const std::string index_text = read_bytes(home.vantu() / "index.json");
    EXPECT_NE(index_text.find("\\u30d7"), std::string::npos);
    for (const fs::path& file :
         {home.vantu() / "index.json", project_dir(path) / "metadata.json", session_path("s", path)}) {
        const std::string text = read_bytes(file);
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there, pass
        // the test against 0x80 and hide a non-ASCII byte.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << file;
    }
    EXPECT_EQ(store.get_all_projects()[0].name, "\u30d7\u30ed\u30b8\u30a7\u30af\u30c8");
    EXPECT_EQ(store.load_session(path, "s")[0]["content"], "caf\u00e9 \U0001F600\nsecond line");
    // The line feed in the content is stored as an escape, so the record stays on one line.
    // Counting, skipping and repairing all take a line feed to be the end of a record.
    EXPECT_EQ(file_lines(session_path("s", path)).size(), 1u);
    EXPECT_NE(read_bytes(session_path("s", path)).find("\\ud83d\\ude00"), std::string::npos);
}

TEST_F(Store, DamagedIndexIsReadFromTheProjectFoldersAndRepairedByTheNextSave) {
    store.save_message("/p/one", "s1", as_message(user("a")));
    clock.set_offset(1);
    store.save_message("/p/two", "s2", as_message(user("b")));
    clock.set_offset(2);
    store.save_message("/p/two", "s3", as_message(user("c")));
    // Makes a folder without any saved session. A rebuild learns nothing from it, so this project
    // must stay out of the exact project lists checked below.
    store.get_project_dir("/p/never-saved");
    const fs::path index_file = home.vantu() / "index.json";
    std::vector<std::pair<fs::path, const Damage*>> kept;  // each damage and where it was kept

    for (const Damage& damage : damaged_indexes()) {
        SCOPED_TRACE(damage.name);
        damage.apply(index_file);
        // Readers list every project from the folders and write nothing.
        ::testing::internal::CaptureStderr();
        const Json listed = to_json(store.get_all_projects());
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(warning, HasSubstr("index.json is damaged")) << warning;
        // A superset is asked for because the rounds differ: the first knows /p/one and /p/two,
        // and from the second round on /p/three is there too, saved at the end of the round
        // before.
        EXPECT_THAT(ids_of(listed, "path"), IsSupersetOf({"/p/two", "/p/one"}));
        // A damage without bytes is a folder standing where the index should be, and reads back as
        // "<folder>". Either way the damage must still be in place after the two reads.
        EXPECT_EQ(damage.read(index_file), damage.bytes ? *damage.bytes : "<folder>");
        ASSERT_TRUE(store.find_project_by_name("two").has_value());
        EXPECT_EQ(store.find_project_by_name("two")->path, "/p/two");

        // Offset 10 is later than every earlier save, so /p/three comes first. Each round saves to
        // the same session s4, which keeps the project list at three entries however many damages
        // there are.
        clock.set_offset(10);
        ::testing::internal::CaptureStderr();
        store.save_message("/p/three", "s4", as_message(user("d")));
        const std::string saved_warning = ::testing::internal::GetCapturedStderr();
        // The place is taken from the warning text itself, so a message that names the wrong file
        // fails here just as a file kept in the wrong place does.
        const fs::path bad = kept_as(saved_warning);
        EXPECT_EQ(bad.parent_path(), home.vantu()) << saved_warning;
        EXPECT_THAT(bad.filename().string(), StartsWith("index.json.bad"));
        EXPECT_TRUE(damage.is_at(bad)) << bad;
        // Nothing kept aside before is replaced.
        kept.emplace_back(bad, &damage);
        for (const auto& [earlier, what] : kept) EXPECT_TRUE(what->is_at(earlier)) << earlier;
        const Json projects = to_json(store.get_all_projects());
        ASSERT_EQ(ids_of(projects, "path"), (std::vector<std::string>{"/p/three", "/p/two", "/p/one"}));
        // Sessions s2 and s3 both belong to /p/two, so the rebuilt entry has to count two and name
        // the later one. These values come from the project's own folder, as the damaged index
        // cannot be relied on for them.
        EXPECT_EQ(projects[1]["last_session"], "s3");
        EXPECT_EQ(projects[1]["session_count"], 2);
        EXPECT_EQ(projects[1]["id"], HistoryManager::get_project_hash("/p/two"));
        EXPECT_EQ(projects[2]["last_active"], entry("s1", "/p/one")["last_message"]);
        // What readers are given equals what the save wrote, so the index is whole again and the
        // next round starts from a good file.
        EXPECT_EQ(read_json(index_file)["projects"], projects);
    }
}

TEST_F(Store, WellFormedEntriesOfADamagedIndexStayWhenTheirFolderTellsNothing) {
    store.save_message("/p/one", "s1", as_message(user("a")));
    Json kept = to_json(store.get_all_projects())[0];
    // No folder was made for this id, so the entry in the index is the one trace of /p/gone. The 7
    // beside it is what makes the index damaged; the well-formed entry next to it has to survive.
    kept["id"] = "000000000000";
    kept["path"] = "/p/gone";
    write_bytes(home.vantu() / "index.json", Json{{"projects", Json::array({kept, 7})}}.dump());
    ::testing::internal::CaptureStderr();
    const Json listed = to_json(store.get_all_projects());
    ::testing::internal::GetCapturedStderr();
    // Both entries carry the same last_active, as one was copied from the other. The project known
    // from its folder is listed before the one known from the index alone.
    EXPECT_EQ(ids_of(listed, "path"), (std::vector<std::string>{"/p/one", "/p/gone"}));
}

// A missing index is no damage: there is nothing to keep aside, so no index.json.bad may appear.
// Order and times come back from the project folders, which is why /p/two, saved a second later,
// still precedes /p/one.
TEST_F(Store, MissingIndexIsRebuiltFromEveryProjectFolder) {
    store.save_message("/p/one", "s1", as_message(user("a")));
    clock.set_offset(1);
    store.save_message("/p/two", "s2", as_message(user("b")));
    const fs::path index_file = home.vantu() / "index.json";

    fs::remove(index_file);
    EXPECT_EQ(ids_of(to_json(store.get_all_projects()), "path"), (std::vector<std::string>{"/p/two", "/p/one"}));
    EXPECT_FALSE(fs::exists(index_file));  // reading writes nothing
    clock.set_offset(2);
    store.save_message("/p/three", "s3", as_message(user("c")));
    EXPECT_EQ(ids_of(read_json(index_file)["projects"], "path"),
              (std::vector<std::string>{"/p/three", "/p/two", "/p/one"}));
    EXPECT_FALSE(fs::exists(home.vantu() / "index.json.bad"));

    // A new store (every command makes one) writes the rebuilt index at once.
    fs::remove(index_file);
    HistoryManager again{clock};
    EXPECT_EQ(ids_of(read_json(index_file)["projects"], "path"),
              (std::vector<std::string>{"/p/three", "/p/two", "/p/one"}));
}

TEST_F(Store, IndexWithoutProjectsListsNothing) {
    // An object without "projects" reads as having none. The empty name, which fits any project
    // there is, finds nothing here either, so a lookup in an empty list has to cope with having no
    // first entry.
    write_bytes(home.vantu() / "index.json", "{\"other\": 1}");
    EXPECT_TRUE(store.get_all_projects().empty());
    EXPECT_FALSE(store.find_project_by_name("").has_value());
}

// ---- saving ----

// Expected lines written out by hand, so the test does not share the writer's code.
std::string stamp(int i) {
    char text[64];
    // Message i is saved i - 5 seconds from 03:04:05, so message 0 falls on 03:04:00 and i counts
    // seconds from there. For i = 199 the second is 199 % 60 = 19 and the minute 4 + 199 / 60 = 7,
    // giving 03:07:19.250000.
    const int second = i % 60;
    const int minute = 4 + i / 60;
    // Odd messages are saved with 250000 microseconds and even ones with none, so both forms of
    // the stamp occur in one file.
    if (i % 2 == 1) {
        std::snprintf(text, sizeof text, "2026-01-02T03:%02d:%02d.250000", minute, second);
    } else {
        std::snprintf(text, sizeof text, "2026-01-02T03:%02d:%02d", minute, second);
    }
    return text;
}

// Goes round four kinds of message, so each tool result directly follows the call it answers:
// message 6 answers "call_5". The texts hold quotes, a backslash, a tab, a line feed and UTF-8
// characters of two, three and four bytes, which is where escaping could go wrong.
Json scripted_message(int i) {
    switch (i % 4) {
        case 0:
            return user("Step " + std::to_string(i) + ": r\u00e9sum\u00e9 \"quoted\"\n\ttab");
        case 1:
            return assistant_calls(
                Json::array({tool_call("call_" + std::to_string(i), "bash", "{\"command\": \"ls\"}")}));
        case 2:
            return tool_result("call_" + std::to_string(i - 1), "{\"success\": true, \"output\": \"\u65e5\"}");
        default:
            return assistant("Done \U0001F389 \\ back");
    }
}

std::string expected_line(int i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
        case 0:
            return "{\"role\": \"user\", \"content\": \"Step " + n +
                   ": r\\u00e9sum\\u00e9 \\\"quoted\\\"\\n\\ttab\", \"timestamp\": \"" + stamp(i) + "\"}";
        case 1:
            return "{\"role\": \"assistant\", \"content\": null, \"tool_calls\": [{\"id\": \"call_" + n +
                   "\", \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": "
                   "\"{\\\"command\\\": \\\"ls\\\"}\"}}], \"timestamp\": \"" +
                   stamp(i) + "\"}";
        case 2:
            return "{\"role\": \"tool\", \"tool_call_id\": \"call_" + std::to_string(i - 1) +
                   "\", \"name\": \"bash\", \"content\": \"{\\\"success\\\": true, \\\"output\\\": \\\"\\u65e5\\\"}\", "
                   "\"timestamp\": \"" +
                   stamp(i) + "\"}";
        default:
            return "{\"role\": \"assistant\", \"content\": \"Done \\ud83c\\udf89 \\\\ back\", \"timestamp\": \"" +
                   stamp(i) + "\"}";
    }
}

TEST_F(Store, ScriptedConversationOf200MessagesMatchesTheExpectedFiles) {
    const std::string path = "/home/dev/caf\u00e9";
    const std::string id = "3f2a9c1e-0000-4000-8000-000000000001";
    for (int i = 0; i < 200; ++i) {
        // Each message is a second later than the one before, and the added quarter second is too
        // small to change their order. Starting below offset 0 gives the round first stamp
        // 03:04:00 that the expected metadata shows as "started".
        clock.set_offset(i - 5, i % 2 == 1 ? 250000 : 0);
        store.save_message(path, id, as_message(scripted_message(i)));
    }

    std::string expected_session;
    for (int i = 0; i < 200; ++i) expected_session += expected_line(i) + "\n";
    EXPECT_EQ(read_bytes(session_path(id, path)), expected_session);

    // The same 12 digits name the project's folder and stand as its id in the index, which is how
    // an index entry and a folder are matched.
    const std::string hash = common::md5_hex(path).substr(0, 12);
    // "started" stays at message 0 while "last_message" follows message 199. The title is written
    // as null until one is set, so the member is there from the first save.
    EXPECT_EQ(read_bytes(project_dir(path) / "metadata.json"),
              "{\n"
              "  \"project_name\": \"caf\\u00e9\",\n"
              "  \"project_path\": \"/home/dev/caf\\u00e9\",\n"
              "  \"sessions\": [\n"
              "    {\n"
              "      \"id\": \"" +
                  id +
                  "\",\n"
                  "      \"started\": \"2026-01-02T03:04:00\",\n"
                  "      \"last_message\": \"" +
                  stamp(199) +
                  "\",\n"
                  "      \"message_count\": 200,\n"
                  "      \"title\": null\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    EXPECT_EQ(read_bytes(home.vantu() / "index.json"),
              "{\n"
              "  \"projects\": [\n"
              "    {\n"
              "      \"id\": \"" +
                  hash +
                  "\",\n"
                  "      \"name\": \"caf\\u00e9\",\n"
                  "      \"path\": \"/home/dev/caf\\u00e9\",\n"
                  "      \"last_session\": \"" +
                  id +
                  "\",\n"
                  "      \"last_active\": \"" +
                  stamp(199) +
                  "\",\n"
                  "      \"message_count\": 200,\n"
                  "      \"session_count\": 1\n"
                  "    }\n"
                  "  ]\n"
                  "}");

    // Read back: the records as stored, and the chat messages without their stamps.
    const Json records = store.load_session(path, id);
    ASSERT_EQ(records.size(), 200u);
    const Json messages = HistoryManager::convert_messages_to_openai_format(records);
    for (int i = 0; i < 200; ++i) {
        Json expected = scripted_message(i);
        if (i % 4 == 2) {  // a tool message comes back with "content" second
            expected = Json{{"role", "tool"},
                            {"content", expected["content"]},
                            {"tool_call_id", expected["tool_call_id"]},
                            {"name", expected["name"]}};
        }
        // Comparing the dumped text covers member order too, and the printed index says which of
        // the 200 messages differs.
        EXPECT_EQ(messages[i].dump(), expected.dump()) << i;
    }
    EXPECT_EQ(store.get_latest_session(path), id);
    // The text comes back unescaped, with its quotes, line feed and tab. It is well below the
    // length at which first messages are cut.
    EXPECT_EQ(store.get_session_first_message(path, id), "Step 0: r\u00e9sum\u00e9 \"quoted\"\n\ttab");
}

TEST_F(Store, SaveStampsACopyAndReplacesAnOldStampInPlace) {
    // The old stamp stands in the middle to show that the new one takes its place rather than
    // moving to the end; offset 7 turns 03:04:05 into 03:04:12. save_compacted_session differs
    // here, as it keeps a stamp that it finds.
    const Json message = Json{{"role", "user"}, {"timestamp", "old"}, {"content", "hi"}};
    clock.set_offset(7);
    store.save_message(project, "s", as_message(message));
    EXPECT_EQ(message["timestamp"], "old");
    EXPECT_EQ(file_lines(session_path("s"))[0],
              "{\"role\": \"user\", \"timestamp\": \"2026-01-02T03:04:12\", \"content\": \"hi\"}");
}

TEST_F(Store, FirstSaveCreatesTheSessionEntryAndStartSessionWritesNothing) {
    // Starting a session is news for a listener and nothing more. Not even the project folder
    // appears, so a conversation that never gets a message leaves no trace in the store.
    store.start_session(project, "quiet", "vantu");
    EXPECT_FALSE(fs::exists(project_dir(project)));

    store.save_message(project, "s", as_message(user("first")));
    const Json meta = metadata();
    EXPECT_EQ(meta["project_name"], "app");
    EXPECT_EQ(meta["project_path"], project);
    const Json e = entry("s");
    EXPECT_EQ(e["message_count"], 1);
    EXPECT_TRUE(e["title"].is_null());
    // Stamps run from year down to second with fixed widths, so comparing them as text compares
    // the times. Equality is allowed, since one save sets both.
    EXPECT_LE(e["started"].get<std::string>(), e["last_message"].get<std::string>());
    // Files are readable and writable by their owner alone (0600), and the folder needs the extra
    // search bit (0700).
    EXPECT_EQ(mode_of(session_path("s")), 0600u);
    EXPECT_EQ(mode_of(project_dir(project) / "metadata.json"), 0600u);
    EXPECT_EQ(mode_of(home.vantu() / "index.json"), 0600u);
    EXPECT_EQ(mode_of(project_dir(project)), 0700u);
}

TEST_F(Store, CountIsTheNumberOfLinesEvenWhenSomethingElseWroteToTheFile) {
    store.save_message(project, "s", as_message(user("1")));
    store.save_message(project, "s", as_message(user("2")));
    EXPECT_EQ(entry("s")["message_count"], 2);

    // A blank line added by hand counts.
    std::FILE* f = std::fopen(session_path("s").c_str(), "a");
    std::fputs("\n", f);
    std::fclose(f);
    store.save_message(project, "s", as_message(user("3")));
    // Two records, the blank line and the new record make four lines. The count is of lines, not
    // of records that can be read, so adding one to the stored count would give 3 here.
    EXPECT_EQ(entry("s")["message_count"], 4);

    // A file replaced behind our back, one line without its line feed.
    write_bytes(session_path("s"), "{\"role\": \"user\", \"content\": \"x\"}");
    // Counts the file anew without saving a message. The single line has no line feed and still
    // counts as one.
    store.update_session_metadata(project, "s");
    EXPECT_EQ(entry("s")["message_count"], 1);
    store.save_message(project, "s", as_message(user("4")));
    // The save first ends the open line and then appends its own, which gives two lines and two
    // loadable records. Without that step both records would run together on one line and neither
    // could be read.
    EXPECT_EQ(entry("s")["message_count"], 2);
    EXPECT_EQ(store.load_session(project, "s").size(), 2u);
}

// A count remembered under inode and size alone would still say 1 after this rewrite. The change
// time is what tells the two states of the file apart, so it has to be part of any such check.
TEST_F(Store, CountNoticesARewriteInPlaceOfTheSameSize) {
    store.save_message(project, "s", as_message(user("one record")));
    const fs::path file = session_path("s");
    const std::size_t size = read_bytes(file).size();
    // Taken before the rewrite, as the state that inode, size and change time are compared with
    // below.
    struct stat saved {};
    ASSERT_EQ(::stat(file.c_str(), &saved), 0);

    // The same inode and number of bytes, but two lines. The clock behind file
    // times is coarse, so the rewrite is repeated until its change time moves on.
    const std::string head = "{\"role\": \"user\", \"content\": \"";
    // Ends the long record and adds a second line, "{}", so the rewritten file holds two line
    // feeds where the saved one held one.
    const std::string tail = "\"}\n{}\n";
    // Keeps the subtraction in the next line from wrapping round, as both sizes are unsigned. The
    // padding of x then brings the new text to exactly the old size.
    ASSERT_GT(size, head.size() + tail.size());
    const std::string rewritten = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    for (struct stat now = saved;
         now.st_ctim.tv_sec == saved.st_ctim.tv_sec && now.st_ctim.tv_nsec == saved.st_ctim.tv_nsec;) {
        write_bytes(file, rewritten);
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        // Shows that the rewrite really went into the same file. With a new inode the change would
        // be easy to notice and the test would prove nothing about change times.
        ASSERT_EQ(now.st_ino, saved.st_ino);
        ASSERT_EQ(static_cast<std::size_t>(now.st_size), size);
    }

    store.update_session_metadata(project, "s");
    EXPECT_EQ(entry("s")["message_count"], 2);
}

// A last line without its line break: a whole record is ended before the next
// save; a torn one is cut off into "<file>.torn" (appended to, never replaced),
// with one warning naming both files. Either way the file then holds whole lines.
TEST_F(Store, LastLineWithoutItsLineBreakIsEndedOrCutBackBeforeTheNextSave) {
    struct Case {
        std::string name;
        std::string tail;
        std::vector<std::string> contents;  // of the records after the next save
        std::string torn;                   // what the .torn file then holds
    };
    const std::string torn_record = "{\"role\": \"user\", \"content\": \"cut sh";
    // The first tail parses as a record and is only ended. "[1, 2]" parses too but is no object,
    // so it is treated like a torn one. The third case finds an older .torn file with the same
    // bytes, so the file then holds them twice.
    const std::vector<Case> cases = {
        {"a whole record", "{\"role\": \"user\", \"content\": \"whole\"}", {"kept 1", "kept 2", "whole", "after"}, ""},
        {"a torn record", torn_record, {"kept 1", "kept 2", "after"}, torn_record},
        {"a torn record after an older one", torn_record, {"kept 1", "kept 2", "after"}, torn_record + torn_record},
        {"JSON that is no record", "[1, 2]", {"kept 1", "kept 2", "after"}, "[1, 2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = session_path("s");
        fs::path torn_file = file;
        torn_file += ".torn";
        // The words of the case name decide what lies there beforehand: "older" in the name keeps
        // an earlier .torn file, and every other case starts without one. Renaming a case can
        // therefore change what it tests.
        if (c.name.find("older") == std::string::npos) fs::remove(torn_file);
        else write_bytes(torn_file, torn_record);
        // The session file starts afresh for each case while its entry in metadata.json stays, so
        // the counts below also show that an old count does not carry over to a new file.
        fs::remove(file);
        store.save_message(project, "s", as_message(user("kept 1")));
        store.save_message(project, "s", as_message(assistant("kept 2")));
        // Appends the tail without a line feed, the state a save leaves when it stops partway
        // through its line.
        std::FILE* f = std::fopen(file.c_str(), "a");
        std::fputs(c.tail.c_str(), f);
        std::fclose(f);

        ::testing::internal::CaptureStderr();
        store.save_message(project, "s", as_message(user("after")));
        const std::string warning = ::testing::internal::GetCapturedStderr();

        const std::string bytes = read_bytes(file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), '\n');
        std::vector<std::string> contents;
        for (const std::string& line : file_lines(file)) {
            if (line.empty()) continue;
            const Json record = common::parse_json(line);  // every line parses
            contents.push_back(record["content"].get<std::string>());
        }
        EXPECT_EQ(contents, c.contents);
        EXPECT_EQ(entry("s")["message_count"], static_cast<int>(c.contents.size()));
        // No torn bytes means that the last line was a whole record: ending it loses nothing, so
        // there is neither a .torn file nor a warning.
        if (c.torn.empty()) {
            EXPECT_FALSE(fs::exists(torn_file));
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_EQ(read_bytes(torn_file), c.torn);
            EXPECT_THAT(warning, HasSubstr("The last line of " + file.string() + " was cut short"));
            EXPECT_THAT(warning, HasSubstr(torn_file.string()));
            EXPECT_EQ(common::count_occurrences(warning, "⚠"), 1u) << warning;
        }
        EXPECT_EQ(ids_of(metadata()["sessions"]), std::vector<std::string>{"s"});
        // The .torn file next to the session must not be listed as a session of its own.
        EXPECT_EQ(store.get_all_sessions(project).size(), 1u);
    }
}

// A ".torn" name taken by something other than a regular file: the torn bytes go
// to the first free (or regular) "<file>.torn.N", the save goes on, nothing is
// written through a link and nothing is said of one.
TEST_F(Store, TornBytesGoToTheNextFreeNameWhereTheTornNameIsTaken) {
    const std::string torn_record = "{\"role\": \"user\", \"content\": \"cut sh";
    const fs::path elsewhere = home.path() / "elsewhere.txt";
    struct Case {
        std::string name;
        std::vector<std::string> taken;  // "dir", "link" or "file" at .torn, .torn.1, ...
        std::string kept_in;             // the name the torn bytes go to
    };
    // The names are tried in order. With a folder, a link and a folder at .torn, .torn.1 and
    // .torn.2, the bytes go to .torn.3; with a regular file as the third they are appended to that
    // file, .torn.2.
    const std::vector<Case> cases = {
        {"a folder", {"dir"}, ".torn.1"},
        {"a link", {"link"}, ".torn.1"},
        {"a folder, a link, then a file", {"dir", "link", "file"}, ".torn.2"},
        {"a folder, a link and a folder", {"dir", "link", "dir"}, ".torn.3"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session id for each case keeps the entries planted for one case from taking names
        // in the next.
        const std::string id = "t" + std::to_string(++n);
        const fs::path file = session_path(id);
        write_bytes(elsewhere, "not ours");
        for (std::size_t i = 0; i < c.taken.size(); ++i) {
            fs::path name = file;
            // The first name has no number: i = 0 gives ".torn", i = 1 gives ".torn.1".
            name += i == 0 ? std::string(".torn") : ".torn." + std::to_string(i);
            // The folder is given something inside because an empty one could be removed by a
            // plain remove, and the test would then not notice it being swept away.
            if (c.taken[i] == "dir") fs::create_directories(name / "inside");
            if (c.taken[i] == "link") fs::create_symlink(elsewhere, name);
            if (c.taken[i] == "file") write_bytes(name, "earlier\n");
        }
        store.save_message(project, id, as_message(user("kept")));
        std::FILE* f = std::fopen(file.c_str(), "a");
        std::fputs(torn_record.c_str(), f);
        std::fclose(f);

        ::testing::internal::CaptureStderr();
        ASSERT_NO_THROW(store.save_message(project, id, as_message(assistant("after"))));
        const std::string warning = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(ids_of(store.load_session(project, id), "content"), (std::vector<std::string>{"kept", "after"}));
        EXPECT_EQ(entry(id)["message_count"], 2);
        fs::path kept = file;
        kept += c.kept_in;
        // Holds for the one case with a regular file in third place: its earlier line must still
        // stand before the torn bytes. In the other cases the chosen name was free and holds the
        // torn bytes alone.
        const bool appended = c.taken.size() > 2 && c.taken[2] == "file";
        EXPECT_EQ(read_bytes(kept), (appended ? "earlier\n" : "") + torn_record);
        EXPECT_THAT(warning, HasSubstr("moved to " + kept.string() + "."));
        EXPECT_THAT(warning, Not(HasSubstr("symbolic link")));
        // The link points at this file, so any write through the link would show up here.
        EXPECT_EQ(read_bytes(elsewhere), "not ours");
        fs::path first = file;
        first += ".torn";
        // What took the first name is still there and still of its kind: the store went round it
        // and did not replace it.
        EXPECT_TRUE(c.taken[0] == "dir" ? fs::is_directory(first) : fs::is_symlink(first));
    }
}

// A full disk (here a file size limit) cutting a save short leaves the session
// file ending with the last whole record: resuming reads every earlier one
// without a warning, and the failure reaches the caller.
TEST_F(Store, ASaveCutShortByAFullDiskLeavesNoTornRecord) {
    store.save_message(project, "s", as_message(user("kept 1")));
    store.save_message(project, "s", as_message(assistant("kept 2")));
    const std::string before = read_bytes(session_path("s"));
    const Json count_before = entry("s")["message_count"];

    // The limit leaves room for 40 more bytes and the record has over 4000, so the append begins
    // and breaks off partway. The result is the text of what was thrown, or nothing if the save
    // succeeded.
    const auto thrown = fakes::run_with_file_size_limit(static_cast<off_t>(before.size()) + 40, [&] {
        store.save_message(project, "s", as_message(user("lost " + std::string(4000, 'x'))));
    });
    ASSERT_TRUE(thrown) << "the save went through";
    // Errno 27 is EFBIG, the error for writing past the file size limit. The message names the
    // session file, so the user learns which file could not grow.
    EXPECT_EQ(*thrown, "[Errno 27] File too large: '" + session_path("s").string() + "'");
    EXPECT_EQ(read_bytes(session_path("s")), before);
    // The entry still has the old count, so a failed save is not entered in the session list as if
    // it had happened.
    EXPECT_EQ(entry("s")["message_count"], count_before);

    ::testing::internal::CaptureStderr();
    const Json records = store.load_session(project, "s");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ids_of(records, "content"), (std::vector<std::string>{"kept 1", "kept 2"}));

    store.save_message(project, "s", as_message(user("after")));
    // Two kept records and the new one: nothing of the lost record was left between them, and the
    // store goes on working once there is room again.
    EXPECT_EQ(file_lines(session_path("s")).size(), 3u);
    EXPECT_EQ(entry("s")["message_count"], 3);
}

// Something a session file line can hold that is not a readable record. The bytes come without the
// line feed, which the test adds.
struct DamagedLine {
    std::string name;
    std::string bytes;
};

const std::vector<DamagedLine>& damaged_lines() {
    using namespace std::string_literals;
    // Covers failures at different steps: text that is no JSON, bytes that are no UTF-8, JSON of
    // the wrong type, a line over the size limit and nesting deep enough to exhaust a parser that
    // recurses. The s suffix on the NUL case is needed because a plain literal would end at the
    // NUL when made into a string.
    static const std::vector<DamagedLine> cases = {
        {"garbage", "Traceback (most recent call last): ]]}{"},
        {"one byte that is not UTF-8", "{\"role\": \"user\", \"content\": \"caf\xe9\"}"},
        {"a torn record", "{\"role\": \"assistant\", \"content\": \"cut sh"},
        {"JSON that is not an object", "[{\"role\": \"user\"}]"},
        {"a JSON text", "\"just text\""},
        {"a long garbage line", std::string(8 * 1024 * 1024, 'x')},
        {"a NUL byte", "{\"role\": \"user\", \"content\": \"o\0ne\"}"s},
        {"a line one byte past the largest", std::string(kLargestLineBytes + 1, '{')},
        {"a record nested 100,000 deep",
         "{\"role\": \"user\", \"content\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    return cases;
}

TEST_F(Store, DamagedLinesAreSkippedWithOneWarningAndTheFileStaysAsItIs) {
    const std::vector<std::string> good = {
        "{\"role\": \"user\", \"content\": \"one\", \"timestamp\": \"2026-01-02T03:04:05\"}",
        "{\"role\": \"assistant\", \"content\": \"two\", \"timestamp\": \"2026-01-02T03:04:06\"}",
        "{\"role\": \"user\", \"content\": \"three\", \"timestamp\": \"2026-01-02T03:04:07\"}",
        "{\"role\": \"assistant\", \"content\": \"four\", \"timestamp\": \"2026-01-02T03:04:08\"}",
    };
    // Makes the project folder, as the session files below are written directly and not by a save.
    store.get_project_dir(project);
    int n = 0;
    for (const DamagedLine& damage : damaged_lines()) {
        // Puts the damage before the first record, in the middle and after the last, since a
        // reader could treat the first and last line of a file differently.
        for (const std::size_t at : {std::size_t{0}, std::size_t{2}, good.size()}) {
            SCOPED_TRACE(damage.name + " at line " + std::to_string(at + 1));
            const std::string id = "s" + std::to_string(++n);
            std::string bytes;
            // Runs one step past the last good record, so that damage at position 4 is added after
            // all four.
            for (std::size_t i = 0; i <= good.size(); ++i) {
                if (i == at) bytes += damage.bytes + "\n";
                if (i < good.size()) bytes += good[i] + "\n";
            }
            write_bytes(session_path(id), bytes);

            ::testing::internal::CaptureStderr();
            const Json records = store.load_session(project, id);
            const std::string warning = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(ids_of(records, "content"), (std::vector<std::string>{"one", "two", "three", "four"}));
            EXPECT_EQ(warning, "⚠ Skipped damaged line " + std::to_string(at + 1) + " of " + session_path(id).string() +
                                   "; the other records were kept.\n");
            // Skipping happens in what is read; the damaged bytes stay in the file, where they can
            // still be looked at.
            EXPECT_EQ(read_bytes(session_path(id)), bytes);
        }
    }
}

// ---- odd entries and links in the store ----

struct OddEntry {
    std::string name;
    std::string where;  // relative to the project folder; "projects" and "project" name those folders
    // link_to_file points at an existing file outside the store and dangling_link at a path that
    // does not exist. Following the first would overwrite that file, following the second would
    // create one.
    enum Kind { folder, file, link_to_file, dangling_link } kind;
};

// Whatever stands where the store needs a file or a folder, the store keeps it
// aside with a warning and the conversation is saved.
TEST_F(Store, OddEntriesAreKeptAsideWithAWarningAndTheSaveGoesOn) {
    const std::string id = "3f2a9c1e-0000-4000-8000-00000000000c";
    const std::vector<OddEntry> cases = {
        {"projects/ is a file", "projects", OddEntry::file},
        {"projects/ links to a file", "projects", OddEntry::link_to_file},
        {"projects/ is a dangling link", "projects", OddEntry::dangling_link},
        {"the project folder is a file", "project", OddEntry::file},
        {"the project folder links to a file", "project", OddEntry::link_to_file},
        {"the project folder is a dangling link", "project", OddEntry::dangling_link},
        {"the index lock is a folder", "../../.index.json.lock", OddEntry::folder},
        {"the session list lock is a folder", ".metadata.json.lock", OddEntry::folder},
        {"the session lock is a folder", "." + id + ".lock", OddEntry::folder},
        {"the session file is a folder", id + ".jsonl", OddEntry::folder},
    };
    const fs::path outside = home.path() / "outside.txt";
    for (const OddEntry& odd : cases) {
        SCOPED_TRACE(odd.name);
        // Each case starts from an empty home laid out anew by a short-lived store. A .bad entry
        // left by an earlier case would otherwise take the plain name that this test expects.
        fs::remove_all(home.vantu());
        write_bytes(outside, "outside\n");
        { HistoryManager fresh{clock}; }
        // Turns "where" into a path. An entry given relative to the project folder may climb out
        // of it: "../../.index.json.lock" becomes .index.json.lock in the home folder once the
        // path is normalised.
        const fs::path place = odd.where == "projects"  ? home.vantu() / "projects"
                               : odd.where == "project" ? project_dir(project)
                                                        : (project_dir(project) / odd.where).lexically_normal();
        // The folder is made so that odd entries can be placed inside it. Where the project folder
        // is itself the odd entry, the next line takes it away again. With projects/ as the odd
        // entry it would be pointless to create it.
        if (odd.where != "projects") fs::create_directories(project_dir(project));
        fs::remove_all(place);
        switch (odd.kind) {
            case OddEntry::folder:
                fs::create_directories(place / "inside");
                break;
            case OddEntry::file:
                write_bytes(place, "not a folder\n");
                break;
            case OddEntry::link_to_file:
                fs::create_symlink(outside, place);
                break;
            case OddEntry::dangling_link:
                fs::create_symlink(home.path() / "nowhere", place);
                break;
        }

        ::testing::internal::CaptureStderr();
        // Declared outside the try block, so that the claim is still held during the save and can
        // be checked afterwards. It is released before the session is loaded.
        std::unique_ptr<SessionLock> claim;
        try {
            // A store made after the damage was planted, because construction itself needs
            // projects/ and has to cope with what stands there.
            HistoryManager later{clock};
            claim = later.claim_session(project, id);
            later.save_message(project, id, as_message(Json{{"role", "user"}, {"content", "still saved"}}));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(claim, nullptr);
        claim.reset();

        fs::path aside = place;
        aside += ".bad";
        // symlink_status looks at the entry itself. Plain exists would follow the kept dangling
        // link, find no target and answer false.
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
        EXPECT_THAT(warnings, HasSubstr("it was kept as " + aside.string()));
        EXPECT_EQ(ids_of(store.load_session(project, id), "content"), std::vector<std::string>{"still saved"});
        EXPECT_EQ(read_bytes(outside), "outside\n");
        // A write through the dangling link would have created its target, so the target must
        // still be missing.
        EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
    }
}

TEST_F(Store, AProjectFolderThatLinksToAFolderIsUsedAsTheFolder) {
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The fixture's store has made projects/ but no folder for this project yet, so the name is
    // free for the link.
    fs::create_symlink(elsewhere, project_dir(project));
    ::testing::internal::CaptureStderr();
    store.save_message(project, "s1", as_message(Json{{"role", "user"}, {"content", "hi"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A link that leads to a folder does what the store needs, so it is used without a warning and
    // stays a link. This is the counterpart to the cases above where the link leads to a file or
    // nowhere.
    EXPECT_TRUE(fs::is_symlink(project_dir(project)));
    EXPECT_EQ(file_lines(elsewhere / "s1.jsonl").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(project_dir(project).string() + ".bad")));
}

// Lock files, the index and the session list are replaced where they are links;
// a session file that is a link is not written at all, with one warning.
TEST_F(Store, LinksInPlaceOfStoreFilesAreNeverWrittenThrough) {
    const std::string id = "3f2a9c1e-0000-4000-8000-00000000000d";
    // A first save to another session creates the index, the session list and their lock files, so
    // that there is something real to put links in place of.
    store.save_message(project, "other", as_message(Json{{"role", "user"}, {"content", "first"}}));
    const fs::path target = home.path() / "precious.txt";
    const std::string precious = "precious\n";
    write_bytes(target, precious);
    const fs::path dir = project_dir(project);
    const std::vector<fs::path> replaced = {home.vantu() / ".index.json.lock", home.vantu() / "index.json",
                                            dir / ".metadata.json.lock", dir / "metadata.json",
                                            dir / ("." + id + ".lock")};
    for (const fs::path& link : replaced) {
        // The lock of this session does not exist yet; fs::remove answers false for a missing file
        // and does not throw.
        fs::remove(link);
        fs::create_symlink(target, link);
    }
    const fs::path session = session_path(id);
    fs::create_symlink(target, session);
    EXPECT_TRUE(store.session_file_is_link(project, id));
    EXPECT_FALSE(store.session_file_is_link(project, "other"));

    ::testing::internal::CaptureStderr();
    // The claim has to succeed although its lock file name is a link to another file: the link is
    // replaced, and the pid does not end up in the target.
    auto claim = store.claim_session(project, id);
    store.save_message(project, id, as_message(Json{{"role", "user"}, {"content", "one"}}));
    store.save_message(project, id, as_message(Json{{"role", "assistant"}, {"content", "two"}}));
    // The third refused write. It goes another way than the two saves, since it replaces the whole
    // file, and must neither swap out the link nor warn again.
    store.save_compacted_session(project, id, as_messages(Json::array({Json{{"role", "user"}, {"content", "three"}}})));
    store.save_message(project, "other", as_message(Json{{"role", "assistant"}, {"content", "second"}}));
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(claim, nullptr);
    EXPECT_EQ(read_bytes(target), precious);
    EXPECT_TRUE(fs::is_symlink(session));
    // Said once, however often the session is saved; the links to what is no
    // index or session list are kept aside as damaged files are.
    const std::string refusal = "⚠ The session file " + session.string() +
                                " is a symbolic link; vantu does not write through links, so this conversation is "
                                "not saved.\n";
    EXPECT_THAT(warnings, HasSubstr(refusal));
    // Searching from the front and from the back finds the same place, which means that the
    // refusal occurs exactly once.
    EXPECT_EQ(warnings.find(refusal), warnings.rfind(refusal)) << warnings;
    for (const fs::path& file : replaced) EXPECT_FALSE(fs::is_symlink(file)) << file;
    EXPECT_EQ(file_lines(session_path("other")).size(), 2u);
    // A session that is refused is left out of the list and the index as well; the last session
    // known to the index is the one that was really written.
    EXPECT_EQ(ids_of(metadata()["sessions"]), std::vector<std::string>{"other"});
    EXPECT_EQ(index()["projects"][0]["last_session"], "other");
}

// Records another program wrote: a call without "type" is a function call; a call
// that cannot be used goes with the rest of its turn, and the warning names its line.
TEST_F(Store, StoredToolCallsAreReadLeniently) {
    const std::string id = "s-calls";
    store.get_project_dir(project);
    write_bytes(session_path(id),
                "{\"role\": \"user\", \"content\": \"list files\"}\n"
                "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": [{\"id\": \"call_1\", "
                "\"function\": {\"name\": \"bash\", \"arguments\": \"{}\"}}]}\n"
                "{\"role\": \"tool\", \"tool_call_id\": \"call_1\", \"name\": \"bash\", \"content\": \"ok\"}\n"
                "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": [{\"id\": \"call_2\", "
                "\"type\": \"function\", \"function\": {\"arguments\": \"{}\"}}]}\n"
                "{\"role\": \"tool\", \"tool_call_id\": \"call_2\", \"content\": \"lost\"}\n"
                "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": [{\"type\": \"function\", "
                "\"function\": {\"name\": \"bash\", \"arguments\": \"{}\"}}]}\n"
                "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": \"garbled\"}\n"
                "{\"role\": \"assistant\", \"content\": \"done\"}\n");
    ::testing::internal::CaptureStderr();
    const llm::Conversation conversation = store.load_conversation(project, id);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(conversation.size(), 4u);
    EXPECT_EQ(conversation[0].text(), "list files");
    ASSERT_TRUE(conversation[1].has_tool_calls());
    const llm::ToolCall& call = conversation[1].tool_calls->front();
    EXPECT_EQ(call.id, "call_1");
    EXPECT_EQ(call.type, "function");
    EXPECT_EQ(call.function.name, "bash");
    EXPECT_EQ(conversation[1].to_json()["tool_calls"][0]["type"], "function");
    EXPECT_EQ(conversation[2].text(), "ok");
    EXPECT_EQ(conversation[3].text(), "done");
    EXPECT_EQ(warnings, "⚠ The tool calls on lines 2, 4, 6, 7 of " + session_path(id).string() +
                            " were not well-formed: 1 mended, 3 without an id or a name left out with their "
                            "results; the file is left as it is.\n");
    // Texts of the JSON library's exceptions begin with this name; the warning is meant to be in
    // the store's own words.
    EXPECT_EQ(warnings.find("json.exception"), std::string::npos);
}

// Members of the wrong type are mended in what is read (arguments as their JSON
// text, whole-number ids as decimal text in the call and its results, the type
// "function"); a call whose id or name stays unusable goes with its results, its
// message with it when nothing else is left. The file is not rewritten.
TEST_F(Store, StoredToolCallsAreMadeWellFormedOrDropped) {
    const std::string id = "s-types";
    store.get_project_dir(project);
    const std::string bytes =
        "{\"role\": \"user\", \"content\": \"go\"}\n"
        "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": ["
        "{\"id\": 7, \"type\": \"tool\", \"function\": {\"name\": \"read\", \"arguments\": {\"file_path\": "
        "\"a.txt\"}}}, "
        "{\"id\": \"c2\", \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": 5}}, "
        "{\"id\": 1.5, \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": \"{}\"}}, "
        "{\"id\": \"c4\", \"type\": \"function\", \"function\": {\"name\": 3, \"arguments\": \"{}\"}}]}\n"
        "{\"role\": \"tool\", \"tool_call_id\": 7.0, \"name\": \"read\", \"content\": \"r7\"}\n"
        "{\"role\": \"tool\", \"tool_call_id\": \"c2\", \"name\": \"bash\", \"content\": \"r2\"}\n"
        "{\"role\": \"tool\", \"tool_call_id\": 1.5, \"name\": \"bash\", \"content\": \"r3\"}\n"
        "{\"role\": \"tool\", \"tool_call_id\": \"c4\", \"content\": \"r4\"}\n"
        "{\"role\": \"assistant\", \"content\": \"Let me look.\", \"tool_calls\": ["
        "{\"id\": null, \"type\": \"function\", \"function\": {\"name\": \"ls\", \"arguments\": \"{}\"}}]}\n"
        "{\"role\": \"tool\", \"tool_call_id\": null, \"content\": \"lost\"}\n"
        "{\"role\": \"assistant\", \"content\": \"done\"}\n";
    write_bytes(session_path(id), bytes);
    ::testing::internal::CaptureStderr();
    const llm::Conversation conversation = store.load_conversation(project, id);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    const Json sent = llm::to_json(conversation);
    // The message "Let me look." loses its call but stays, because it has text of its own. The
    // results of the dropped calls, r3, r4 and the one with a null id, are gone.
    const Json expected = common::parse_json(R"([
        {"role": "user", "content": "go"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "7", "type": "function", "function": {"name": "read", "arguments": "{\"file_path\": \"a.txt\"}"}},
            {"id": "c2", "type": "function", "function": {"name": "bash", "arguments": "5"}}]},
        {"role": "tool", "content": "r7", "tool_call_id": "7", "name": "read"},
        {"role": "tool", "content": "r2", "tool_call_id": "c2", "name": "bash"},
        {"role": "assistant", "content": "Let me look."},
        {"role": "assistant", "content": "done"}])");
    EXPECT_EQ(sent.dump(), expected.dump());
    EXPECT_EQ(conversation[1].tool_calls->front().id, "7");
    EXPECT_EQ(conversation[1].tool_calls->front().function.arguments, "{\"file_path\": \"a.txt\"}");
    EXPECT_EQ(warnings, "⚠ The tool calls on lines 2, 3, 7 of " + session_path(id).string() +
                            " were not well-formed: 3 mended, 3 without an id or a name left out with their "
                            "results; the file is left as it is.\n");
    EXPECT_EQ(read_bytes(session_path(id)), bytes);

    // Well-formed calls give no warning.
    ::testing::internal::CaptureStderr();
    store.save_message(project, "s-fine",
                       llm::ChatMessage::assistant_calls("", {{"c1", "function", {"ls", "{}"}}}, ""));
    store.load_conversation(project, "s-fine");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Ids written as numbers that read alike once mended (7 and 7.0 both become "7",
// as does 7 beside a text "7") would give two calls and two results one id, which
// the Messages protocol refuses: the later mended one goes, with the results
// written with its id; ids written as text are never changed or dropped.
TEST_F(Store, MendedCallIdsStayUniqueInTheirMessage) {
    // The id is put in as raw JSON and not quoted here, so a case can write 7, 7.0 or "7" and get
    // three different spellings in the file.
    const auto call = [](const std::string& id, const std::string& command) {
        return "{\"id\": " + id +
               ", \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": "
               "\"{\\\"command\\\": \\\"" +
               command + "\\\"}\"}}";
    };
    const auto result = [](const std::string& id, const std::string& content) {
        return "{\"role\": \"tool\", \"tool_call_id\": " + id + ", \"name\": \"bash\", \"content\": \"" + content +
               "\"}\n";
    };
    const std::string repeat = "1 whose mended id repeats another call's left out with their results";
    // Mended ids give way to ids written as text, and among mended ones the first call wins. With
    // calls 7 and 7.0 and results 7.0 and 7, call c0 stays with r1, since results are matched by
    // the spelling in the file. With 7.0 before "7" it is the later, textual call that stays.
    const struct {
        const char* name;
        std::vector<std::string> call_ids;
        std::vector<std::string> result_ids;
        std::vector<std::string> kept_commands;  // the calls kept, by their command
        std::vector<std::string> kept_results;   // the results kept, by their content
        std::string lines;                       // the lines the warning names; "" for no warning
        std::string counts;
    } cases[] = {
        {"7 then 7.0", {"7", "7.0"}, {"7", "7.0"}, {"c0"}, {"r0"}, "lines 2, 3", "2 mended, " + repeat},
        {"results in the other order", {"7", "7.0"}, {"7.0", "7"}, {"c0"}, {"r1"}, "lines 2, 4", "2 mended, " + repeat},
        {"7 twice", {"7", "7"}, {"7", "7"}, {"c0"}, {"r0"}, "lines 2, 3", "2 mended, " + repeat},
        {"a number before the same text", {"7.0", "\"7\""}, {"7.0", "\"7\""}, {"c1"}, {"r1"}, "line 2", repeat},
        {"the same text twice stays as it was",
         {"\"7\"", "\"7\""},
         {"\"7\"", "\"7\""},
         {"c0", "c1"},
         {"r0", "r1"},
         "",
         ""},
        {"different numbers", {"7", "8.0"}, {"8.0", "7"}, {"c0", "c1"}, {"r0", "r1"}, "lines 2, 3, 4", "4 mended"},
    };
    store.get_project_dir(project);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s-repeat-" + std::to_string(++n);
        std::string bytes =
            "{\"role\": \"user\", \"content\": \"go\"}\n"
            "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": [";
        // The command c0, c1 and so on tells the calls apart once their ids have become equal.
        for (std::size_t i = 0; i < c.call_ids.size(); ++i)
            bytes += (i > 0 ? ", " : "") + call(c.call_ids[i], "c" + std::to_string(i));
        bytes += "]}\n";
        for (std::size_t i = 0; i < c.result_ids.size(); ++i) bytes += result(c.result_ids[i], "r" + std::to_string(i));
        bytes += "{\"role\": \"assistant\", \"content\": \"done\"}\n";
        write_bytes(session_path(id), bytes);

        ::testing::internal::CaptureStderr();
        const llm::Conversation conversation = store.load_conversation(project, id);
        const std::string warnings = ::testing::internal::GetCapturedStderr();

        // Three messages are fixed in every case: the request, the message with the calls and the
        // final answer. The kept results stand between the last two.
        ASSERT_EQ(conversation.size(), 3 + c.kept_results.size());
        std::vector<std::string> commands;
        std::set<std::string> call_ids;
        for (const llm::ToolCall& kept : *conversation[1].tool_calls) {
            commands.push_back(common::parse_json(kept.function.arguments)["command"]);
            call_ids.insert(kept.id);
        }
        EXPECT_EQ(commands, c.kept_commands);
        std::vector<std::string> results;
        for (std::size_t i = 2; i + 1 < conversation.size(); ++i) {
            results.push_back(conversation[i].text());
            // A result is of use only if its id, after mending, names a call that was kept. The
            // set holds one id for both calls where the same text was used twice.
            EXPECT_EQ(call_ids.count(*conversation[i].tool_call_id), 1u);
        }
        EXPECT_EQ(results, c.kept_results);
        if (c.lines.empty()) {
            EXPECT_EQ(warnings, "");
        } else {
            EXPECT_EQ(warnings, "⚠ The tool calls on " + c.lines + " of " + session_path(id).string() +
                                    " were not well-formed: " + c.counts + "; the file is left as it is.\n");
        }
        EXPECT_EQ(read_bytes(session_path(id)), bytes);
    }
}

TEST_F(Store, ManyDamagedLinesAreNamedInOneWarning) {
    std::string bytes;
    for (int i = 1; i <= 15; ++i) bytes += "bad\n{\"role\": \"user\", \"content\": \"kept\"}\n";
    write_bytes(store.get_project_dir(project) / "s.jsonl", bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.load_session(project, "s").size(), 15u);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(warning, HasSubstr("lines 1, 3, 5, 7, 9, 11, 13, 15, 17, 19 and 5 more of ")) << warning;
    // Read again unchanged, it is not warned about twice.
    ::testing::internal::CaptureStderr();
    store.load_session(project, "s");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Store, FirstMessageStopsAtADamagedLine) {
    write_bytes(store.get_project_dir(project) / "s.jsonl",
                "{\"role\": \"user\", \"content\": \"first\"}\n\n   \n{\"role\": \"assistant\", \"content\": "
                "\"a\"}\nnot json\n");
    // The search ends at the first user record, so the damaged line at the end of the file does no
    // harm.
    EXPECT_EQ(store.get_session_first_message(project, "s"), "first");

    write_bytes(store.get_project_dir(project) / "t.jsonl", "garbage\n{\"role\": \"user\", \"content\": \"x\"}\n");
    // Unlike load_session, which skips a damaged line and goes on, this lookup gives up at the
    // first one. The user record on the second line is therefore not found.
    EXPECT_EQ(store.get_session_first_message(project, "t"), "");
}

TEST_F(Store, DamagedSessionListIsKeptAsideAndRebuiltFromTheSessionFiles) {
    clock.set_offset(0);
    store.save_message(project, "s1", as_message(user("1")));
    clock.set_offset(1, 250);
    store.save_message(project, "s1", as_message(assistant("2")));
    clock.set_offset(2);
    store.save_message(project, "s2", as_message(user("a")));
    clock.set_offset(3);
    store.save_message(project, "s2", as_message(assistant("b")));
    store.update_session_title(project, "s1", "lost with the list");
    std::FILE* f = std::fopen(session_path("s2").c_str(), "a");
    std::fputs("{\"role\": \"user\", \"content\": \"cut sh", f);  // a save cut short
    std::fclose(f);
    // The expected times are read from the session files, because those files are all the rebuild
    // has to go by once the list is unreadable.
    const std::string s1_first = common::parse_json(file_lines(session_path("s1")).front())["timestamp"];
    const std::string s1_last = common::parse_json(file_lines(session_path("s1"))[1])["timestamp"];
    const std::string s2_last = common::parse_json(file_lines(session_path("s2"))[1])["timestamp"];
    const fs::path meta = project_dir(project) / "metadata.json";
    const fs::path first_bad = project_dir(project) / "metadata.json.bad";
    std::vector<fs::path> kept;  // where each damaged list was kept, in order

    // Runs from text that does not parse and an empty file, through JSON of the wrong shape and a
    // byte that is no UTF-8, to entries that are no objects or have an id that is no text. A list
    // without "sessions" counts as damaged here, where the folder does hold session files.
    const std::vector<std::string> broken = {"{oops",
                                             "",
                                             "[1, 2]",
                                             "{\"sessions\": 7}",
                                             "{\"project_name\": \"app\"}",
                                             "{\"sessions\": [], \"x\": \"\xff\"}",
                                             "{\"sessions\": [7, \"s1\"]}",
                                             "{\"sessions\": [{\"id\": 7}]}"};
    for (std::size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(broken[i]);
        write_bytes(meta, broken[i]);
        if (i == 0) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(ids_of(to_json(store.get_all_sessions(project))), (std::vector<std::string>{"s2", "s1"}));
            EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("metadata.json is damaged"));
            // Setting a title does not repair the list: it throws and leaves the bytes alone.
            // Repair is left to a save, which keeps the damaged file aside.
            EXPECT_ANY_THROW(store.update_session_title(project, "s1", "t"));
            EXPECT_EQ(read_bytes(meta), broken[i]);  // reading alone changes nothing
            EXPECT_FALSE(fs::exists(first_bad));
        }

        // Every round is later than the saves before the loop and than the round before, so s3
        // stays first in the list.
        clock.set_offset(10 + static_cast<long long>(i));
        ::testing::internal::CaptureStderr();
        store.save_message(project, "s3", as_message(user("goes on")));
        const std::string warning = ::testing::internal::GetCapturedStderr();
        const fs::path bad = kept_as(warning);
        EXPECT_EQ(bad.parent_path(), project_dir(project)) << warning;
        EXPECT_THAT(bad.filename().string(), StartsWith("metadata.json.bad")) << warning;

        // This damage where the warning says, and every one before it still in its place.
        kept.push_back(bad);
        for (std::size_t earlier = 0; earlier < kept.size(); ++earlier)
            EXPECT_EQ(read_bytes(kept[earlier]), broken[earlier]) << kept[earlier];
        const Json rebuilt = metadata();
        EXPECT_EQ(rebuilt["project_name"], "app");
        EXPECT_EQ(rebuilt["project_path"], project);
        const Json& sessions = rebuilt["sessions"];
        ASSERT_EQ(ids_of(sessions), (std::vector<std::string>{"s3", "s2", "s1"}));
        // s3 gains one record in each round, so after round i its file has i + 1 lines.
        EXPECT_EQ(sessions[0]["message_count"], static_cast<int>(i) + 1);
        EXPECT_EQ(sessions[0]["last_message"], common::iso_timestamp(clock.now()));
        EXPECT_EQ(sessions[1]["message_count"], 3);  // the torn line counts as a line
        // The torn line has no stamp that could be read, so the time is that of the last whole
        // record.
        EXPECT_EQ(sessions[1]["last_message"], s2_last);
        // A whole entry made from the file alone: first stamp, last stamp and line count. The
        // title stood in the lost list and nowhere else, so it comes back as null.
        EXPECT_EQ(sessions[2], (Json{{"id", "s1"},
                                     {"started", s1_first},
                                     {"last_message", s1_last},
                                     {"message_count", 2},
                                     {"title", nullptr}}));
        EXPECT_EQ(read_bytes(meta), common::dumps_file(rebuilt));
        EXPECT_EQ(store.get_all_projects()[0].session_count, 3);
        EXPECT_EQ(store.get_all_projects()[0].message_count, static_cast<int>(i) + 1);
    }

    // The call that threw on the damaged list works on the rebuilt one.
    store.update_session_title(project, "s1", "after the repair");
    EXPECT_EQ(entry("s1")["title"], "after the repair");
}

TEST_F(Store, DamagedSessionListIsReadFromTheSessionFilesWithOneWarning) {
    clock.set_offset(0);
    store.save_message(project, "s1", as_message(user("older")));
    clock.set_offset(5);
    store.save_message(project, "s2", as_message(user("newer")));
    store.save_message(project, "s2", as_message(assistant("answer")));
    const auto held = store.claim_session(project, "s2");  // its lock file is no session
    const fs::path meta = project_dir(project) / "metadata.json";

    for (const Damage& damage : damaged_session_lists()) {
        SCOPED_TRACE(damage.name);
        damage.apply(meta);
        ::testing::internal::CaptureStderr();
        const Json sessions = to_json(store.get_all_sessions(project));
        // A second read of the same damaged list. The exact comparison of the warning below shows
        // that both reads together warn once.
        const std::optional<std::string> latest = store.get_latest_session(project);
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ids_of(sessions), (std::vector<std::string>{"s2", "s1"}));
        EXPECT_EQ(sessions[0]["message_count"], 2);
        EXPECT_EQ(latest, "s2");
        EXPECT_EQ(warning,
                  "⚠ The session list " + meta.string() + " is damaged; the sessions were listed from their files.\n");
        EXPECT_EQ(damage.read(meta), damage.bytes ? *damage.bytes : "<folder>");
        // Reading moves nothing aside; a .bad copy appears only when a save needs the place.
        EXPECT_FALSE(fs::exists(project_dir(project) / "metadata.json.bad"));
    }
}

TEST_F(Store, WellFormedEntriesOfADamagedListKeepTheirTitles) {
    store.save_message(project, "s1", as_message(user("one")));
    clock.set_offset(1);
    store.save_message(project, "s2", as_message(user("two")));
    store.update_session_title(project, "s1", "Kept title");
    Json metadata_with_damage = metadata();
    for (Json& entry : metadata_with_damage["sessions"]) {
        // A wrong count is planted to show which side wins: the title is taken from the entry, the
        // count from the lines of the file.
        if (entry["id"] == "s1") entry["message_count"] = 99;
    }
    // The 7 alone makes the list damaged, while the two entries before it remain well-formed.
    metadata_with_damage["sessions"].push_back(7);
    const std::string damaged = metadata_with_damage.dump();
    write_bytes(project_dir(project) / "metadata.json", damaged);

    ::testing::internal::CaptureStderr();
    const Json sessions = to_json(store.get_all_sessions(project));
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(ids_of(sessions), (std::vector<std::string>{"s2", "s1"}));
    EXPECT_EQ(sessions[1]["title"], "Kept title");
    EXPECT_EQ(sessions[1]["message_count"], 1);  // counted anew from the file

    clock.set_offset(2);
    ::testing::internal::CaptureStderr();
    store.save_message(project, "s3", as_message(user("three")));
    ::testing::internal::GetCapturedStderr();
    // The kept copy has the exact damaged bytes, wrong count included, so nothing of the old list
    // is lost by the repair.
    EXPECT_EQ(read_bytes(project_dir(project) / "metadata.json.bad"), damaged);
    EXPECT_EQ(entry("s1")["title"], "Kept title");
    EXPECT_EQ(ids_of(metadata()["sessions"]), (std::vector<std::string>{"s3", "s2", "s1"}));
}

// What saves killed in an earlier run left goes with the first save of a run,
// however young; a save running now in another process keeps its own.
TEST(StoreLeftovers, FirstSaveRemovesLeftoversOfKilledSaves) {
    // Built by hand instead of by the fixture, so that the leftovers are in place before the store
    // under test exists.
    const fakes::TempHome home;
    const std::string project = "/work/app";
    const fs::path dir = home.vantu() / "projects" / common::md5_hex(project).substr(0, 12);
    // Writes a file that looks ten hours old. Age is no reason to remove it: the files made this
    // way carry names the store does not use for its own temporary files, and have to stay.
    auto leftover = [](const fs::path& file) {
        write_bytes(file, "{\"half");
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(600));
        return file;
    };
    const common::TempWriter gone = fakes::gone_writer();
    // Stands for a writer whose process is alive as long as this object is in scope, in contrast
    // to the gone one. The two lists below hold files of the same targets, told apart by their
    // writer.
    const fakes::RunningWriter running;
    const std::vector<fs::path> removed = {
        fakes::leave_temp_file(dir / "metadata.json", gone),
        fakes::leave_temp_file(dir / "s1.jsonl", gone),
        fakes::leave_temp_file(home.vantu() / "index.json", gone),
    };
    const std::vector<fs::path> kept = {
        fakes::leave_temp_file(dir / "metadata.json", running.writer()),  // a save running now
        fakes::leave_temp_file(home.vantu() / "index.json", running.writer()),
        leftover(dir / ".notes.txt.tmp.a1b2c3"),  // not one of ours
        leftover(dir / ".metadata.json.tmp.backup"),
    };

    HistoryManager store;
    store.save_message(project, "s1", as_message(user("x")));
    for (const fs::path& file : removed) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(ids_of(store.load_session(project, "s1"), "content"), (std::vector<std::string>{"x"}));
}

// ---- one process per session ----

TEST_F(Store, ASessionIsHeldByOneClaimAtATime) {
    // The lock is a hidden file next to the session, so the session file itself can be replaced
    // without disturbing the claim.
    const fs::path lock_file = project_dir(project) / ".s1.lock";
    EXPECT_EQ(store.session_lock_file(project, "s1"), lock_file);
    EXPECT_FALSE(store.session_holder(project, "s1").has_value());
    EXPECT_FALSE(fs::exists(lock_file));  // looking creates nothing

    auto first = store.claim_session(project, "s1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mode_of(lock_file), 0600u);
    EXPECT_EQ(read_bytes(lock_file), std::to_string(::getpid()) + "\n");
    pid_t holder = -1;
    // Refused even though the same process holds the first claim. A POSIX record lock would not do
    // this, as such locks do not conflict within one process. The holder's pid is handed out along
    // with the null answer.
    EXPECT_EQ(store.claim_session(project, "s1", &holder), nullptr);
    EXPECT_EQ(holder, ::getpid());
    EXPECT_EQ(store.session_holder(project, "s1"), ::getpid());
    // The claim returned here is a temporary and ends with the statement, so s2 is free again
    // afterwards.
    EXPECT_NE(store.claim_session(project, "s2"), nullptr);  // other sessions are free

    // The claim is an owning object and destroying it releases the session. The next two lines see
    // it free and then claimable again.
    first.reset();
    EXPECT_FALSE(store.session_holder(project, "s1").has_value());
    EXPECT_NE(store.claim_session(project, "s1"), nullptr);
    EXPECT_EQ(open_elsewhere_text(4242), "This session is open in another vantu (pid 4242)");
}

TEST_F(Store, AClaimEndsWithItsProcessHoweverItEnds) {
    // The child makes a store of its own and takes the claim there. It inherits the environment of
    // the test, so it works in the same temporary home.
    const ReadyChild child = fork_until_ready([&](const std::function<void(char)>& ready) {
        HistoryManager other;
        auto claim = other.claim_session(project, "s1");
        ready(claim ? 1 : 0);
        // The claim must stay alive until the child is killed. pause can return after a handled
        // signal, hence the loop.
        for (;;) ::pause();
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.byte, 1);
    pid_t holder = -1;
    EXPECT_EQ(store.claim_session(project, "s1", &holder), nullptr);
    EXPECT_EQ(holder, child.pid);

    kill_and_reap(child.pid);
    // No destructor ran in the killed child, so the claim has ended with the process itself. A
    // claim that relied on the lock file being deleted would still look held here.
    EXPECT_FALSE(store.session_holder(project, "s1").has_value());
    EXPECT_NE(store.claim_session(project, "s1"), nullptr);
}

TEST_F(Store, CompactedSessionReplacesTheFileByANewOne) {
    clock.set_offset(0);
    store.save_message(project, "s", as_message(user("old 1")));
    store.save_message(project, "s", as_message(user("old 2")));
    store.save_message(project, "s", as_message(user("old 3")));
    struct stat before {};
    ::stat(session_path("s").c_str(), &before);

    clock.set_offset(30);
    // One record without a stamp and one with an old one: the first gets the time of this call,
    // offset 30 and thus 03:04:35, and the second keeps 2020.
    const Json compacted =
        Json::array({Json{{"role", "system"}, {"content", "summary"}},
                     Json{{"role", "user"}, {"content", "kept"}, {"timestamp", "2020-01-01T00:00:00"}}});
    store.save_compacted_session(project, "s", as_messages(compacted));
    struct stat after {};
    ::stat(session_path("s").c_str(), &after);
    // A new inode means that the file was swapped for a new one and not cut and rewritten in
    // place. The mode is checked with it, because a new file does not inherit that of the old one.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(mode_of(session_path("s")), 0600u);
    EXPECT_EQ(file_lines(session_path("s")),
              (std::vector<std::string>{
                  "{\"role\": \"system\", \"content\": \"summary\", \"timestamp\": \"2026-01-02T03:04:35\"}",
                  "{\"role\": \"user\", \"content\": \"kept\", \"timestamp\": \"2020-01-01T00:00:00\"}"}));
    EXPECT_FALSE(compacted[0].contains("timestamp"));
    const Json e = entry("s");
    EXPECT_EQ(e["message_count"], 2);
    // The session keeps its first start time although the records from that time are gone; count
    // and last time follow the new file.
    EXPECT_EQ(e["started"], "2026-01-02T03:04:05");
    EXPECT_EQ(e["last_message"], "2026-01-02T03:04:35");

    store.save_message(project, "s", as_message(user("next")));
    // An append after the swap has to reach the new file: two compacted records and this one make
    // three.
    EXPECT_EQ(entry("s")["message_count"], 3);

    store.save_compacted_session(project, "s", as_messages(Json::array()));
    // An empty list of messages gives an empty file, not a missing one, and the session keeps its
    // entry with a count of 0.
    EXPECT_EQ(read_bytes(session_path("s")), "");
    EXPECT_EQ(entry("s")["message_count"], 0);
}

// The records of a session file read as ChatMessage records and written back:
// members the type does not know (the timestamp, anything else) keep their place
// and their bytes, and so do calls with members of their own.
TEST_F(Store, RecordsReadAndWrittenBackKeepTheMembersTheirTypeDoesNotKnow) {
    // Gives the session a folder and an entry before its file is overwritten by hand.
    store.save_message(project, "s", as_message(user("first")));
    const std::string lines =
        R"({"role": "user", "content": "hi", "timestamp": "2026-01-02T03:04:05", "origin": {"b": 1, "a": [true, null]}})"
        "\n"
        R"({"role": "assistant", "timestamp": "2026-01-02T03:04:06", "content": "", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{}"}, "index": 0}]})"
        "\n"
        R"({"role": "tool", "tool_call_id": "c1", "name": "bash", "content": "{\"success\": true}", "timestamp": "2026-01-02T03:04:07"})"
        "\n"
        R"({"role": "user", "content": [{"type": "text", "text": "caf\u00e9"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,aGk="}}], "timestamp": "2026-01-02T03:04:08"})"
        "\n";
    write_bytes(session_path("s"), lines);

    llm::Conversation records = llm::conversation_from_json(store.load_session(project, "s"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].content[1]["type"], "image_url");
    store.save_compacted_session(project, "s", records);
    EXPECT_EQ(read_bytes(session_path("s")), lines);

    // A changed member is written in its place; the others stay as they were.
    records[0].content = "hello";
    // Only the changed record is altered in memory; its unknown "origin" and its old stamp still
    // have to be written exactly as they were read.
    store.save_compacted_session(project, "s", records);
    const std::string rewritten = read_bytes(session_path("s"));
    EXPECT_EQ(
        rewritten.substr(0, rewritten.find('\n')),
        R"({"role": "user", "content": "hello", "timestamp": "2026-01-02T03:04:05", "origin": {"b": 1, "a": [true, null]}})");
}

TEST_F(Store, TitlesAndFieldsMergeIntoTheEntry) {
    // Without a session list there is no entry to put a title in, and none is made for it; entries
    // come from saves.
    store.update_session_title(project, "s", "no list yet");
    EXPECT_FALSE(fs::exists(project_dir(project) / "metadata.json"));

    store.save_message(project, "s", as_message(user("1")));
    clock.set_offset(1);
    store.save_message(project, "other", as_message(user("1")));
    const std::string before = read_bytes(project_dir(project) / "metadata.json");
    store.update_session_title(project, "missing", "x");
    // A title for an unknown session changes not one byte, so the list is neither given a new
    // entry nor rewritten in another form.
    EXPECT_EQ(read_bytes(project_dir(project) / "metadata.json"), before);

    store.update_session_title(project, "s", "Fix the build");
    // A member that exists is replaced where it stands and a new one is added at the end, which is
    // why "title" keeps its place before "description" in the key list below.
    store.update_session_metadata_fields(project, "s",
                                         Json{{"title", "Better title"}, {"description", "Fixed the CMake build."}});
    const Json e = entry("s");
    std::vector<std::string> keys;
    for (const auto& item : e.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("id", "started", "last_message", "message_count", "title", "description"));
    EXPECT_EQ(e["title"], "Better title");
    EXPECT_EQ(e["description"], "Fixed the CMake build.");
    // Neither the order of the list nor the index moves.
    EXPECT_EQ(ids_of(metadata()["sessions"]), (std::vector<std::string>{"other", "s"}));
    EXPECT_EQ(store.get_all_projects()[0].last_session, "other");
}

TEST_F(Store, SessionIdsThatWouldLeaveTheProjectFolderAreRefused) {
    // An id becomes part of a file name, so one with a slash, one that is ".." and an empty one
    // are refused. A save throws on them, while the two lookups answer as they do for a session
    // that does not exist.
    for (const std::string id : {"../escape", "a/b", "..", ""}) {
        EXPECT_THROW(store.save_message(project, id, as_message(user("x"))), std::invalid_argument) << id;
        EXPECT_FALSE(store.session_exists(project, id));
        EXPECT_EQ(store.get_session_first_message(project, id), "");
    }
    EXPECT_FALSE(fs::exists(home.vantu() / "escape.jsonl"));
}

// ---- reading ----

// A lookup that finds nothing makes no folder.
TEST_F(Store, ReadingMissingThingsGivesEmptyAnswersAndMakesNoFolder) {
    EXPECT_TRUE(store.load_session(project, "none").empty());
    EXPECT_FALSE(store.session_exists(project, "none"));
    EXPECT_EQ(store.get_session_first_message(project, "none"), "");
    EXPECT_TRUE(store.get_all_sessions(project).empty());
    EXPECT_FALSE(store.get_latest_session(project).has_value());
    EXPECT_FALSE(store.session_holder(project, "none").has_value());
    EXPECT_FALSE(store.session_file_is_link(project, "none"));
    // All seven lookups above ran before this check, so it covers them together.
    EXPECT_FALSE(fs::exists(project_dir(project)));
    store.get_project_dir(project);

    // A list without "sessions" and no session files beside it: there is nothing to rebuild from,
    // and both answers are empty.
    write_bytes(project_dir(project) / "metadata.json", "{\"project_name\": \"app\"}");
    EXPECT_TRUE(store.get_all_sessions(project).empty());
    EXPECT_FALSE(store.get_latest_session(project).has_value());
}

TEST_F(Store, LatestSessionIsTheFirstEntryAsStored) {
    write_bytes(store.get_project_dir(project) / "metadata.json",
                "{\"sessions\": [{\"id\": \"first\", \"last_message\": \"2020\"}, "
                "{\"id\": \"newer\", \"last_message\": \"2030\"}]}");
    // The stored order decides and the times are not compared on reading: the entry from 2020
    // stands first and is the latest session, although the other one says 2030. Whoever writes the
    // list has to keep it sorted.
    EXPECT_EQ(store.get_latest_session(project), "first");
    EXPECT_EQ(ids_of(to_json(store.get_all_sessions(project))), (std::vector<std::string>{"first", "newer"}));
}

TEST(StoreConversion, RecordsBecomeChatMessages) {
    struct Case {
        const char* name;
        const char* record;
        const char* converted;  // "" when the record is skipped
    };
    // A record with a role is used directly; without one, the object under "message" is taken, and
    // with neither the record is skipped. Stamps are dropped and missing content becomes null.
    // "tool_calls" is carried over for an assistant whenever the member is there, even when null,
    // and is dropped for a user.
    const std::vector<Case> cases = {
        {"assistant with calls",
         R"({"role": "assistant", "content": null, "tool_calls": [{"id": "c"}], "timestamp": "t"})",
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c"}]})"},
        {"tool", R"({"role": "tool", "tool_call_id": "c", "name": "bash", "content": "r", "timestamp": "t"})",
         R"({"role":"tool","content":"r","tool_call_id":"c","name":"bash"})"},
        {"tool without name", R"({"role": "tool", "tool_call_id": "c", "content": "r"})",
         R"({"role":"tool","content":"r","tool_call_id":"c"})"},
        {"no content", R"({"role": "user"})", R"({"role":"user","content":null})"},
        {"user with calls", R"({"role": "user", "content": "u", "tool_calls": []})",
         R"({"role":"user","content":"u"})"},
        {"assistant with empty calls", R"({"role": "assistant", "content": "", "tool_calls": null})",
         R"({"role":"assistant","content":"","tool_calls":null})"},
        {"nested", R"({"message": {"role": "user", "content": "n"}, "timestamp": "t"})",
         R"({"role":"user","content":"n"})"},
        {"role wins over nested", R"({"role": "system", "content": "s", "message": {"role": "user"}})",
         R"({"role":"system","content":"s"})"},
        {"neither", R"({"timestamp": "t"})", ""},
        {"not an object", R"([1, 2])", ""},
    };
    for (const Case& c : cases) {
        const Json converted =
            HistoryManager::convert_messages_to_openai_format(Json::array({common::parse_json(c.record)}));
        if (std::string(c.converted).empty()) {
            EXPECT_TRUE(converted.empty()) << c.name;
        } else {
            ASSERT_EQ(converted.size(), 1u) << c.name;
            // Compares text, so the order of the members is part of the result: a tool record
            // written with "tool_call_id" second comes out with "content" second.
            EXPECT_EQ(converted[0].dump(), c.converted) << c.name;
        }
    }
}

TEST_F(Store, FirstMessageIsTheFirstNonEmptyUserContent) {
    const fs::path dir = store.get_project_dir(project);
    // One character more than the cut, which shows that the result has exactly 300.
    const std::string long_text(301, 'x');
    struct Case {
        std::string lines;
        std::string expected;
    };
    // An empty user text is passed over, and white space around a text is kept. Assistant and tool
    // records do not count. Content made of parts gives its text part. A line that is JSON but no
    // object ends the search, so the user record after it is not found.
    const std::vector<Case> cases = {
        {R"({"role": "assistant", "content": "a"})"
         "\n"
         R"({"role": "user", "content": ""})"
         "\n"
         R"({"role": "user", "content": "  second\n"})"
         "\n",
         "  second\n"},
        {R"({"role": "user", "content": ")" + long_text + "\"}\n", std::string(300, 'x')},
        {R"({"role": "assistant", "content": "a"})"
         "\n"
         R"({"role": "tool", "content": "t"})"
         "\n",
         ""},
        {R"({"role": "user", "content": [{"type": "text", "text": "parts"}, {"type": "image_url"}]})"
         "\n",
         "parts"},
        {"[1]\n"
         R"({"role": "user", "content": "late"})"
         "\n",
         ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "s" + std::to_string(i);
        write_bytes(dir / (id + ".jsonl"), cases[i].lines);
        EXPECT_EQ(store.get_session_first_message(project, id), cases[i].expected) << i;
    }
}

// ---- mirror ----

// What a listener was told, one line per event, with the thread that told it.
class RecordingListener : public MessageListener {
public:
    // With a reader, each saved message also records how many records the session file holds at
    // that moment; without one that part is left out.
    explicit RecordingListener(const HistoryManager* reader = nullptr) : reader_(reader) {}
    void session_started(const std::string& project_path, const std::string& session_id,
                         const std::optional<std::string>& model) override {
        // A missing model is recorded as "-", so it cannot be confused with a missing field in the
        // line.
        add("started " + project_path + " " + session_id + " " + model.value_or("-"));
    }
    void message_saved(const std::string& project_path, const std::string& session_id, const llm::ChatMessage& message,
                       const std::optional<std::string>& model) override {
        std::string line = "message " + session_id + " " + message.to_stored_json().dump() + " " + model.value_or("-");
        // What the store holds by then: the listener is told after the write.
        if (reader_) line += " stored " + std::to_string(reader_->load_session(project_path, session_id).size());
        add(line);
    }
    void title_updated(const std::string& project_path, const std::string& session_id,
                       const std::string& title) override {
        add("title " + project_path + " " + session_id + " " + title);
    }
    std::vector<std::string> events;
    // Runs parallel to events: threads[i] is the thread that delivered events[i]. add is the one
    // place that appends to either, which keeps them equally long.
    std::vector<std::thread::id> threads;

private:
    // Takes no lock, so events must not arrive from two threads at once. The test that saves on a
    // second thread joins it before the next call.
    void add(std::string line) {
        events.push_back(std::move(line));
        threads.push_back(std::this_thread::get_id());
    }
    // Borrowed and possibly null; the store behind it has to outlive the listener's use of it.
    const HistoryManager* reader_;
};

TEST_F(Store, ListenerIsToldEachSavedMessageInOrderAfterTheWrite) {
    // Reads through the fixture's store and listens to another one, so the record counts are what
    // the files show to a separate reader. It is declared before the store that points to it, and
    // so destroyed after it.
    RecordingListener listener{&store};
    HistoryManager told{clock, &listener};
    told.start_session(project, "l", "vantu");
    told.save_message(project, "l", as_message(user("one")));
    Json stamped = assistant("two");
    // The listener is handed the message as the caller gave it: one without a stamp arrives
    // without one, and this one arrives with its own text, not with the time that the store
    // writes.
    stamped["timestamp"] = "kept";
    told.save_message(project, "l", as_message(stamped), "model-x");
    std::thread([&] { told.save_message(project, "l", as_message(user("three"))); }).join();
    // An array is no message, so the call throws and the listener hears nothing, as the list of
    // five events shows.
    EXPECT_ANY_THROW(told.save_message(project, "l", as_message(Json::array())));
    told.update_session_title(project, "l", "A title");
    // A project without a session list has no entry to change, so no title event follows either.
    // The save on the next line goes through a store without a listener and adds nothing.
    told.update_session_title("/work/unlisted", "l", "no session list");
    store.save_message(project, "l", as_message(user("a store without a listener")));

    EXPECT_THAT(listener.events,
                ElementsAre("started /work/app l vantu", R"(message l {"role":"user","content":"one"} - stored 1)",
                            R"(message l {"role":"assistant","content":"two","timestamp":"kept"} model-x stored 2)",
                            R"(message l {"role":"user","content":"three"} - stored 3)", "title /work/app l A title"));
    ASSERT_EQ(listener.threads.size(), 5u);
    EXPECT_EQ(listener.threads[0], std::this_thread::get_id());
    // Event 3 was saved on the second thread and delivered there: the listener is called directly
    // and not through a worker.
    EXPECT_NE(listener.threads[3], std::this_thread::get_id()) << "told on the thread that saved";
    EXPECT_EQ(listener.threads[4], std::this_thread::get_id());
}

TEST_F(Store, MirrorGetsMessagesWithoutStampsOnlyWhileSignedIn) {
    // Hides the fixture's store inside this test; this one has the mirror as its listener.
    HistoryManager store{clock, &account_mirror_listener()};
    account::BackendSync* mirror = get_backend_sync();
    ASSERT_NE(mirror, nullptr);
    // Every call answers the same object, so what the store hands over and what the test looks at
    // share one queue.
    EXPECT_EQ(mirror, get_backend_sync());
    // With its worker stopped, what the store hands over stays in the queue to be looked at.
    mirror->shutdown();
    ASSERT_FALSE(mirror->worker_running());
    // The queue is shared and may already hold items, so the test counts from here.
    const std::size_t before = mirror->pending_items().size();
    store.start_session(project, "m", "vantu");
    store.save_message(project, "m", as_message(user("not signed in")));
    // Nothing was queued for either call: what happens while signed out is not kept for later.
    ASSERT_EQ(mirror->pending_items().size(), before);

    // Writing this file is what signing in amounts to here. The same store object goes on without
    // being made anew, so the sign-in state is looked up when something happens and not at
    // construction.
    write_bytes(home.vantu() / "auth.json", R"({"access_token": "at", "refresh_token": "rt", "user": {}})");
    store.start_session(project, "m", "vantu");
    store.save_message(project, "m", as_message(user("signed in")), "model-x");
    const auto items = mirror->pending_items();
    ASSERT_EQ(items.size(), before + 2);
    EXPECT_EQ(
        items[before].dump(),
        R"({"action":"create_conversation","session_id":"m","project_path":"/work/app","title":null,"model":"vantu"})");
    // The mirrored message has no timestamp, although the record in the session file was given
    // one. The model passed to the save goes along with the message.
    EXPECT_EQ(
        items[before + 1].dump(),
        R"({"action":"add_message","session_id":"m","project_path":"/work/app","message":{"role":"user","content":"signed in"},"model":"model-x"})");
}

// ---- several writers ----

TEST_F(Store, ConcurrentWritersInThreadsAndAnotherProcessLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 40;
    HistoryManager real_store;  // the real clock: every writer stamps its own time

    // Forks before this test starts its threads: a child gets a copy of the forking thread alone,
    // and a lock held by any other thread at that moment would stay locked in it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            HistoryManager other;
            for (int i = 0; i < kMessages; ++i) {
                other.save_message(project, "process", as_message(user(std::to_string(i))));
                // A second project touched by the child alone, so that index.json too is written
                // by both processes during the same time.
                other.save_message("/work/other", "process", as_message(user(std::to_string(i))));
            }
            other.update_session_title(project, "process", "title from process");
        } catch (...) {
            // A failure inside the child would not reach the parent's test result, so it is turned
            // into the exit status that the parent checks.
            code = 1;
        }
        ::_exit(code);
    }

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. Everything
        // else is captured by reference and outlives the threads, which are joined in this
        // function.
        writers.emplace_back([&, t] {
            const std::string id = "thread" + std::to_string(t);
            for (int i = 0; i < kMessages; ++i) {
                real_store.save_message(project, id, as_message(user(std::to_string(i))));
                // Waits for the first save, because a title is merged into an entry and the save
                // is what makes the entry.
                if (i == 0) real_store.update_session_title(project, id, "title " + id);
                real_store.update_session_metadata_fields(project, id, Json{{"description", "d" + std::to_string(i)}});
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    int status = 0;
    // Waits for the child before anything is read, so that its last save and its title are on disk
    // by then.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const Json sessions = to_json(real_store.get_all_sessions(project));
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kThreads + 1));
    for (const Json& e : sessions) {
        const std::string id = e["id"];
        // Every writer saved 40 messages to its own session. A lost update of the shared list
        // would show as a lower count, a missing title or an older description.
        EXPECT_EQ(e["message_count"], kMessages) << id;
        EXPECT_EQ(e["title"], id == "process" ? "title from process" : "title " + id) << id;
        if (id != "process") {
            EXPECT_EQ(e["description"], "d" + std::to_string(kMessages - 1)) << id;
        }
        EXPECT_EQ(real_store.load_session(project, id).size(), static_cast<std::size_t>(kMessages)) << id;
    }
    const Json projects = to_json(real_store.get_all_projects());
    ASSERT_EQ(projects.size(), 2u);
    for (const Json& p : projects) {
        // Four thread sessions and one from the child make five in the shared project; the child's
        // second project has one.
        EXPECT_EQ(p["session_count"], p["path"] == project ? kThreads + 1 : 1);
        // The number belongs to the session saved last. Which one that was depends on timing, but
        // that last save completed a session of 40 messages whichever it was.
        EXPECT_EQ(p["message_count"], kMessages);
    }
}

TEST_F(Store, ProcessKilledInTheMiddleOfSavesLeavesEverySessionLoadable) {
    const ReadyChild child = fork_until_ready([&](const std::function<void(char)>& ready) {
        HistoryManager writer;
        // Has no end condition: the loop runs until the parent kills the process, so the kill can
        // fall at any step of a save.
        for (int i = 0;; ++i) {
            // Sizes go from 1000 to 19000 characters, so both short and long writes may be cut
            // off.
            const std::string text(1000 + (i % 7) * 3000, 'a' + static_cast<char>(i % 26));
            // Goes round three sessions, and every tenth step also replaces s0 as a whole, which
            // brings both ways of writing a session file into play.
            writer.save_message(project, "s" + std::to_string(i % 3), as_message(user(text)));
            if (i % 10 == 0)
                writer.save_compacted_session(project, "s0", as_messages(Json::array({user("compacted"), user(text)})));
            if (i == 30) ready(1);  // the writer is well into its saves
        }
    });
    ASSERT_GT(child.pid, 0);
    kill_and_reap(child.pid);

    ::testing::internal::CaptureStderr();
    for (const std::string id : {"s0", "s1", "s2"}) {
        Json records;
        // Loading may warn about a line that was cut off, which is why the output is captured, but
        // it must not throw. By step 30 each of the three sessions has whole records, so none can
        // be empty.
        ASSERT_NO_THROW(records = store.load_session(project, id)) << id;
        EXPECT_FALSE(records.empty()) << id;
    }
    ::testing::internal::GetCapturedStderr();
    // metadata parses the list, so this holds only if the kill did not leave a half-written
    // metadata.json.
    EXPECT_NO_THROW(metadata());
    // Exactly three: a temporary file left by the killed process must not turn up as a session.
    EXPECT_EQ(store.get_all_sessions(project).size(), 3u);
    EXPECT_EQ(store.get_all_projects().size(), 1u);
    // The next save goes on as usual.
    store.save_message(project, "s1", as_message(user("after the crash")));
    ::testing::internal::CaptureStderr();
    // The new record stands on its own line at the end, even if the kill had left the line before
    // it unfinished.
    EXPECT_EQ(store.load_session(project, "s1").back()["content"], "after the crash");
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace vantu::sessions
