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
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "search/search.hpp"
#include "search/search_fixture.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"

using vantu::common::Json;
using namespace vantu::search;
using vantu::search::testing::TempTree;

namespace {

// (file relative to the tree, line, content) of every record, sorted: the walk's
// order is the file system's.
using Row = std::tuple<std::string, int, std::string>;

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

GrepArgs args_for(const std::string& pattern) {
    GrepArgs args;
    args.pattern = pattern;
    return args;
}

template <class Change>
GrepArgs with(std::string pattern, Change change) {
    GrepArgs a = args_for(std::move(pattern));
    change(a);
    return a;
}

class GrepTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.file("a.txt", "alpha\nmatch one\ngamma\n");
        tree.file("src/main.c", "int main() {\n  return match;\n}\n");
        tree.file("src/lib/deep/er/still/util.c", "// match deep\n");
        tree.file("node_modules/pkg/index.js", "match hidden in dependencies\n");
        tree.file(".git/config", "match in git\n");
        tree.file(".github/ci.yml", "name: match ci\n");
        tree.file("crlf.txt", "first\r\nsecond match\r\n");
        tree.file("formfeed.txt", "page one\fmatch on page two\nmatch three\n");
        tree.file("invalid.txt", "match \xff\xfe bytes\n");
        tree.file("binary.bin", std::string("match\0with nul\n", 15));
        tree.file("empty.txt", "");
        tree.link("a.txt", "link-to-a.txt");
        tree.link(".", "loop");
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
    EXPECT_EQ(result["match_count"], 8);
    EXPECT_EQ(result["total_results"], 8);
    EXPECT_EQ(result["truncated"], false);
    EXPECT_FALSE(result.contains("warning"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"success", "pattern", "matches", "match_count", "total_results", "truncated"}));
    EXPECT_EQ(result["matches"][0]["file"].get<std::string>().rfind(tree.root().string() + "/", 0), 0u);
}

TEST_F(GrepTest, CallTable) {
    struct Case {
        std::string name;
        GrepArgs args;
        std::vector<Row> expected;
    };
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
    if (socket_path.size() < sizeof address.sun_path) {
        std::strcpy(address.sun_path, socket_path.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    GrepArgs args = args_for("match");
    args.directory = tree.path("src");
    Json result = run(args);
    ::close(sock);
    ASSERT_TRUE(result["success"]) << result.dump();
    EXPECT_EQ(result["match_count"], 2);
}

TEST_F(GrepTest, AnInterruptEndsTheWalkAtItsFirstFolder) {
    vantu::common::install_signal_handlers();
    vantu::common::request_interrupt();
    bool interrupted = false;
    try {
        run(args_for("match"));
    } catch (const vantu::common::UserInterrupt&) {
        interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(vantu::common::interrupt_pending()) << "the interrupt was taken";
    vantu::common::clear_interrupt();
}

TEST_F(GrepTest, FailureTable) {
    struct Case {
        GrepArgs args;
        std::string error;
        std::string hint;
    };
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
        EXPECT_EQ(vantu::common::dumps(result),
                  vantu::common::dumps(Json{{"success", false}, {"error", c.error}, {"hint", c.hint}}));
    }
}

TEST_F(GrepTest, DirectoryNamingAFileSearchesThatFile) {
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
    for (int i = 0; i < 250; ++i) line += "\u00e9";
    tree.file("long.txt", line + "\n");
    GrepArgs args = args_for("\u00e9");
    args.file_path = "long.txt";
    Json result = run(args);
    EXPECT_EQ(vantu::common::cp_length(result["matches"][0]["content"].get<std::string>()), 200u);
}

TEST_F(GrepTest, UnicodeClassesAndCaseFolding) {
    tree.file("u.txt", "\u00c4RGER im Caf\u00e9\nplain ascii\n");
    GrepArgs args = args_for("\u00e4rger\\s+\\w+\\s+caf\\w$");
    args.file_path = "u.txt";
    args.case_insensitive = true;
    EXPECT_EQ(run(args)["matches"].size(), 1u);
}

// Deep backtracking outgrows the JIT stack on this line; the line must still be
// decided (by the interpreter), not silently counted as no match.
TEST_F(GrepTest, ALineBeyondTheJitStackIsStillMatched) {
    std::string line;
    for (int i = 0; i < 100000; ++i) line += "ab";
    tree.file("deep.txt", "before\n" + line + "c\nafter\n");
    GrepArgs args = args_for("(a|b)*c");
    args.file_path = "deep.txt";
    Json result = run(args);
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
    result = run(args);
    EXPECT_EQ(result["matches"].size(), 3u);
    EXPECT_EQ(result["total_results"], 4);
    EXPECT_EQ(result["truncated"], true);
}

TEST_F(GrepTest, ToolEntryResolvesAgainstTheSessionDirectory) {
    auto old = vantu::tools::get_session_cwd();
    vantu::tools::set_session_cwd(tree.root());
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
            std::vector<int> expected;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (regex->search(lines[i])) expected.push_back(static_cast<int>(i) + 1);
            }
            GrepArgs args = args_for(pattern);
            args.file_path = name;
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
    static void SetUpTestSuite() {
        const std::string filler(90, '.');
        for (int i = 0; text().size() < (40u << 20); ++i) {
            if (i % 50000 == 7) text() += "needle " + std::to_string(i) + "\r\n";
            else if (i % 70001 == 3) text() += "x needle\xc2\x85";
            else text() += filler + std::to_string(i) + (i % 3 == 0 ? "\r" : "\n");
        }
        // A CR LF across the end of the first piece must stay one line break.
        text().replace((4u << 20) - 1, 2, "\r\n");
        text() += "needle at the end";
    }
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
    ASSERT_EQ(::truncate((tree.root() / "big.bin").c_str(), 2ll << 30), 0);
    const vantu::fakes::ChildRun none = vantu::fakes::run_measuring_memory([&] {
        GrepArgs args = args_for("a");
        return vantu::common::dumps(run(args, "big.bin"));
    });
    EXPECT_EQ(
        none.text,
        R"({"success": true, "pattern": "a", "matches": [], "match_count": 0, "total_results": 0, "truncated": false})");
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
    for (int i = 1; i <= 60; ++i)
        text += (i % 7 == 0 || i % 11 == 0 || i == 1 || i == 60 ? "hit " : "line ") + std::to_string(i) +
                (i % 5 == 0    ? "\r\n"
                 : i % 13 == 0 ? "\x0c"
                               : "\n");
    tree.file("windows.txt", text);
    const auto lines = vantu::common::split_lines_all(text);
    for (const std::string pattern : {"hit", "^hit \\d+$"}) {
        for (long long k : {1LL, 2LL, 4LL, 100LL, 1LL << 62}) {
            for (long long cap : {3LL, 20LL, 1000LL}) {
                std::vector<Json> expected;
                std::vector<bool> shown(lines.size());
                for (std::size_t m = 0; m < lines.size(); ++m) {
                    if (lines[m].rfind("hit", 0) != 0) continue;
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
                EXPECT_EQ(result["total_results"], kept + (expected.size() > kept ? 1 : 0))
                    << pattern << " k=" << k << " cap=" << cap;
            }
        }
    }
}

// The interrupt is seen inside one file, not only between the files of a walk.
TEST(GrepInterrupt, AnInterruptEndsTheSearchOfOneFile) {
    TempTree tree;
    tree.file("one.txt", "a\nb\n");
    vantu::common::install_signal_handlers();
    for (const std::string pattern : {"a", "^b", "(?<=a)b"}) {
        vantu::common::request_interrupt();
        GrepArgs args = args_for(pattern);
        args.file_path = "one.txt";
        EXPECT_THROW(grep(args, tree.resolver()), vantu::common::UserInterrupt) << pattern;
        EXPECT_FALSE(vantu::common::interrupt_pending());
    }
    vantu::common::clear_interrupt();
}

// A pattern that reads to the end of a megabyte line from every start position
// would hold one engine call for minutes; the interrupt is seen inside the line.
TEST(GrepInterrupt, AnInterruptEndsTheSearchInsideALongLine) {
    TempTree tree;
    // The line holds the byte every match must hold, so it is not skipped unread.
    tree.file("long.txt", std::string(1u << 20, 'w') + "e\n");
    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    for (const std::string pattern : {"(\\w+ )+needle", "(\\w+ )+needle$"}) {
        std::thread user([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            vantu::common::request_interrupt();
        });
        GrepArgs args = args_for(pattern);
        args.file_path = "long.txt";
        EXPECT_THROW(grep(args, tree.resolver()), vantu::common::UserInterrupt) << pattern;
        user.join();
        vantu::common::clear_interrupt();
    }
}

// Searching `^$` over files of empty lines keeps the capped records, not an entry
// per line: whole (32 MiB) and in pieces (100 MB).
TEST(GrepManyLines, EmptyLinesAreSearchedInBoundedMemory) {
    TempTree tree;
    std::string expected_matches;
    for (int line = 1; line <= 500; ++line) {
        expected_matches += std::string(line > 1 ? ", " : "") + R"({"file": "empty.txt", "line": )" +
                            std::to_string(line) + R"(, "content": ""})";
    }
    for (const std::size_t size : {std::size_t{32} << 20, std::size_t{100000000}}) {
        tree.file("empty.txt", std::string(size, '\n'));
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            GrepArgs args = args_for("^$");
            args.file_path = "empty.txt";
            return vantu::common::dumps(grep(args, tree.resolver()));
        });
        EXPECT_EQ(run.text, R"({"success": true, "pattern": "^$", "matches": [)" + expected_matches +
                                R"(], "match_count": 500, "total_results": 501, "truncated": true, )"
                                R"j("warning": "Results truncated: showing 500 of 501 matches (max_results=500)"})j")
            << size;
        EXPECT_LT(run.peak_kib, 100u * 1024) << "peak resident KiB for " << size << " bytes";
    }
}

// Nested repetition over lines of forty "a" and a "!": each line is given up at
// the engine's limit, counted, and the search stops after a thousand of them,
// whether the file is searched whole or in pieces.
TEST(GrepCostlyPattern, LinesAreGivenUpAndTheSearchStops) {
    TempTree tree;
    const std::string costly = std::string(40, 'a') + "!\n";
    std::string few = "aaa\n" + costly + "b\n" + costly + costly + "aa\n";
    std::string many;
    for (int i = 0; i < 20000; ++i) many += costly;
    const std::string padding = std::string(33u << 20, '\n');  // past the size searched whole
    const std::string note =
        "The pattern was too costly on 3 lines, which were skipped; simplify it (avoid nested repetition such as "
        "(a+)+)";
    const auto stop_note = [](const std::string& file) {
        return "The pattern was too costly on 1000 lines, which were skipped; simplify it (avoid nested repetition "
               "such as (a+)+). The search stopped after line 1000 of " +
               file + ", so later lines and files were not searched";
    };
    struct Case {
        std::string name, text;
        std::vector<int> lines;
        long long given_up;
        std::string note;
    };
    const Case cases[] = {
        {"few.txt", few, {1, 6}, 3, note},
        {"few-large.txt", few + padding, {1, 6}, 3, note},
        {"many.txt", many, {}, 1000, stop_note("many.txt")},
        {"many-large.txt", many + padding, {}, 1000, stop_note("many-large.txt")},
    };
    for (const Case& c : cases) {
        tree.file(c.name, c.text);
        GrepArgs args = args_for("(a+)+$");
        args.file_path = c.name;
        const auto start = std::chrono::steady_clock::now();
        const Json result = grep(args, tree.resolver());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
        std::vector<int> lines;
        for (const auto& m : result["matches"]) lines.push_back(m["line"]);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(result["given_up_lines"], c.given_up) << c.name;
        EXPECT_EQ(result["given_up_note"], c.note) << c.name;
        std::vector<std::string> keys;
        for (const auto& [key, value] : result.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"success", "pattern", "matches", "match_count", "total_results",
                                                  "truncated", "given_up_lines", "given_up_note"}))
            << c.name;
    }

    // Once stopped, no further file of the walk is searched.
    tree.file("walk/a.txt", many);
    tree.file("walk/sub/b.txt", "aaaa\n");
    GrepArgs walk = args_for("(a+)+$");
    walk.directory = "walk";
    const Json walked = grep(walk, tree.resolver());
    EXPECT_EQ(walked["given_up_lines"], 1000);
    EXPECT_TRUE(walked["matches"].empty());
    EXPECT_NE(walked["given_up_note"].get<std::string>().find("stopped after line 1000 of " + tree.path("walk/a.txt")),
              std::string::npos)
        << walked["given_up_note"];
}

// The notes count their lines in words that agree: one line was, two lines were.
TEST(GrepCostlyPattern, NotesForOneLineAndForTwoRead) {
    TempTree tree;
    const std::string costly = std::string(40, 'a') + "!\n";
    tree.file("one.txt", costly);
    tree.file("two.txt", costly + costly);
    struct Case {
        std::string file, pattern;
        double budget;
        std::string note;
    };
    const Case cases[] = {
        {"one.txt", "(a+)+$", 100,
         "The pattern was too costly on 1 line, which was skipped; simplify it (avoid nested repetition such as "
         "(a+)+)"},
        {"two.txt", "(a+)+$", 100,
         "The pattern was too costly on 2 lines, which were skipped; simplify it (avoid nested repetition such as "
         "(a+)+)"},
        {"one.txt", "a.!", 0,
         "The search ran out of time at line 1 of one.txt: the 1 line from there to the end of that file was "
         "skipped, and no later file was searched; simplify the pattern (avoid nested repetition such as (a+)+)"},
        {"two.txt", "a.!", 0,
         "The search ran out of time at line 1 of two.txt: the 2 lines from there to the end of that file were "
         "skipped, and no later file was searched; simplify the pattern (avoid nested repetition such as (a+)+)"},
    };
    for (const Case& c : cases) {
        vantu::common::FakeClock clock;
        vantu::common::SearchBudget budget(c.budget, clock);
        GrepArgs args = args_for(c.pattern);
        args.file_path = c.file;
        const Json result = grep(args, tree.resolver(), budget);
        EXPECT_EQ(result["given_up_note"], c.note) << c.file << " " << c.pattern;
    }
}

// Ordinary patterns still decide lines of about a megabyte.
TEST(GrepLongLines, OrdinaryPatternsMatchLinesOfAMegabyte) {
    TempTree tree;
    const std::string words = [] {
        std::string text;
        while (text.size() < (1u << 20)) text += "word_" + std::to_string(text.size()) + " ";
        return text;
    }();
    tree.file("long.txt", "short\n" + words + "needle end\n" + std::string(1u << 20, 'x') + "\n" + words + "\n" +
                              "foo" + words + "bar\n");
    struct Case {
        std::string pattern;
        std::vector<int> lines;
    } cases[] = {
        {"needle", {2}},      {"\\bneedle\\s+end$", {2}},    {"^word_0 .*needle", {2}},
        {"^x+$", {3}},        {"[a-z]+_\\d+ needle", {2}},   {"foo.*bar$", {5}},
        {"word_\\d+ $", {4}}, {"^\\S+ \\S+ word_1\\d$", {}},
    };
    for (const Case& c : cases) {
        GrepArgs args = args_for(c.pattern);
        args.file_path = "long.txt";
        const Json result = grep(args, tree.resolver());
        std::vector<int> lines;
        for (const auto& m : result["matches"]) lines.push_back(m["line"]);
        EXPECT_EQ(lines, c.lines) << c.pattern;
        EXPECT_FALSE(result.contains("given_up_lines")) << c.pattern;
    }
}

// A clock that moves on a second each time it is read, so a search runs out of
// its budget at the same point on every run, however fast the machine.
class TickingClock : public vantu::common::FakeClock {
public:
    double monotonic() override {
        advance(1);
        return FakeClock::monotonic();
    }
};

// The line (from 1) and file a note of running out of time names.
struct RunOutNote {
    std::string file;
    long long line = 0;
};

RunOutNote run_out_note(const Json& result) {
    RunOutNote note;
    if (!result.contains("given_up_note")) return note;
    const std::string text = result["given_up_note"];
    const std::string marker = "ran out of time at line ";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return note;
    std::size_t end = 0;
    note.line = std::stoll(text.substr(at + marker.size()), &end);
    const std::size_t file = at + marker.size() + end + 4;  // past " of "
    note.file = text.substr(file, text.find(": the ", file) - file);
    return note;
}

std::vector<int> matched_lines(const Json& result, const std::string& file) {
    std::vector<int> lines;
    for (const auto& m : result["matches"]) {
        if (m["file"] == file) lines.push_back(m["line"]);
    }
    return lines;
}

std::vector<int> one_to(long long last) {
    std::vector<int> lines;
    for (int line = 1; line <= last; ++line) lines.push_back(line);
    return lines;
}

// Once the time budget is spent, the rest of the file is given up and counted,
// no later file is searched, and the note names where it ran out: whole or in
// pieces, found through the whole text or line by line, with or without context.
TEST(GrepTimeBudget, TheRestOfTheSearchIsGivenUpAndNamed) {
    TempTree tree;
    std::string lines;
    for (int i = 1; i <= 3000; ++i) lines += "match " + std::to_string(i) + "\n";
    const std::string padding = std::string(33u << 20, '\n');  // past the size searched whole
    tree.file("whole.txt", lines);
    tree.file("large.txt", lines + padding);
    struct Case {
        std::string name, file, pattern;
        long long total_lines;
    };
    const Case cases[] = {
        {"through the whole text", "whole.txt", "ma.ch", 3000},
        {"line by line", "whole.txt", "(?:ma)tch", 3000},
        {"in pieces", "large.txt", "ma.ch", 3000 + (33 << 20)},
        {"in pieces, line by line", "large.txt", "(?:ma)tch", 3000 + (33 << 20)},
    };
    for (const Case& c : cases) {
        TickingClock clock;
        vantu::common::SearchBudget budget(20, clock);
        GrepArgs args = args_for(c.pattern);
        args.file_path = c.file;
        args.max_results = 100000;
        const Json result = grep(args, tree.resolver(), budget);
        const RunOutNote note = run_out_note(result);
        SCOPED_TRACE(c.name + ": " + result.value("given_up_note", std::string()));
        EXPECT_EQ(note.file, c.file);
        ASSERT_GT(note.line, 1);
        ASSERT_LT(note.line, 3000) << "ran out inside the file";
        EXPECT_EQ(matched_lines(result, c.file), one_to(note.line - 1));
        EXPECT_EQ(result["given_up_lines"], c.total_lines - note.line + 1);
        EXPECT_EQ(result["truncated"], false);
        EXPECT_NE(result["given_up_note"].get<std::string>().find("no later file was searched"), std::string::npos);
    }

    // With context, no line after the last one searched is offered as context.
    for (const std::string file : {"whole.txt", "large.txt"}) {
        TickingClock clock;
        vantu::common::SearchBudget budget(100, clock);
        GrepArgs args = args_for("match \\d*0$");
        args.file_path = file;
        args.context_lines = 4;
        args.max_results = 100000;
        const Json result = grep(args, tree.resolver(), budget);
        const RunOutNote note = run_out_note(result);
        ASSERT_GT(note.line, 20) << file;
        EXPECT_EQ(result["matches"].back()["line"], note.line - 1) << file;
        for (const auto& m : result["matches"]) {
            EXPECT_EQ(m["is_match"], m["line"].get<int>() % 10 == 0) << file;
        }
    }

    // In a walk, the file it ran out in is named, files searched before it are
    // whole, and the later ones give nothing and are not counted.
    tree.file("walk/a.txt", lines);
    tree.file("walk/b.txt", lines);
    tree.file("walk/c.txt", lines);
    // The clock is read about three times a line, twice inside the search.
    TickingClock clock;
    vantu::common::SearchBudget budget(9000, clock);
    GrepArgs walk = args_for("ma.ch");
    walk.directory = "walk";
    walk.max_results = 100000;
    const Json walked = grep(walk, tree.resolver(), budget);
    const RunOutNote note = run_out_note(walked);
    ASSERT_GT(note.line, 0);
    EXPECT_EQ(walked["given_up_lines"], 3000 - note.line + 1);
    int whole_files = 0;
    for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
        const std::string file = tree.path("walk/" + name);
        const std::vector<int> found = matched_lines(walked, file);
        if (file == note.file) {
            EXPECT_EQ(found, one_to(note.line - 1));
        } else if (!found.empty()) {
            EXPECT_EQ(found, one_to(3000)) << name;
            ++whole_files;
        }
    }
    EXPECT_EQ(whole_files, 1) << "the first file is searched whole, the third not at all";
}

// `count` lines of `length` letters, none of them a space or a mark.
std::string costly_words(int count, std::size_t length) {
    std::string text;
    for (int line = 0; line < count; ++line) {
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i * 7 + i / 26 + line) % 26);
        text += '\n';
    }
    return text;
}

// The costly patterns end by the budget with the note: every start position of
// a long line reading to its end, and nested repetition that just stays within
// the bound on backtracking on each of many lines. The budget is small here; the
// time the default one takes is measured in bench/search_bench.
TEST(GrepTimeBudget, CostlyPatternsAnswerWithTheNote) {
    TempTree tree;
    std::string letters;
    while (letters.size() < (256u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
    std::string short_lines;
    for (int i = 0; i < 100000; ++i) short_lines += std::string(15, 'a') + "!\n";
    tree.file("letters.txt", "first line\n" + letters + "\n");
    tree.file("line.txt", "first line\n" + letters.substr(0, 128u << 10) + "\n");
    tree.file("short.txt", short_lines);
    tree.file("words.txt", costly_words(100, 4000));
    struct Case {
        std::string pattern, file;
        long long lines;
    };
    const Case cases[] = {
        {"(\\w+ )+needle", "letters.txt", 2},
        {"(a+)+$", "short.txt", 100000},
        // Searched in one call each line: a start-dependent assertion, verbs,
        // leading options and callouts.
        {"x\\G|(\\w+ )+needle", "line.txt", 2},
        {"(\\w+ )+(*COMMIT)needle", "line.txt", 2},
        {"(\\w+ )+(?C1)needle", "line.txt", 2},
        {"(*UTF)(\\w+ )+needle", "line.txt", 2},
        {"(*LIMIT_MATCH=90000)(\\w+ )+needle", "line.txt", 2},
        // Lines of a few thousand letters, each start position costing nearly the
        // bound on backtracking: line by line, through the whole text, and in one call.
        {"(?:\\w{1,60}){3}(?:!|;)", "words.txt", 100},
        {"\\w{1,40}\\w{1,40}\\w{1,40}[!;]", "words.txt", 100},
        {"(?<=\\w)(?:\\w{1,60}){3}(?:!|;)", "words.txt", 100},
        {"x\\G|(?:\\w{1,60}){3}(?:!|;)", "words.txt", 100},
    };
    for (const Case& c : cases) {
        vantu::common::SearchBudget budget(0.3);
        GrepArgs args = args_for(c.pattern);
        args.file_path = c.file;
        const Json result = grep(args, tree.resolver(), budget);
        const RunOutNote note = run_out_note(result);
        EXPECT_EQ(note.file, c.file) << c.pattern;
        EXPECT_GE(note.line, 1) << c.pattern;
        EXPECT_TRUE(result["matches"].empty()) << c.pattern;
        EXPECT_EQ(result["given_up_lines"], c.lines - note.line + 1) << c.pattern;
    }
}

// A clock that reads the calling thread's processor time: a budget on it
// counts what the search's own work costs, however busy the machine.
class ThreadProcessorClock : public vantu::common::FakeClock {
public:
    double monotonic() override {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
};

// Walking folders and opening and reading files do not count toward the budget:
// a plain pattern over many small files is searched whole with a budget of half
// the processor time the whole search takes.
TEST(GrepTimeBudget, WalkingAndReadingAreNotCounted) {
    TempTree tree;
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) {
        tree.file("many/" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt",
                  "hello world " + std::to_string(i) + "\n");
    }
    GrepArgs args = args_for("hel+o\\s+wor+ld\\s*\\d");
    args.directory = "many";
    args.max_results = 10 * kFiles;
    ThreadProcessorClock clock;
    const double start = clock.monotonic();
    {
        vantu::common::SearchBudget unbounded(1e9, clock);
        ASSERT_EQ(grep(args, tree.resolver(), unbounded)["match_count"], kFiles);
    }
    const double whole = clock.monotonic() - start;
    vantu::common::SearchBudget half(whole / 2, clock);
    const Json result = grep(args, tree.resolver(), half);
    EXPECT_EQ(result["match_count"], kFiles) << "budget " << whole / 2 << " s";
    EXPECT_FALSE(result.contains("given_up_note")) << result.value("given_up_note", std::string());
}

// What grep's records hold is bounded in bytes whatever max_results asks: `^`
// with max_results 1,000,000 over a 50 MB file (read in pieces) and a 30 MB one
// (read whole) stops at the bound, says so, and stays small.
TEST(GrepManyLines, RecordsStopAtABoundInBytes) {
    TempTree tree;
    const std::string line = std::string(60, 'x') + "\n";
    for (const std::size_t size : {std::size_t{50000000}, std::size_t{30000000}}) {
        {
            std::string text;
            text.reserve(size);
            while (text.size() + line.size() <= size) text += line;
            tree.file("lines.txt", text);
        }
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            GrepArgs args = args_for("^");
            args.file_path = "lines.txt";
            args.max_results = 1000000;
            const Json result = grep(args, tree.resolver());
            const std::string text = vantu::common::dumps(result);
            return vantu::common::dumps(Json{{"kept", result["matches"].size()},
                                             {"last", result["matches"].back()["line"]},
                                             {"total", result["total_results"]},
                                             {"truncated", result["truncated"]},
                                             {"warning", result["warning"]},
                                             {"text_bytes", text.size()}});
        });
        const Json summary = Json::parse(run.text);
        SCOPED_TRACE(run.text);
        const long long kept = summary["kept"];
        EXPECT_GT(kept, 10000) << size;
        EXPECT_LT(kept, 1000000) << size;
        EXPECT_EQ(summary["last"], kept) << "the first lines, in order";
        EXPECT_EQ(summary["total"], kept + 1) << "the refused record is counted";
        EXPECT_EQ(summary["truncated"], true);
        EXPECT_EQ(summary["warning"], "Results truncated: showing " + std::to_string(kept) + " of " +
                                          std::to_string(kept + 1) +
                                          " matches (max_results=1000000); their records reached the 32 MiB one "
                                          "search may hold, so the search stopped there");
        EXPECT_LT(run.peak_kib, 200u * 1024) << "peak resident KiB for " << size << " bytes";
    }
}

// Ctrl+C ends each costly search inside one file, and the next search runs.
TEST(GrepInterrupt, AnInterruptEndsEachCostlySearchAndTheNextOneRuns) {
    TempTree tree;
    std::string letters;
    while (letters.size() < (256u << 10)) letters += "abcdefghijklmnopqrstuvwxyz";
    std::string short_lines;
    for (int i = 0; i < 100000; ++i) short_lines += std::string(15, 'a') + "!\n";
    tree.file("letters.txt", letters + "\n");
    tree.file("short.txt", short_lines);
    tree.file("words.txt", costly_words(100, 4000));
    vantu::common::install_signal_handlers();
    vantu::common::clear_interrupt();
    for (const auto& [pattern, file] : {std::pair<std::string, std::string>{"(\\w+ )+needle", "letters.txt"},
                                        {"(a+)+$", "short.txt"},
                                        {"x\\G|(\\w+ )+needle", "letters.txt"},
                                        {"(\\w+ )+(*COMMIT)needle", "letters.txt"},
                                        {"(\\w+ )+(?C1)needle", "letters.txt"},
                                        {"(?:\\w{1,60}){3}(?:!|;)", "words.txt"},
                                        {"x\\G|(?:\\w{1,60}){3}(?:!|;)", "words.txt"}}) {
        std::thread user([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            vantu::common::request_interrupt();
        });
        GrepArgs args = args_for(pattern);
        args.file_path = file;
        EXPECT_THROW(grep(args, tree.resolver()), vantu::common::UserInterrupt) << pattern;
        user.join();
        vantu::common::clear_interrupt();

        GrepArgs next = args_for("a.c");
        next.file_path = "letters.txt";
        EXPECT_EQ(grep(next, tree.resolver())["match_count"], 1) << "after " << pattern;
    }
}

// A pattern for which the starting offset matters finds on a long line what
// one engine call finds: nothing here, where stretches of start positions would
// each start afresh and find a match.
TEST(GrepLongLines, PatternsWhoseStartMattersAreSearchedInOneCall) {
    TempTree tree;
    std::string g_line(70000, 'x');
    g_line.replace(65, 3, "foo");
    tree.file("g.txt", g_line + "\n");
    tree.file("commit.txt", std::string(70001, 'a') + "b\n");
    for (const auto& [pattern, file] :
         {std::pair<std::string, std::string>{"\\Gfoo", "g.txt"}, {"a(*COMMIT)b", "commit.txt"}}) {
        GrepArgs args = args_for(pattern);
        args.file_path = file;
        const Json result = grep(args, tree.resolver());
        EXPECT_EQ(result["success"], true) << pattern;
        EXPECT_TRUE(result["matches"].empty()) << pattern;
        EXPECT_FALSE(result.contains("given_up_lines")) << pattern;
    }
}

}  // namespace
