/*
 * Runs grep against small temporary trees and files of many megabytes, and checks the JSON it
 * returns: which lines are reported, their order, the counts, the cap and the error texts. Most
 * tests fill a GrepArgs through args_for, change a few fields, and call grep with the resolver of
 * a TempTree, so relative names are looked up inside that tree. Fixed tables cover the folder walk
 * and the failures. The equivalence tests instead work out the expected records by splitting the
 * text into lines and trying the regex on each one, then require the same from grep. The interrupt
 * state and the session directory outlive a single test, so the tests that change them put them
 * back.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/regex.hpp"
#include "common/search_budget.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "search/search.hpp"
#include "search/search_fixture.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"

using vantu::common::Json;
using namespace vantu::search;
using vantu::search::testing::args_for;
using vantu::search::testing::TempTree;

namespace {

// (file relative to the tree, line, content) of every record, sorted: the walk's
// order is the file system's.
using Row = std::tuple<std::string, int, std::string>;

// Turns a successful result into sorted, tree-relative rows. A path that does not start with the
// tree root is kept as it is, so files reported by a relative name work too. The const operator[]
// needs "matches" to exist, so callers assert success first.
std::vector<Row> rows(const Json& result, const TempTree& tree) {
    std::vector<Row> out;
    std::string prefix = tree.root().string() + "/";
    for (const auto& m : result["matches"]) {
        std::string file = m["file"];
        if (file.rfind(prefix, 0) == 0) file = file.substr(prefix.size());
        out.emplace_back(file, m["line"].get<int>(), m["content"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the arguments in one expression, so a table entry can set just the fields it is about;
// change gets the defaults from args_for and edits them in place.
template <class Change>
GrepArgs with(std::string pattern, Change change) {
    GrepArgs a = args_for(std::move(pattern));
    change(a);
    return a;
}

// Builds a fresh tree before each test, so files a test adds later do not reach the others. A new
// file here that contains "match" changes the expected rows of several tests, not just one.
class GrepTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.file("a.txt", "alpha\nmatch one\ngamma\n");
        tree.file("src/main.c", "int main() {\n  return match;\n}\n");
        tree.file("src/lib/deep/er/still/util.c", "// match deep\n");
        tree.file("node_modules/pkg/index.js", "match hidden in dependencies\n");
        // The three entries from here on separate pruning by name from pruning of all dot folders:
        // node_modules and .git must be skipped in a walk, while .github must still be searched.
        tree.file(".git/config", "match in git\n");
        tree.file(".github/ci.yml", "name: match ci\n");
        tree.file("crlf.txt", "first\r\nsecond match\r\n");
        tree.file("formfeed.txt", "page one\fmatch on page two\nmatch three\n");
        // These bytes are not valid UTF-8. The file contains "match" but is absent from every
        // expected list, because a file that does not decode gives no records.
        tree.file("invalid.txt", "match \xff\xfe bytes\n");
        // The explicit length is needed because the text holds a NUL, at which a plain C string
        // would end: 5 + 1 + 8 + 1 = 15 bytes with the newline. The reported content is the 14
        // before it.
        tree.file("binary.bin", std::string("match\0with nul\n", 15));
        tree.file("empty.txt", "");
        tree.link("a.txt", "link-to-a.txt");
        // A link back to the root: a walk that followed it would meet the same files again under
        // loop/, and the exact row lists would no longer hold.
        tree.link(".", "loop");
        // Builds a chain of twelve nested folders, each with its own f.txt naming its level, so
        // that a depth limit shows up as the highest level found. The text avoids the word "match"
        // to stay out of the other searches.
        std::string deep = "deep";
        for (int level = 1; level <= 12; ++level) {
            deep += "/d" + std::to_string(level);
            tree.file(deep + "/f.txt", "level " + std::to_string(level) + "\n");
        }
    }
    Json run(GrepArgs args) { return grep(args, tree.resolver()); }

    TempTree tree;
};

TEST_F(GrepTest, RecursiveSearchPrunesAndDecodes) {
    Json result = run(args_for("match"));
    ASSERT_TRUE(result["success"]) << result.dump();
    EXPECT_EQ(rows(result, tree), (std::vector<Row>{
                                      {".github/ci.yml", 1, "name: match ci"},
                                      {"a.txt", 2, "match one"},
                                      {"binary.bin", 1, std::string("match\0with nul", 14)},
                                      {"crlf.txt", 2, "second match"},
                                      {"formfeed.txt", 2, "match on page two"},
                                      {"formfeed.txt", 3, "match three"},
                                      {"src/lib/deep/er/still/util.c", 1, "// match deep"},
                                      {"src/main.c", 2, "  return match;"},
                                  }));
    // Without context lines each record is a match, so both counts equal the eight rows above;
    // ContextWindowsMerge shows them differ.
    EXPECT_EQ(result["match_count"], 8);
    EXPECT_EQ(result["total_results"], 8);
    EXPECT_EQ(result["truncated"], false);
    EXPECT_FALSE(result.contains("warning"));
    // Compares the keys in the order they are iterated, so this pins both their order and the
    // absence of extra ones.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"success", "pattern", "matches", "match_count", "total_results", "truncated"}));
    // The rows helper strips the root, so the raw value is checked here: a walk reports files with
    // the full path of the tree in front.
    EXPECT_EQ(result["matches"][0]["file"].get<std::string>().rfind(tree.root().string() + "/", 0), 0u);
}

TEST_F(GrepTest, CallTable) {
    struct Case {
        std::string name;
        GrepArgs args;
        std::vector<Row> expected;
    };
    // For max_depth, the start folder is level 0. The file util.c lies in src/lib/deep/er/still,
    // five levels down, so a limit of 4 misses it and 5 finds it. With the default, a search
    // started in deep stops after d10, leaving out levels 11 and 12. Expected rows must be listed
    // in sorted order, which puts the longer paths first there, since "d10" sorts before "f.txt".
    // An empty list still requires success: finding nothing is not an error.
    const std::vector<Case> cases = {
        {"single relative file keeps the given path",
         with("match", [](GrepArgs& a) { a.file_path = "src/main.c"; }),
         {{"src/main.c", 2, "  return match;"}}},
        {"empty file_path means folder mode",
         with("deep", [](GrepArgs& a) { a.file_path = ""; }),
         {{"src/lib/deep/er/still/util.c", 1, "// match deep"}}},
        {"relative link is resolved to its target",
         with("match", [](GrepArgs& a) { a.file_path = "link-to-a.txt"; }),
         {{"link-to-a.txt", 2, "match one"}}},
        {"excluded folder searched when it is the start",
         with("match", [](GrepArgs& a) { a.directory = "node_modules"; }),
         {{"node_modules/pkg/index.js", 1, "match hidden in dependencies"}}},
        {"max_depth 0 searches only the folder's own files",
         with("match",
              [](GrepArgs& a) {
                  a.directory = "src";
                  a.max_depth = 0;
              }),
         {{"src/main.c", 2, "  return match;"}}},
        {"max_depth counts folder levels", with("deep", [](GrepArgs& a) { a.max_depth = 4; }), {}},
        {"max_depth reaching the deepest folder",
         with("deep", [](GrepArgs& a) { a.max_depth = 5; }),
         {{"src/lib/deep/er/still/util.c", 1, "// match deep"}}},
        {"default depth reaches ten folder levels",
         with("^level", [](GrepArgs& a) { a.directory = "deep"; }),
         {{"deep/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/f.txt", 1, "level 10"},
          {"deep/d1/d2/d3/d4/d5/d6/d7/d8/d9/f.txt", 1, "level 9"},
          {"deep/d1/d2/d3/d4/d5/d6/d7/d8/f.txt", 1, "level 8"},
          {"deep/d1/d2/d3/d4/d5/d6/d7/f.txt", 1, "level 7"},
          {"deep/d1/d2/d3/d4/d5/d6/f.txt", 1, "level 6"},
          {"deep/d1/d2/d3/d4/d5/f.txt", 1, "level 5"},
          {"deep/d1/d2/d3/d4/f.txt", 1, "level 4"},
          {"deep/d1/d2/d3/f.txt", 1, "level 3"},
          {"deep/d1/d2/f.txt", 1, "level 2"},
          {"deep/d1/f.txt", 1, "level 1"}}},
        {"negative max_depth searches nothing", with("match", [](GrepArgs& a) { a.max_depth = -1; }), {}},
        {"not recursive",
         with("match", [](GrepArgs& a) { a.recursive = false; }),
         {{"a.txt", 2, "match one"},
          {"binary.bin", 1, std::string("match\0with nul", 14)},
          {"crlf.txt", 2, "second match"},
          {"formfeed.txt", 2, "match on page two"},
          {"formfeed.txt", 3, "match three"}}},
        {"case-insensitive",
         with("MATCH ONE", [](GrepArgs& a) { a.case_insensitive = true; }),
         {{"a.txt", 2, "match one"}}},
        {"case-sensitive by default", args_for("MATCH ONE"), {}},
        {"anchors hold per line",
         args_for("^match"),
         {{"a.txt", 2, "match one"},
          {"binary.bin", 1, std::string("match\0with nul", 14)},
          {"formfeed.txt", 2, "match on page two"},
          {"formfeed.txt", 3, "match three"}}},
        {"line end before CR LF", args_for("match$"), {{"crlf.txt", 2, "second match"}}},
        {"empty pattern matches every line",
         with("", [](GrepArgs& a) { a.file_path = "formfeed.txt"; }),
         {{"formfeed.txt", 1, "page one"},
          {"formfeed.txt", 2, "match on page two"},
          {"formfeed.txt", 3, "match three"}}},
    };
    for (const auto& c : cases) {
        Json result = run(c.args);
        ASSERT_TRUE(result["success"]) << c.name << ": " << result.dump();
        EXPECT_EQ(rows(result, tree), c.expected) << c.name;
    }
}

TEST_F(GrepTest, LinksAreNeverReadOrFollowed) {
    GrepArgs args = args_for("match");
    // The same link given by its path from the tree yields success with no records, while the bare
    // relative name in CallTable is resolved to a.txt first and is searched.
    args.file_path = tree.path("link-to-a.txt");
    Json result = run(args);
    EXPECT_TRUE(result["success"]);
    EXPECT_TRUE(result["matches"].empty());
}

// A FIFO would block a reader forever and a device could be endless: the walk
// opens regular files only.
TEST_F(GrepTest, SpecialFilesAreNotRead) {
    ASSERT_EQ(::mkfifo(tree.path("src/pipe").c_str(), 0600), 0);
    // A device node where the system lets us make one (as root), else a link to one.
    if (::mknod(tree.path("src/zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
        std::filesystem::create_symlink("/dev/zero", tree.path("src/zero"));
    }
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = tree.path("src/sock");
    // sun_path is a fixed array, so a long temporary path would not fit together with its closing
    // NUL. In that case the socket is left out and the test goes on with the other special files.
    if (socket_path.size() < sizeof address.sun_path) {
        std::strcpy(address.sun_path, socket_path.c_str());
        // Binding is what creates the socket's entry in the folder; nothing needs to listen on it.
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    GrepArgs args = args_for("match");
    args.directory = tree.path("src");
    Json result = run(args);
    ::close(sock);
    ASSERT_TRUE(result["success"]) << result.dump();
    // The two matches come from the regular files below src, main.c and util.c, so the special
    // entries neither added records nor stopped the walk.
    EXPECT_EQ(result["match_count"], 2);
}

TEST_F(GrepTest, AnInterruptEndsTheWalkAtItsFirstFolder) {
    vantu::common::install_signal_handlers();
    // The request is made before the search starts, so the outcome does not depend on timing.
    vantu::common::request_interrupt();
    bool interrupted = false;
    try {
        run(args_for("match"));
    } catch (const vantu::common::UserInterrupt&) {
        interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(vantu::common::interrupt_pending()) << "the interrupt was taken";
    // The pending state is shared by the whole process. Clearing it here, after checks that do not
    // end the test, keeps a leftover request from stopping the next test's search.
    vantu::common::clear_interrupt();
}

TEST_F(GrepTest, FailureTable) {
    struct Case {
        GrepArgs args;
        std::string error;
        std::string hint;
    };
    // The first case is wrong in two ways, a bad pattern and a folder that does not exist, and
    // expects the pattern's error: the pattern is checked before the path. Its position 1 is the
    // end of the one-character pattern "(".
    const std::vector<Case> cases = {
        {with("(", [](GrepArgs& a) { a.directory = "nowhere"; }), "missing closing parenthesis at position 1",
         "Check that the pattern is a valid regular expression"},
        {with("x", [](GrepArgs& a) { a.file_path = "missing.txt"; }), "File not found: missing.txt",
         "Check that the file path is correct and the file exists"},
        {with("x", [](GrepArgs& a) { a.directory = "nowhere"; }), "Directory not found: nowhere",
         "Check that the directory path is correct"},
        {with("x", [](GrepArgs& a) { a.file_path = "src"; }), "Not a file: src", "Use directory to search a folder"},
    };
    for (const auto& c : cases) {
        Json result = run(c.args);
        // Comparing the serialized text also fixes the order of the keys and rules out further
        // ones.
        EXPECT_EQ(vantu::common::dumps(result),
                  vantu::common::dumps(Json{{"success", false}, {"error", c.error}, {"hint", c.hint}}));
    }
}

TEST_F(GrepTest, DirectoryNamingAFileSearchesThatFile) {
    // Both values must give the same single record, since there is no folder to descend into.
    for (bool recursive : {true, false}) {
        GrepArgs args = args_for("match");
        args.directory = "a.txt";
        args.recursive = recursive;
        Json result = run(args);
        ASSERT_TRUE(result["success"]);
        EXPECT_EQ(rows(result, tree), (std::vector<Row>{{"a.txt", 2, "match one"}}));
    }
}

TEST_F(GrepTest, ContextWindowsMerge) {
    tree.file("ten.txt", "l1\nl2\nhit3\nl4\nhit5\nl6\nl7\nl8\nl9\nl10\n");
    GrepArgs args = args_for("hit");
    args.file_path = "ten.txt";
    args.context_lines = 1;
    Json result = run(args);
    EXPECT_EQ(vantu::common::dumps(result["matches"]),
              R"([{"file": "ten.txt", "line": 2, "content": "l2", "is_match": false}, )"
              R"({"file": "ten.txt", "line": 3, "content": "hit3", "is_match": true}, )"
              R"({"file": "ten.txt", "line": 4, "content": "l4", "is_match": false}, )"
              R"({"file": "ten.txt", "line": 5, "content": "hit5", "is_match": true}, )"
              R"({"file": "ten.txt", "line": 6, "content": "l6", "is_match": false}])");
    // match_count counts the records that are matches, total_results also the context around them:
    // 2 against 5.
    EXPECT_EQ(result["match_count"], 2);
    EXPECT_EQ(result["total_results"], 5);

    tree.file("first.txt", "hit\nb\nc\nd\n");
    args.file_path = "first.txt";
    args.context_lines = 2;
    result = run(args);
    ASSERT_EQ(result["matches"].size(), 3u);
    EXPECT_EQ(result["matches"][0]["line"], 1);
    EXPECT_EQ(result["matches"][2]["line"], 3);
}

TEST_F(GrepTest, ContentIsCutToTwoHundredCodePoints) {
    std::string line;
    // Each of these characters takes two bytes in UTF-8, so the line has 500 bytes and the 200
    // kept code points take 400. A cut at 200 bytes would leave only 100 code points and fail the
    // check.
    for (int i = 0; i < 250; ++i) line += "\u00e9";
    tree.file("long.txt", line + "\n");
    GrepArgs args = args_for("\u00e9");
    args.file_path = "long.txt";
    Json result = run(args);
    EXPECT_EQ(vantu::common::cp_length(result["matches"][0]["content"].get<std::string>()), 200u);
}

TEST_F(GrepTest, UnicodeClassesAndCaseFolding) {
    tree.file("u.txt", "\u00c4RGER im Caf\u00e9\nplain ascii\n");
    // Needs Unicode rules twice: the lowercase first letter must match its capital outside ASCII,
    // and \w must accept the accented last letter. With ASCII rules alone the line would not
    // match.
    GrepArgs args = args_for("\u00e4rger\\s+\\w+\\s+caf\\w$");
    args.file_path = "u.txt";
    args.case_insensitive = true;
    EXPECT_EQ(run(args)["matches"].size(), 1u);
}

// Deep backtracking outgrows the JIT stack on this line; the line must still be
// decided (by the interpreter), not silently counted as no match.
TEST_F(GrepTest, ALineBeyondTheJitStackIsStillMatched) {
    std::string line;
    // Makes a line of 200,000 characters, each taking one round of the repeated group before the
    // final c is reached.
    for (int i = 0; i < 100000; ++i) line += "ab";
    tree.file("deep.txt", "before\n" + line + "c\nafter\n");
    GrepArgs args = args_for("(a|b)*c");
    args.file_path = "deep.txt";
    Json result = run(args);
    // Only the start of the result is printed on failure.
    ASSERT_EQ(result["matches"].size(), 1u) << result.dump().substr(0, 300);
    EXPECT_EQ(result["matches"][0]["line"], 2);
}

TEST_F(GrepTest, RecordCapCountsTheRefusedRecord) {
    tree.file("capped/five.txt", "x1\nx2\nx3\nx4\nx5\n");
    GrepArgs args = args_for("x");
    args.directory = "capped";
    args.max_results = 3;
    Json result = run(args);
    EXPECT_EQ(result["matches"].size(), 3u);
    // The search stops at the first record that does not fit, so the total is 4 and not the 5
    // matches in the file. It means "more than the cap", not a full count.
    EXPECT_EQ(result["total_results"], 4);
    EXPECT_EQ(result["match_count"], 3);
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(result["warning"], "Results truncated: showing 3 of 4 matches (max_results=3)");
}

TEST_F(GrepTest, ExactlyFillingTheCapIsNotTruncated) {
    tree.file("exact/one.txt", "x1\nx2\nx3\n");
    GrepArgs args = args_for("x");
    args.directory = "exact";
    args.max_results = 3;
    Json result = run(args);
    EXPECT_EQ(result["total_results"], 3);
    EXPECT_EQ(result["truncated"], false);

    // A further file with a match means the results were cut short.
    tree.file("exact/two.txt", "x4\n");
    // The order in which the walk meets the two files does not matter: of the four matches, three
    // fill the cap and the fourth is refused either way.
    result = run(args);
    EXPECT_EQ(result["matches"].size(), 3u);
    EXPECT_EQ(result["total_results"], 4);
    EXPECT_EQ(result["truncated"], true);
}

TEST_F(GrepTest, ToolEntryResolvesAgainstTheSessionDirectory) {
    // The session directory is shared state. It is restored right after the call and before the
    // assertion, because a failing ASSERT returns from the test at once.
    auto old = vantu::tools::get_session_cwd();
    vantu::tools::set_session_cwd(tree.root());
    // The arguments are loosely typed on purpose: the number 1 is accepted for recursive, and null
    // for context_lines gives no context, as the single row below shows. A word where a number
    // belongs throws instead.
    Json result =
        grep_tool(Json{{"pattern", "return"}, {"directory", "src"}, {"recursive", 1}, {"context_lines", nullptr}});
    vantu::tools::set_session_cwd(old);
    ASSERT_TRUE(result["success"]);
    EXPECT_EQ(rows(result, tree), (std::vector<Row>{{"src/main.c", 2, "  return match;"}}));
    EXPECT_THROW(grep_tool(Json{{"pattern", "x"}, {"max_results", "ten"}}), vantu::tools::ToolArgumentError);
}

// The whole-text search must find exactly the lines that a line-by-line search finds.
TEST(GrepEquivalence, SameLinesAsMatchingEachLineAlone) {
    TempTree tree;
    // The texts mix LF, CR LF, lone CR, form feed, the Unicode separators and a last line without
    // a break. One literal is split into parts because a hex escape takes in all hex digits that
    // follow: "\x1c" directly before "fs" would swallow the f.
    const std::vector<std::string> texts = {
        "alpha beta\ngamma\n\ndelta alpha\n",
        "crlf one\r\ncrlf two\r\n\r\nend",
        "lone\rcarriage\rreturns\r",
        "rs\x1esep\x1c"
        "fs\x1dgs\nnel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9vt\x0b"
        "ff\x0c"
        "end\n",
        "xy\nyx\nx\ny\n  \n\tz\n\u00e9t\u00e9\n\u00c9T\u00c9\n",
        "a b\nx\nxa\nb\n",
    };
    // Many of these could behave differently on the whole text than on one line. In "xa\nb",
    // (?>a\s*)b could match across the break, although neither line matches alone. The reverse
    // holds for (?<!\s)b: the b line matches alone, but in the whole text a newline stands before
    // it.
    const std::vector<std::string> patterns = {
        "alpha",        "^alpha",     "alpha$",     "^$",      "^",      "$",        "\\s+$",       "^\\s*$",
        "[^a]+$",       "x\\s*y",     "\\by\\b",    "(?<=x)y", "y(?=x)", "x*",       ".",           "^.{2}$",
        "\\Ax",         "x\\z",       "[a-z]+\\n?", "\\Rx",    "a.*+a",  "(?i)CRLF", "^(ls|ps|vt)", "\\p{Lu}",
        "^\u00e9",      "(?m)^y$",    "\\w+",       "e[nrs]",  "sep$",   "^fs",      "a[^x]*+$",    "(?<!\\s)b",
        "(?<![a\\n])b", "(?>a\\s*)b",
    };
    for (std::size_t t = 0; t < texts.size(); ++t) {
        std::string name = "text" + std::to_string(t) + ".txt";
        tree.file(name, texts[t]);
        auto lines = vantu::common::split_lines_all(texts[t]);
        for (const auto& pattern : patterns) {
            auto regex = vantu::common::Regex::compile(pattern);
            ASSERT_TRUE(regex) << pattern;
            // The reference uses the same Regex class and line splitter as the rest of the
            // program, so a difference points to how grep searches, not to the regex syntax.
            std::vector<int> expected;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (regex->search(lines[i])) expected.push_back(static_cast<int>(i) + 1);
            }
            GrepArgs args = args_for(pattern);
            args.file_path = name;
            // Far above the number of lines in any text, so the cap cannot hide a difference.
            args.max_results = 1000;
            Json result = grep(args, tree.resolver());
            std::vector<int> found;
            for (const auto& m : result["matches"]) found.push_back(m["line"]);
            EXPECT_EQ(found, expected) << "pattern " << pattern << " on text " << t;
        }
    }
}

}  // namespace

namespace {

// Files larger than one piece are read in pieces; what they give must not depend
// on where the pieces end.
class GrepLargeFiles : public ::testing::Test {
protected:
    // Runs once for the suite, since building more than 40 MiB for each test would be slow.
    // Numbered needles come at i = 7, 50007, 100007 and so on, ending in CR LF; "x needle" lines
    // come at 3, 70004 and so on, ending in a two-byte break. The filler between them alternates
    // CR and LF endings.
    static void SetUpTestSuite() {
        const std::string filler(90, '.');
        for (int i = 0; text().size() < (40u << 20); ++i) {
            if (i % 50000 == 7) text() += "needle " + std::to_string(i) + "\r\n";
            else if (i % 70001 == 3) text() += "x needle\xc2\x85";
            else text() += filler + std::to_string(i) + (i % 3 == 0 ? "\r" : "\n");
        }
        // A CR LF across the end of the first piece must stay one line break.
        text().replace((4u << 20) - 1, 2, "\r\n");
        // The last line has no break after it, so it is found only if the remainder at the end of
        // the file is searched as well.
        text() += "needle at the end";
    }
    // A static inside a function is created on first use, which lets the static setup and the
    // tests share one copy of the text.
    static std::string& text() {
        static std::string whole;
        return whole;
    }
    Json run(GrepArgs args, const std::string& name) {
        args.file_path = name;
        return grep(args, tree.resolver());
    }
    TempTree tree;
};

TEST_F(GrepLargeFiles, SameLinesAsMatchingEachLineAlone) {
    tree.file("large.txt", text());
    const auto lines = vantu::common::split_lines_all(text());
    // Each pattern leans on a different boundary: $ before the two-byte break and before CR LF, a
    // lookbehind within the line, and the end of the file.
    for (const std::string pattern : {"needle", "^x needle$", "needle \\d+$", "(?<=x )needle", "end$"}) {
        auto regex = vantu::common::Regex::compile(pattern);
        ASSERT_TRUE(regex) << pattern;
        std::vector<Json> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (regex->search(lines[i])) expected.push_back({{"line", i + 1}, {"content", lines[i].substr(0, 200)}});
        }
        GrepArgs args = args_for(pattern);
        args.max_results = 100000;
        const Json result = run(args, "large.txt");
        std::vector<Json> found;
        for (const auto& m : result["matches"]) found.push_back({{"line", m["line"]}, {"content", m["content"]}});
        EXPECT_EQ(found, expected) << pattern;
        EXPECT_EQ(result["total_results"], expected.size()) << pattern;
    }

    GrepArgs context = args_for("needle 50007$");
    context.context_lines = 2;
    const Json windows = run(context, "large.txt");
    std::vector<std::tuple<int, std::string, bool>> rows;
    for (const auto& m : windows["matches"]) rows.emplace_back(m["line"], m["content"], m["is_match"]);
    ASSERT_EQ(rows.size(), 5u) << vantu::common::dumps(windows);
    // hit is a zero-based index while reported lines count from 1. The window starts at index hit
    // - 2, which is line hit - 1, and the match itself is the middle one of the five records.
    const std::size_t hit = std::find(lines.begin(), lines.end(), "needle 50007") - lines.begin();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::get<0>(rows[i]), static_cast<int>(hit - 1 + i));
        EXPECT_EQ(std::get<1>(rows[i]), lines[hit - 2 + i]);
        EXPECT_EQ(std::get<2>(rows[i]), i == 2);
    }

    GrepArgs capped = args_for("needle");
    capped.max_results = 3;
    const Json cut = run(capped, "large.txt");
    EXPECT_EQ(cut["matches"].size(), 3u);
    EXPECT_EQ(cut["total_results"], 4);
    EXPECT_EQ(cut["truncated"], true);

    // A large file that does not decode to its end gives no record.
    tree.file("bad.txt", text() + "\xff");
    // The invalid byte is the very last one, long after many needles were seen, so records already
    // collected must be dropped when decoding fails late.
    EXPECT_EQ(run(args_for("needle"), "bad.txt")["matches"].size(), 0u);
}

// One 2 GB line of NUL bytes: searched in bounded memory, only its first part
// being matched against.
TEST(GrepHugeFile, SearchedInBoundedMemory) {
    TempTree tree;
    auto run = [&](GrepArgs args, const std::string& name) {
        args.file_path = name;
        return grep(args, tree.resolver());
    };
    tree.file("big.bin", "");
    // Extending an empty file makes the added range read as NUL bytes without writing them. The ll
    // suffix matters, because 2 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(::truncate((tree.root() / "big.bin").c_str(), 2ll << 30), 0);
    // The search is measured in a child process, so memory used by the other tests does not count,
    // and its result comes back as text.
    const vantu::fakes::ChildRun none = vantu::fakes::run_measuring_memory([&] {
        GrepArgs args = args_for("a");
        return vantu::common::dumps(run(args, "big.bin"));
    });
    EXPECT_EQ(
        none.text,
        R"({"success": true, "pattern": "a", "matches": [], "match_count": 0, "total_results": 0, "truncated": false})");
    // The limit is 64 MiB, a small fraction of the 2 GiB file, so reading the whole line into
    // memory would fail here.
    EXPECT_LT(none.peak_kib, 64u * 1024) << "peak resident KiB";

    const Json nul = run(args_for("^\\x00"), "big.bin");
    ASSERT_EQ(nul["matches"].size(), 1u);
    EXPECT_EQ(nul["matches"][0]["line"], 1);
    EXPECT_EQ(nul["matches"][0]["content"], std::string(200, '\0'));
}

}  // namespace

namespace {

// Context windows worked out from every line alone: the union of each match's
// window, in order, each line once, cut at the cap.
TEST(GrepEquivalence, ContextWindowsAsWorkedOutFromEveryLine) {
    TempTree tree;
    std::string text;
    // Hits fall on 1, 60 and the multiples of 7 and 11, so some windows touch or overlap and
    // others leave gaps, and both ends of the file are covered. The mixed line endings check that
    // the line numbers stay right.
    for (int i = 1; i <= 60; ++i)
        text += (i % 7 == 0 || i % 11 == 0 || i == 1 || i == 60 ? "hit " : "line ") + std::to_string(i) +
                (i % 5 == 0    ? "\r\n"
                 : i % 13 == 0 ? "\x0c"
                               : "\n");
    tree.file("windows.txt", text);
    const auto lines = vantu::common::split_lines_all(text);
    for (const std::string pattern : {"hit", "^hit \\d+$"}) {
        // The last value is so large that adding it to a line number carelessly could overflow;
        // like 100, it must simply show the whole file.
        for (long long k : {1LL, 2LL, 4LL, 100LL, 1LL << 62}) {
            for (long long cap : {3LL, 20LL, 1000LL}) {
                std::vector<Json> expected;
                std::vector<bool> shown(lines.size());
                for (std::size_t m = 0; m < lines.size(); ++m) {
                    if (lines[m].rfind("hit", 0) != 0) continue;
                    // The distance back is limited to m, so the unsigned subtraction cannot go
                    // below zero: for m = 0 any k gives 0. Going forward, a limit of 100 is enough
                    // because the file has 60 lines.
                    const std::size_t first = m >= static_cast<std::size_t>(std::min<long long>(k, m))
                                                  ? m - static_cast<std::size_t>(std::min<long long>(k, m))
                                                  : 0;
                    for (std::size_t l = first;
                         l < lines.size() && l <= m + static_cast<std::size_t>(std::min<long long>(k, 100)); ++l)
                        shown[l] = true;
                }
                for (std::size_t l = 0; l < lines.size(); ++l) {
                    if (shown[l])
                        expected.push_back(
                            {{"line", l + 1}, {"content", lines[l]}, {"is_match", lines[l].rfind("hit", 0) == 0}});
                }
                const std::size_t kept = std::min<std::size_t>(expected.size(), static_cast<std::size_t>(cap));
                GrepArgs args = args_for(pattern);
                args.file_path = "windows.txt";
                args.context_lines = k;
                args.max_results = cap;
                const Json result = grep(args, tree.resolver());
                std::vector<Json> found;
                for (const auto& m : result["matches"])
                    found.push_back({{"line", m["line"]}, {"content", m["content"]}, {"is_match", m["is_match"]}});
                EXPECT_EQ(found, std::vector<Json>(expected.begin(), expected.begin() + static_cast<long>(kept)))
                    << pattern << " k=" << k << " cap=" << cap;
                // When records are left over, the total is one more than those kept, for the
                // refused record: 4 for a cap of 3.
                EXPECT_EQ(result["total_results"], kept + (expected.size() > kept ? 1 : 0))
                    << pattern << " k=" << k << " cap=" << cap;
            }
        }
    }
}

}  // namespace
