// The search, the four tools and the prompt block over a file store in a temp home.
#include "memory/memory_tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/set_aside.hpp"
#include "memory_test_support.hpp"

namespace vantu::memory {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// gtest builds a new fixture object for each test, so files planted by one test are not searched
// by the next.
class SearchTest : public ::testing::Test, public MemoryFixture {};

// The expected scores fit matches per 100 characters, capped at 1.0 and rounded to three places,
// with letter case ignored. Results come back with the highest score first.
TEST_F(SearchTest, ScoresSnippetsAndScopes) {
    FileMemoryStore store = make_store();
    // Query "Token": a 10-character topic once (1.0), 1,000 characters three times
    // (0.3), 3,000 characters once (0.033).
    write_text(global_dir() / "short.md", "the token.");
    // 12 + 982 + 6 characters make 1,000, and the upper-case TOKEN counts as the third match: 3 /
    // 1000 * 100 = 0.3.
    write_text(global_dir() / "three.md", "token token\n" + std::string(982, 'x') + "\nTOKEN");
    // 17 + 2,983 characters make 3,000 with one match: 1 / 3000 * 100 = 0.0333, rounded to 0.033.
    // The blanks around the first line are there to be stripped from the snippet.
    write_text(global_dir() / "once.md", "  a Token here  \n" + std::string(2983, 'y'));
    write_text(global_dir() / "other.md", "nothing to see");
    write_text(project_dir("/work/app") / "short.md", "token token");
    const Json results = store.search("Token", std::nullopt, "/work/app");
    ASSERT_EQ(results.size(), 4u) << results.dump();
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(results[0].dump(), R"({"topic":"short","scope":"global","snippet":"the token.","score":1.0})");
    // Two matches in 11 characters reach the cap, so this topic ties with the global one at 1.0
    // and comes after it.
    EXPECT_EQ(results[1]["scope"], "project");
    EXPECT_EQ(results[1]["snippet"], "token token");
    EXPECT_EQ(results[2]["topic"], "three");
    EXPECT_DOUBLE_EQ(results[2]["score"].get<double>(), 0.3);
    EXPECT_EQ(results[2]["snippet"], "token token\nTOKEN");
    EXPECT_EQ(results[3]["topic"], "once");
    EXPECT_DOUBLE_EQ(results[3]["score"].get<double>(), 0.033);
    EXPECT_EQ(results[3]["snippet"], "a Token here");
    EXPECT_EQ(store.search("token", "global", "/work/app").size(), 3u);
    EXPECT_EQ(store.search("token", "project", "/work/app").size(), 1u);
    // Without a project identifier there is no project folder to search, so the answer is empty
    // rather than an error.
    EXPECT_EQ(store.search("token", "project").size(), 0u);
    // Scope names are case-sensitive, and the store answers an unknown one with no results;
    // refusing it with a message is left to the tools.
    EXPECT_EQ(store.search("token", "Global").size(), 0u);
}

TEST_F(SearchTest, EdgeCases) {
    FileMemoryStore store = make_store();
    write_text(global_dir() / "runs.md", "aaaa");
    write_text(global_dir() / "many.md", "m1\nm2\n m3\nm4\nm5\nm6\nm7");
    write_text(global_dir() / "empty.md", "");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the readable word before them must
    // not make this topic match.
    write_text(global_dir() / "bad.md", "token \xff\xfe");
    // The folder itself is named sub.md, so its extension alone would let it pass as a topic.
    write_text(global_dir() / "sub.md/inner.md", "token");
    write_text(global_dir() / "notes.txt", "token");
    // Non-overlapping: "aa" in "aaaa" counts 2.
    const Json runs = store.search("aa", "global");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_DOUBLE_EQ(runs[0]["score"].get<double>(), 1.0);
    // Five lines at most, stripped.
    const Json many = store.search("m", "global");
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0]["snippet"], "m1\nm2\nm3\nm4\nm5");
    // A query across a line break matches with an empty snippet.
    const Json across = store.search("m1\nm2", "global");
    ASSERT_EQ(across.size(), 1u);
    // Snippet lines are picked one by one and no single line holds the two-line query, although
    // the text as a whole does.
    EXPECT_EQ(across[0]["snippet"], "");
    // The empty query matches every readable topic, the empty one included.
    EXPECT_EQ(store.search("", "global").size(), 3u);
    // Invalid UTF-8, sub-folders and other extensions are never searched.
    EXPECT_EQ(store.search("token", "global").size(), 0u);
}

// The tools are free functions working on a store and project path bound by init_memory_tools,
// which outlast a single call. SetUp binds them afresh for each test, so a test may rebind or
// unbind them, as ProjectIdentifierRules does, without upsetting the next one.
class ToolsTest : public ::testing::Test, public MemoryFixture {
protected:
    void SetUp() override {
        store = std::make_shared<FileMemoryStore>(home.vantu(), *sync);
        init_memory_tools(store, "/work/app");
    }
    std::shared_ptr<FileMemoryStore> store;
};

// Rows with several bad arguments at once show which check answers first: for memory_write that is
// scope, then topic, content and mode. The whole record is compared as text, so an added key or a
// changed key order fails too.
TEST_F(ToolsTest, ChecksInOrderWithExactRecords) {
    struct Case {
        const char* name;
        Json (*tool)(const Json&);
        // nlohmann::json reads a brace list as an object when each item is a pair starting with a
        // string, which is why the rows need no explicit object.
        Json args;
        std::string result;
    };
    // The rows share one store and must stay in this order: "read missing" needs an empty store,
    // and "write saved" creates the topic that "read found" returns. The empty-scope rows at the
    // end give nothing although topic t exists by then, because an empty scope passes the check
    // but names no scope.
    const Case cases[] = {
        {"read bad scope",
         memory_read,
         {{"scope", "Global"}},
         R"({"success": false, "error": "scope must be 'global' or 'project'"})"},
        {"read missing",
         memory_read,
         {{"scope", "global"}},
         R"({"success": true, "content": "", "topic": "MEMORY", "scope": "global", "note": "No memory found for topic 'MEMORY' in global scope. Use memory_write to create it."})"},
        {"write scope before topic",
         memory_write,
         {{"scope", "x"}, {"topic", ""}, {"content", ""}},
         R"({"success": false, "error": "scope must be 'global' or 'project'"})"},
        {"write topic before content",
         memory_write,
         {{"scope", "global"}, {"topic", ""}, {"content", ""}},
         R"({"success": false, "error": "topic is required"})"},
        {"write content",
         memory_write,
         {{"scope", "global"}, {"topic", "t"}, {"content", ""}},
         R"({"success": false, "error": "content is required"})"},
        {"write mode",
         memory_write,
         {{"scope", "global"}, {"topic", "t"}, {"content", "c"}, {"mode", "prepend"}},
         R"({"success": false, "error": "mode must be 'replace' or 'append'"})"},
        {"write saved",
         memory_write,
         {{"scope", "global"}, {"topic", "t"}, {"content", "c"}},
         R"({"success": true, "topic": "t", "scope": "global", "mode": "replace", "note": "Memory 't' saved to global scope."})"},
        {"read found",
         memory_read,
         {{"scope", "global"}, {"topic", "t"}},
         R"({"success": true, "content": "c", "topic": "t", "scope": "global"})"},
        {"search query", memory_search, {{"query", ""}}, R"({"success": false, "error": "query is required"})"},
        {"search scope",
         memory_search,
         {{"query", "c"}, {"scope", "all"}},
         R"({"success": false, "error": "scope must be 'global', 'project', or omitted"})"},
        {"search empty scope passes on",
         memory_search,
         {{"query", "c"}, {"scope", ""}},
         R"({"success": true, "query": "c", "results": [], "count": 0})"},
        {"list scope",
         memory_list,
         {{"scope", "Global"}},
         R"({"success": false, "error": "scope must be 'global', 'project', or omitted"})"},
        {"list empty scope", memory_list, {{"scope", ""}}, R"({"success": true, "memories": [], "count": 0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::dumps(c.tool(c.args)), c.result) << c.name;
}

TEST_F(ToolsTest, ProjectIdentifierRules) {
    // The bound path serves the project scope; a given id wins; the global scope never falls back.
    ASSERT_EQ(memory_write({{"scope", "project"}, {"topic", "MEMORY"}, {"content", "bound"}})["success"], true);
    // Reading through the store with an explicit path shows where the tool filed the text when no
    // project_id was given.
    EXPECT_EQ(store->read("project", "MEMORY", "/work/app"), "bound");
    ASSERT_EQ(memory_write(
                  {{"scope", "project"}, {"topic", "MEMORY"}, {"content", "other"}, {"project_id", "/x"}})["success"],
              true);
    // The same topic name now exists under two projects, and the identifier alone decides which
    // text is returned.
    EXPECT_EQ(memory_read({{"scope", "project"}, {"project_id", "/x"}})["content"], "other");
    ASSERT_EQ(memory_write({{"scope", "global"}, {"topic", "g"}, {"content", "global text"}})["success"], true);
    EXPECT_FALSE(fs::exists(project_dir("/work/app") / "g.md"));
    // search and list use the bound path whatever the scope.
    EXPECT_EQ(memory_list(Json::object())["count"], 2);
    // The letter is in "global text" and in "bound". "other" holds it too, but lies under /x,
    // outside the bound path, so the count is 2 and not 3.
    EXPECT_EQ(memory_search({{"query", "o"}})["count"], 2);
    // Without a bound path the project scope needs an id.
    init_memory_tools(store);
    // Binding the store without a path also drops the one SetUp gave, so nothing is left to fall
    // back on.
    EXPECT_EQ(common::dumps(memory_read({{"scope", "project"}})),
              R"({"success": false, "error": "No project context. Provide project_id or run from a project dir."})");
    // Only the global topic g is left to list; the project topics are still on disk but no path
    // leads to them.
    EXPECT_EQ(memory_list(Json::object())["count"], 1);
    // Not bound at all.
    init_memory_tools(nullptr);
    // The scope is wrong on purpose: the answer shows that the check for a bound store comes
    // before any check of the arguments.
    for (auto* tool : {memory_read, memory_write, memory_search, memory_list})
        EXPECT_EQ(common::dumps(tool({{"scope", "nonsense"}})),
                  R"({"success": false, "error": "Memory system not initialized"})");
}

TEST_F(ToolsTest, GlobalCapIsReportedNotHidden) {
    std::string text;
    // The 103 line feeds split the text into 104 pieces, the last one empty. With 100 kept, the
    // warning reports 4 lines, not 3.
    for (int i = 0; i < 103; ++i) text.append("l").append(std::to_string(i)).append("\n");
    const Json saved = memory_write({{"scope", "global"}, {"topic", "big"}, {"content", text}});
    EXPECT_EQ(saved["success"], true);
    EXPECT_EQ(saved["warning"], "Global memory keeps 100 lines: 4 lines were not saved");
    // The first write left the topic at its cap, so an append has no room at all and must fail
    // instead of succeeding with a warning.
    const Json full = memory_write({{"scope", "global"}, {"topic", "big"}, {"content", "more"}, {"mode", "append"}});
    EXPECT_EQ(common::dumps(full),
              R"({"success": false, "error": "Global memory topic 'big' is full (100 lines); nothing was appended"})");
}

TEST_F(ToolsTest, AppendingToATopicThatIsNotUtf8FailsAndChangesNothing) {
    // Needed for the worker check after the loop: while signed out, an idle worker would not show
    // that the append was held back.
    sign_in();
    // A hex escape takes in as many hex digits as follow it, so the blank after \xfe must stay to
    // end it.
    const std::string bad = "kept \xff\xfe bytes\n";
    for (const char* scope : {"global", "project"}) {
        SCOPED_TRACE(scope);
        const fs::path file = (std::string(scope) == "global" ? global_dir() : project_dir("/work/app")) / "t.md";
        write_text(file, bad);
        const Json answer = memory_write({{"scope", scope}, {"topic", "t"}, {"content", "more"}, {"mode", "append"}});
        EXPECT_EQ(common::dumps(answer), R"({"success": false, "error": "Failed to write memory 't'"})");
        // The file is compared byte for byte, so an append that repaired or dropped the invalid
        // bytes would fail here as well.
        EXPECT_EQ(read_text(file), bad);
    }
    // Nothing was handed to the sync: a push while signed in starts its worker.
    EXPECT_FALSE(sync->worker_running());
    // Must be checked before the replacing write below, which does reach the sync.
    EXPECT_EQ(backend.request_count(), 0u);
    // Replacing the text is still allowed and reaches the service.
    EXPECT_EQ(memory_write({{"scope", "global"}, {"topic", "t"}, {"content", "fresh"}})["success"], true);
    EXPECT_EQ(read_text(global_dir() / "t.md"), "fresh");
}

// A FIFO at a topic's lock name is kept aside, as a folder there would be, and
// every write goes on; a lock that cannot be taken says why in the failure.
TEST_F(ToolsTest, AThingThatIsNoFileAtATopicsLockIsKeptAsideAndALockFailureSaysWhy) {
    const fs::path lock = global_dir() / ".notes.md.lock";
    const auto aside = [&](unsigned long number) { return common::numbered_name(lock, ".bad", number); };
    const Json notes = {{"scope", "global"}, {"topic", "notes"}, {"content", "kept"}};
    // This write also creates the global folder, without which mkfifo below would have nowhere to
    // put the lock.
    ASSERT_EQ(memory_write(notes)["success"], true);
    // Two rounds show that a thing kept earlier is not overwritten: round 0 moves its FIFO to
    // number 0, and round 1 finds that taken and uses number 1.
    for (unsigned long round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // mkfifo fails on a name that exists, so the lock file left by the write before has to go
        // first.
        fs::remove(lock);
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        const Json content = {{"scope", "global"}, {"topic", "notes"}, {"content", "round " + std::to_string(round)}};
        EXPECT_EQ(memory_write(content)["success"], true);
        EXPECT_EQ(read_text(global_dir() / "notes.md"), "round " + std::to_string(round));
        // symlink_status asks for the type without opening anything; opening a FIFO can block
        // until its other end is opened.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside(round))));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    }

    // Every name to keep it under taken: the write fails, naming the lock and why.
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    // Numbers 0 and 1 already hold the FIFOs of the two rounds, so filling 2 up to kAsideNames - 1
    // leaves no name free.
    for (unsigned long number = 2; number < common::kAsideNames; ++number) write_text(aside(number), "taken");
    const Json failed = memory_write({{"scope", "global"}, {"topic", "notes"}, {"content", "lost"}});
    EXPECT_EQ(failed["success"], false);
    const std::string error = failed.value("error", "");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("Failed to write memory 'notes': ", 0), 0u) << error;
    EXPECT_NE(error.find(lock.string()), std::string::npos) << error;
    EXPECT_NE(error.find("no free name"), std::string::npos) << error;
    // The text of the last round is still there: the failed write stopped before touching the
    // topic.
    EXPECT_EQ(read_text(global_dir() / "notes.md"), "round 1");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(lock)));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside(0))));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside(1))));
}

TEST_F(ToolsTest, ReadingATopicThatIsNotUtf8FailsAndLeavesTheFile) {
    // These are the bytes 0xff and 0xfe written in octal, where an escape ends after three digits
    // at most.
    const std::string bad = "old \377\376 bytes keep me\n";
    for (const char* scope : {"global", "project"}) {
        SCOPED_TRACE(scope);
        const fs::path file = (std::string(scope) == "global" ? global_dir() : project_dir("/work/app")) / "MEMORY.md";
        write_text(file, bad);
        // No topic is given, so the tool falls back to MEMORY, which is why the bad text was
        // planted in MEMORY.md.
        EXPECT_EQ(common::dumps(memory_read({{"scope", scope}})),
                  R"({"success": false, "error": "Memory topic 'MEMORY' in )" + std::string(scope) +
                      R"( scope is not valid UTF-8 text and cannot be read; the file was left as it is"})");
        EXPECT_EQ(read_text(file), bad);
    }
    // The prompt block still treats such a topic as holding nothing.
    EXPECT_EQ(load_memories_for_prompt(*store, "/work/app"), "");
    // A missing topic is still a missing topic, and an empty file an empty one.
    EXPECT_EQ(memory_read({{"scope", "global"}, {"topic", "absent"}})["success"], true);
    write_text(global_dir() / "empty.md", "");
    EXPECT_EQ(memory_read({{"scope", "global"}, {"topic", "empty"}})["success"], true);
}

TEST_F(ToolsTest, PromptBlockExample) {
    write_text(global_dir() / "MEMORY.md", "Prefer pnpm over npm.\nAlways run the linter.\n");
    write_text(project_dir("/home/dev/shop") / "MEMORY.md", "Tests: make test");
    // The global topic keeps its own final line feed and the block adds two before the next
    // heading, so three stand in a row. The heading shows only the last part of the project path.
    EXPECT_EQ(load_memories_for_prompt(*store, "/home/dev/shop"),
              "\n\n<memory>\n# Your Memory\n\n## Global (all projects)\nPrefer pnpm over npm.\nAlways run the linter.\n"
              "\n\n## This Project: shop\nTests: make test\n\nMemory tools: memory_read, memory_write, memory_search, "
              "memory_list\nSave important discoveries. Update existing memories, don't duplicate.\n</memory>\n");
    // A trailing separator names the same folder (its own ProjectHash, though).
    write_text(project_dir("/home/dev/shop/") / "MEMORY.md", "Tests: make test");
    // std::filesystem gives an empty filename for a path that ends in a separator, so the heading
    // can name the folder only if the separator is dropped first.
    EXPECT_NE(load_memories_for_prompt(*store, "/home/dev/shop/").find("## This Project: shop\n"), std::string::npos);
    // A blank-only topic is not empty; empty topics leave no block at all.
    write_text(global_dir() / "MEMORY.md", "  \n");
    // With the project topic gone its heading must vanish too, leaving the global section directly
    // before the tool list.
    fs::remove(project_dir("/home/dev/shop") / "MEMORY.md");
    EXPECT_EQ(
        load_memories_for_prompt(*store, "/home/dev/shop"),
        "\n\n<memory>\n# Your Memory\n\n## Global (all projects)\n  \n\n\nMemory tools: memory_read, memory_write, "
        "memory_search, memory_list\nSave important discoveries. Update existing memories, don't "
        "duplicate.\n</memory>\n");
    write_text(global_dir() / "MEMORY.md", "");
    // The project file was removed above, so both topics hold nothing here and even the
    // surrounding tags are left out.
    EXPECT_EQ(load_memories_for_prompt(*store, "/home/dev/shop"), "");
    // The cuts: 100 global lines, 200 project lines.
    std::string many;
    // 250 lines exceed both limits, and numbering from 1 makes the last line kept equal to the
    // number of lines kept.
    for (int i = 1; i <= 250; ++i) many.append("l").append(std::to_string(i)).append("\n");
    write_text(global_dir() / "MEMORY.md", many);
    write_text(project_dir("/p") / "MEMORY.md", many);
    const std::string block = load_memories_for_prompt(*store, "/p");
    // Seeing l100 directly before the next heading and l1 directly after it proves that each cut
    // keeps the beginning of the text. Only two line feeds follow l100, so a cut text loses the
    // line feed that ended its last line.
    EXPECT_NE(block.find("l100\n\n## This Project: p\nl1\n"), std::string::npos);
    EXPECT_NE(block.find("l200\n\nMemory tools"), std::string::npos);
}

}  // namespace
}  // namespace vantu::memory
