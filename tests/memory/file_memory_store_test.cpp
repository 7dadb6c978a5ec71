/*
 * Checks the store that keeps each memory topic as a file: how names become files, how text is
 * appended and capped, what a listing returns, and how changes are handed on to the sync. The
 * tests act through the store and then look at the disk themselves, so an error shared by write
 * and read cannot hide. Building a store already does work, moving an old file and clearing
 * leftovers, so tests of those steps prepare the folder first. Uploads start after a sign-in;
 * before it a write touches nothing but the disk.
 */
#include "memory/file_memory_store.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/temp_files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/temp_writers.hpp"
#include "memory_test_support.hpp"

namespace vantu::memory {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

std::string lines(int count, bool final_line_feed = false) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + (i < count || final_line_feed ? "\n" : "");
    return text;
}

// The form a global topic has after the cap was applied: the kept lines, an empty line and the
// marker.
std::string capped(int kept = 100) { return lines(kept) + "\n\n<!-- Truncated at 100 lines -->"; }

class FileStoreTest : public ::testing::Test, public MemoryFixture {};

// A topic is a free name, but its file must sit directly in the scope's folder, so separators and
// double dots are replaced before the name is used.
TEST_F(FileStoreTest, TopicNamesLandFlatInTheirScopeFolder) {
    FileMemoryStore store = make_store();
    struct Case {
        std::string topic;
        std::string file;
    };
    // Two dots become one underscore and so does a slash, which turns "../plan" into "__plan.md".
    // In "x...y" the first two dots are replaced and the third stays. An .md already present is
    // not added twice.
    const Case cases[] = {{"notes", "notes.md"},    {"notes.md", "notes.md"}, {"a/b", "a_b.md"},
                          {"../plan", "__plan.md"}, {"a\\b", "a_b.md"},       {"x...y", "x_.y.md"}};
    // The order of the rows counts: "notes.md" is written after "notes" into the same file, which
    // is why the read below finds its text.
    for (const auto& c : cases) {
        EXPECT_EQ(topic_file_name(c.topic), c.file) << c.topic;
        ASSERT_TRUE(store.write("global", c.topic, "text of " + c.topic).saved) << c.topic;
        EXPECT_EQ(read_text(global_dir() / c.file), "text of " + c.topic);
    }
    EXPECT_EQ(store.read("global", "notes.md"), "text of notes.md");  // notes and notes.md are one file
    // Modes are octal: folder and file are open to their owner alone.
    EXPECT_EQ(mode_of(global_dir()), 0700u);
    EXPECT_EQ(mode_of(global_dir() / "notes.md"), 0600u);
    for (const auto& entry : fs::directory_iterator(home.vantu().parent_path()))
        EXPECT_NE(entry.path().filename(), "plan.md");  // nothing escaped the folder
}

// An append strips the line feeds at the end of the old text and puts exactly one before the new
// text. No other character is stripped, so "a\r\n" keeps its carriage return.
TEST_F(FileStoreTest, AppendForms) {
    FileMemoryStore store = make_store();
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string appended;
        std::string after;
    };
    // A missing file and an empty one differ: without a file the text is stored as it is, while an
    // existing empty file still gets the separating line feed and becomes "\nb".
    const Case cases[] = {
        {"no file", std::nullopt, "b", "b"},     {"two line feeds", "a\n\n", "b", "a\nb"},
        {"empty file", "", "b", "\nb"},          {"carriage return stays", "a\r\n", "b", "a\r\nb"},
        {"spaces stay", "a  \n", "b", "a  \nb"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Each row starts without a file, since text left by the row before would change what the
        // append finds.
        fs::remove(global_dir() / "t.md", ec);
        if (c.before) write_text(global_dir() / "t.md", *c.before);
        EXPECT_TRUE(store.write("global", "t", c.appended, std::nullopt, "append").saved) << c.name;
        EXPECT_EQ(read_text(global_dir() / "t.md"), c.after) << c.name;
    }
    // Any other mode replaces.
    EXPECT_TRUE(store.write("global", "t", "new", std::nullopt, "prepend").saved);
    EXPECT_EQ(read_text(global_dir() / "t.md"), "new");
}

// The cap applies to the global scope and is reported to the caller through lines_dropped, so that
// a shortened text is not taken for a complete one.
TEST_F(FileStoreTest, GlobalTopicsKeepAHundredLines) {
    FileMemoryStore store = make_store();
    struct Case {
        const char* name;
        std::string scope;
        std::string text;
        std::string stored;
        std::size_t dropped;
    };
    // A hundred lines with a line feed at the end count as 101: the empty last piece is dropped
    // and the marker is added, although no visible line is lost. With 150 lines, 50 are dropped.
    const Case cases[] = {
        {"100 lines", "global", lines(100), lines(100), 0},
        {"101 lines", "global", lines(101), capped(), 1},
        {"100 lines ending in a line feed", "global", lines(100, true), capped(), 1},
        {"150 lines", "global", lines(150), capped(), 50},
        {"project has no cap", "project", lines(150), lines(150), 0},
    };
    for (const auto& c : cases) {
        const auto outcome = store.write(c.scope, "big", c.text, "/work/app");
        EXPECT_TRUE(outcome.saved) << c.name;
        EXPECT_EQ(outcome.lines_dropped, c.dropped) << c.name;
        EXPECT_EQ(store.read(c.scope, "big", "/work/app"), c.stored) << c.name;
    }
    // A capped topic takes no append: nothing is stored and the caller is told.
    ASSERT_TRUE(store.write("global", "full", lines(101)).saved);
    // The time shows that the refused append does not even rewrite the file with the same bytes,
    // which would make the topic look newer in a merge.
    const auto before = fs::last_write_time(global_dir() / "full.md");
    const auto appended = store.write("global", "full", "one more", std::nullopt, "append");
    EXPECT_FALSE(appended.saved);
    EXPECT_TRUE(appended.appended_nothing);
    EXPECT_EQ(read_text(global_dir() / "full.md"), capped());
    EXPECT_EQ(fs::last_write_time(global_dir() / "full.md"), before);
    // An append that partly fits keeps what fits and says how much was dropped.
    ASSERT_TRUE(store.write("global", "nearly", lines(98)).saved);
    const auto partly = store.write("global", "nearly", "x\ny\nz\nw", std::nullopt, "append");
    EXPECT_TRUE(partly.saved);
    EXPECT_EQ(partly.lines_dropped, 2u);
    EXPECT_EQ(read_text(global_dir() / "nearly.md"), lines(98) + "\nx\ny\n\n<!-- Truncated at 100 lines -->");
}

// Calls with a bad scope or a missing project id answer with an empty text, false or an empty
// array. The path function underneath throws, so the store's operations have to turn that into a
// result.
TEST_F(FileStoreTest, ScopeErrorsAreResultsNotExceptions) {
    FileMemoryStore store = make_store();
    // Scopes are matched exactly, so "Global" with a capital is as unknown as "team".
    for (const std::string scope : {"Global", "", "team"}) {
        EXPECT_EQ(store.read(scope, "MEMORY"), "");
        EXPECT_FALSE(store.write(scope, "t", "x").saved);
        EXPECT_FALSE(store.remove(scope, "t"));
        EXPECT_EQ(store.list(scope), Json::array());
    }
    // No id and an empty id are treated alike: neither names a project.
    for (const OptionalText& id : {OptionalText(), OptionalText("")}) {
        EXPECT_EQ(store.read("project", "MEMORY", id), "");
        EXPECT_FALSE(store.write("project", "t", "x", id).saved);
        EXPECT_FALSE(store.remove("project", "t", id));
    }
    EXPECT_THROW(store.get_memory_path("project", "t", std::nullopt), std::invalid_argument);
    try {
        store.get_memory_path("team", "t", std::nullopt);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid scope: team");
    }
    // A NUL would cut the file name short: refused.
    const std::string with_nul("a\0b", 3);
    EXPECT_FALSE(store.write("global", with_nul, "x").saved);
    EXPECT_EQ(store.read("global", with_nul), "");
    EXPECT_FALSE(store.remove("global", with_nul));
    // This is the file that would appear if the name were cut at the NUL.
    EXPECT_FALSE(fs::exists(global_dir() / "a.md"));
    // Reading a project topic that does not exist creates the project's folder.
    EXPECT_EQ(store.read("project", "MEMORY", "/work/other"), "");
    // Even a read prepares the project's folder, so callers must expect it to have this effect on
    // the disk.
    EXPECT_TRUE(fs::is_directory(project_dir("/work/other")));
}

// The listing is sorted newest first over both scopes, and its exact text is compared, member
// order included.
TEST_F(FileStoreTest, ListOrderTimesAndSizes) {
    FileMemoryStore store = make_store();
    ASSERT_TRUE(store.write("global", "older", "abc").saved);
    // Two characters but three bytes in UTF-8; the listing below gives 3, as sizes are counted in
    // bytes.
    ASSERT_TRUE(store.write("global", "same-global", "é!").saved);
    ASSERT_TRUE(store.write("project", "same-project", "x", "/work/app").saved);
    ASSERT_TRUE(store.write("project", "newest", "x", "/work/app").saved);
    set_mtime(global_dir() / "older.md", 1740821400);  // 2025-03-01T09:30:00Z
    // This topic and the project one below get the same time down to the microsecond, which makes
    // their order a tie; the global one is expected first.
    set_mtime(global_dir() / "same-global.md", 1740821500, 250);
    set_mtime(project_dir("/work/app") / "same-project.md", 1740821500, 250);
    set_mtime(project_dir("/work/app") / "newest.md", 1740821600, 123456);
    // Stray files of the store and others are not topics.
    write_text(global_dir() / ".older.md.lock", "");
    // Names that the store itself leaves beside a topic, such as lock and temporary files, must
    // not show up as topics.
    write_text(global_dir() / ".older.md.tmp.Ab12Cd", "half");
    write_text(global_dir() / "notes.txt", "x");
    // A folder can end in .md too, so the name alone does not make a topic.
    fs::create_directories(global_dir() / "sub.md");

    // Without a scope the project's topics join the global ones, provided that an id is given. A
    // fraction of zero is left out of the time, so "older" ends in 09:30:00+00:00.
    const auto all = store.list(std::nullopt, "/work/app");
    EXPECT_EQ(all.dump(),
              R"([{"topic":"newest","scope":"project","updated_at":"2025-03-01T09:33:20.123456+00:00","size":1},)"
              R"({"topic":"same-global","scope":"global","updated_at":"2025-03-01T09:31:40.000250+00:00","size":3},)"
              R"({"topic":"same-project","scope":"project","updated_at":"2025-03-01T09:31:40.000250+00:00","size":1},)"
              R"({"topic":"older","scope":"global","updated_at":"2025-03-01T09:30:00+00:00","size":3}])");
    EXPECT_EQ(store.list().size(), 2u);  // no project id: global only
    EXPECT_EQ(store.list("global", "/work/app").size(), 2u);
    EXPECT_EQ(store.list("project", "/work/app").size(), 2u);
    EXPECT_EQ(store.list("project").size(), 0u);
}

// Covers removal and then the move of MEMORY.md from the data folder into the memory folder, which
// takes place while a store is being built.
TEST_F(FileStoreTest, DeleteAndLegacyMove) {
    {
        FileMemoryStore store = make_store();
        EXPECT_FALSE(store.remove("global", "missing"));
        ASSERT_TRUE(store.write("global", "gone", "x").saved);
        EXPECT_TRUE(store.remove("global", "gone"));
        EXPECT_FALSE(fs::exists(global_dir() / "gone.md"));
    }
    write_text(home.vantu() / "MEMORY.md", "old notes");
    // The move happens when the new place is free, so the target has to be absent first.
    fs::remove(global_dir() / "MEMORY.md");
    // The returned store is not needed; building it does the move.
    make_store();
    EXPECT_EQ(read_text(global_dir() / "MEMORY.md"), "old notes");
    EXPECT_FALSE(fs::exists(home.vantu() / "MEMORY.md"));
    // Both present: nothing changes.
    write_text(home.vantu() / "MEMORY.md", "older notes");
    // With a file in both places neither is touched, so a newer text is not overwritten by the old
    // one.
    make_store();
    EXPECT_EQ(read_text(global_dir() / "MEMORY.md"), "old notes");
    EXPECT_EQ(read_text(home.vantu() / "MEMORY.md"), "older notes");
    // A data folder that is a plain file fails the construction.
    write_text(home.path() / "plain", "x");
    EXPECT_THROW(FileMemoryStore(home.path() / "plain", *sync), std::exception);
}

// Each successful change of the store is handed to the sync, in the order of the calls. Writes
// made while signed out are not queued.
TEST_F(FileStoreTest, ChangesReachTheServiceWhileSignedIn) {
    FileMemoryStore store = make_store();
    ASSERT_TRUE(store.write("global", "signed-out", "x").saved);
    EXPECT_EQ(sync->queued(), 0u);
    EXPECT_FALSE(sync->worker_running());
    sign_in();
    ASSERT_TRUE(store.write("project", "a/b", "first", "/work/app").saved);
    ASSERT_TRUE(store.write("project", "a/b", "second", "/work/app", "append").saved);
    ASSERT_TRUE(store.remove("project", "a/b", "/work/app"));
    ASSERT_TRUE(backend.wait_for_requests(3, 10s));
    const auto requests = backend.requests();
    // The service gets the topic as the caller named it, encoded, and not the file name a_b.md.
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "PUT /api/v1/memory/a%2Fb");
    // An append goes up as the whole resulting text with the mode replace, so sending it twice
    // would not add the line twice.
    EXPECT_EQ(requests[1].body,
              R"({"scope": "project", "content": "first\nsecond", "mode": "replace", "project_id": "/work/app"})");
    EXPECT_EQ(requests[2].method + " " + requests[2].target,
              "DELETE /api/v1/memory/a%2Fb?scope=project&project_id=%2Fwork%2Fapp");
}

// An append reads the old text and writes a longer one. If two threads could read the same old
// text, the later write would lose the other's line; four threads with 20 appends each must
// therefore leave 80 lines.
TEST_F(FileStoreTest, ConcurrentAppendsLoseNothing) {
    FileMemoryStore store = make_store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 20; ++i)
                store.write("project", "log",
                            std::string("t").append(std::to_string(t)).append("-").append(std::to_string(i)), "/p",
                            "append");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(common::split_lines_lf(store.read("project", "log", "/p")).size(), 80u);
}

// Topic files that killed writes left half written are cleared away, in the
// global folder when the store starts and in a project's when it is first used;
// a write running now in another process keeps its own.
TEST_F(FileStoreTest, LeftoversOfKilledWritesAreRemoved) {
    // The two writers stand for a process that has ended and one that is alive, which is what
    // decides whether a temporary file may go.
    const common::TempWriter gone = fakes::gone_writer();
    // Has to stay in scope until the last check, since its temporary file is kept because the
    // writer is running.
    const fakes::RunningWriter running;
    const std::vector<fs::path> removed = {
        fakes::leave_temp_file(global_dir() / "shared.md", gone, {}, "half a top"),
        fakes::leave_temp_file(project_dir("/work/app") / "plan.md", gone, {}, "half a top"),
    };
    // The first one belongs to the same topic as a removed file above, so the writer alone makes
    // the difference.
    const std::vector<fs::path> kept = {
        fakes::leave_temp_file(global_dir() / "shared.md", running.writer(), {}, "half a top"),
        global_dir() / "shared.md",
    };
    // Up to here kept[1] is just a path. It must exist before the store is built, to show that the
    // sweep spares the topic itself.
    write_text(kept[1], "shared");
    FileMemoryStore store = make_store();
    EXPECT_FALSE(fs::exists(removed[0]));
    EXPECT_TRUE(fs::exists(removed[1])) << "a project folder is swept when it is used";
    ASSERT_TRUE(store.write("project", "plan", "the plan", "/work/app").saved);
    for (const fs::path& file : removed) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(store.read("project", "plan", "/work/app"), "the plan");
}

// A topic file or its lock file that is a link to a file of the user's: the
// write replaces the links and what they lead to keeps its bytes.
TEST_F(FileStoreTest, LinksInPlaceOfATopicAndItsLockAreNotWrittenThrough) {
    FileMemoryStore store = make_store();
    ASSERT_TRUE(store.write("global", "notes", "first").saved);
    const fs::path target = home.path() / "precious.txt";
    std::ofstream(target) << "precious\n";
    // Both names are replaced by links to the same file, so writing through either one would
    // change the target.
    for (const fs::path& link : {global_dir() / "notes.md", global_dir() / ".notes.md.lock"}) {
        fs::remove(link);
        fs::create_symlink(target, link);
    }
    // Opening the link for writing would put "second" into precious.txt; putting a new file in the
    // place of the name leaves the target alone.
    ASSERT_TRUE(store.write("global", "notes", "second").saved);
    EXPECT_EQ(read_text(target), "precious\n");
    // is_symlink looks at the name itself and does not follow it, so it tells a replaced link from
    // one that was written through.
    EXPECT_FALSE(fs::is_symlink(global_dir() / "notes.md"));
    EXPECT_FALSE(fs::is_symlink(global_dir() / ".notes.md.lock"));
    EXPECT_EQ(read_text(global_dir() / "notes.md"), "second");
}

}  // namespace
}  // namespace vantu::memory
