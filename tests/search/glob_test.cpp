/*
 * Runs glob searches against a small real folder tree and checks which files come back, in what
 * order, and how a search that was cut short or refused reports it. A fixture builds the tree,
 * passes arguments to the search through the tree's own path resolver, and strips the root from
 * the resulting paths so that expectations can be written relative to it. Most cases compare a
 * direct pattern, matched level by level, with a "**" pattern, which walks the folders under
 * different rules for links and excluded folders. The later tests need no tree: they check brace
 * expansion, its limits and memory use, the path filters and the tool registration. One test
 * changes the session's working directory, which is shared state, and puts it back.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/peak_memory.hpp"
#include "search/brace_expansion.hpp"
#include "search/glob_pattern.hpp"
#include "search/search.hpp"
#include "search/search_fixture.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"

using vantu::common::Json;
using namespace vantu::search;
using vantu::search::testing::TempTree;

namespace {

// The default cap of 1000 is far above what the test trees hold, so a result is truncated only
// where a test passes a lower cap or an expired timeout. Fields not set here keep the defaults of
// GlobArgs.
GlobArgs glob_args(const std::string& pattern, long long max_files = 1000) {
    GlobArgs args;
    args.pattern = pattern;
    args.max_files = max_files;
    return args;
}

// GoogleTest makes a new fixture object for each test, so files that one test adds to the tree do
// not show up in another.
class GlobTest : public ::testing::Test {
protected:
    // The names are chosen to collide with pattern rules: "[x].txt" holds literal brackets,
    // "é.txt" a character of more than one byte, "lib/src" repeats a folder name deeper down, and
    // node_modules is a folder the walk leaves out. Adding a file here can change the expected
    // lists of many tests.
    void SetUp() override {
        for (const char* rel :
             {"README.md", "a.txt", "b.txt", "c.txt", "\u00e9.txt", "[x].txt", "docs/guide.md", "docs/api/ref.md",
              "src/index.ts", "src/app/main.ts", "src/app/deep/util.ts", "lib/src/other.ts", "lib/notes.md",
              "node_modules/pkg/index.js", "node_modules/top.js", ".hidden.md", "real/inside.md"}) {
            tree.file(rel, "x");
        }
        // The first link has a name that "*.md" would match but must not be listed; the second
        // gives inside.md a second path, which tells the two search modes apart.
        tree.link("a.txt", "link.md");
        tree.link("real", "linked-folder");
    }
    Json run(const GlobArgs& args) { return glob(args, tree.resolver()); }
    // Paths relative to the tree, in result order.
    std::vector<std::string> files(const Json& result) {
        std::vector<std::string> out;
        // The slash belongs to the prefix, so the paths left after cutting it start with a name
        // and not with "/".
        std::string prefix = tree.root().string() + "/";
        for (const auto& f : result["files"]) {
            std::string path = f;
            // rfind with position 0 can only match at the very start, so this is a starts-with
            // test; a path outside the tree gives npos and fails.
            EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
            out.push_back(path.substr(prefix.size()));
        }
        return out;
    }
    // Listing order depends on the file system, so tests that only care which files were found
    // compare sorted lists. The sort goes by bytes: ".hidden.md" comes before "README.md", and
    // that before "docs/guide.md".
    std::vector<std::string> sorted_files(const Json& result) {
        auto out = files(result);
        std::sort(out.begin(), out.end());
        return out;
    }

    TempTree tree;
};

TEST_F(GlobTest, PatternTable) {
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;  // sorted
    };
    const std::vector<Case> cases = {
        {"*.md", {".hidden.md", "README.md"}},
        {"docs/*.md", {"docs/guide.md"}},
        {"*/*.md", {"docs/guide.md", "lib/notes.md", "linked-folder/inside.md", "real/inside.md"}},
        {"node_modules/*.js", {"node_modules/top.js"}},
        {"**/node_modules/*.js", {}},
        {"**/*.md", {".hidden.md", "README.md", "docs/api/ref.md", "docs/guide.md", "lib/notes.md", "real/inside.md"}},
        {"src/**/*.ts", {"lib/src/other.ts", "src/app/deep/util.ts", "src/app/main.ts", "src/index.ts"}},
        {"src/app/**", {"src/app/deep/util.ts", "src/app/main.ts"}},
        {"**/app/*.ts", {"src/app/main.ts"}},
        {"**/", {}},
        {"[ab].txt", {"a.txt", "b.txt"}},
        {"[!ab].txt", {"c.txt", "\u00e9.txt"}},
        {"[a-b].txt", {"a.txt", "b.txt"}},
        {"?.txt", {"a.txt", "b.txt", "c.txt", "\u00e9.txt"}},
        {"[[]x].txt", {"[x].txt"}},
        {"[x.txt", {}},
        {"A.txt", {}},
        {"**/*.{ts,md}",
         {".hidden.md", "README.md", "docs/api/ref.md", "docs/guide.md", "lib/notes.md", "lib/src/other.ts",
          "real/inside.md", "src/app/deep/util.ts", "src/app/main.ts", "src/index.ts"}},
    };
    for (const auto& c : cases) {
        Json result = run(glob_args(c.pattern));
        // A failed search has no file list to compare, so the test stops here and prints the whole
        // record.
        ASSERT_TRUE(result["success"]) << c.pattern << ": " << result.dump();
        EXPECT_EQ(sorted_files(result), c.expected) << c.pattern;
        EXPECT_EQ(result["count"], c.expected.size());
        EXPECT_EQ(result["truncated"], false);
        // A complete result leaves the warning key out altogether; an empty warning would fail
        // here.
        EXPECT_FALSE(result.contains("warning"));
    }
}

// A trailing "/" is an empty component, dropped like a doubled one: the direct
// search and the walk for "**" patterns find the same files with or without it.
TEST_F(GlobTest, TrailingSlashIsDroppedInBothSearchModes) {
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;  // sorted
    };
    const std::vector<Case> cases = {
        {"a.txt/", {"a.txt"}},
        {"docs/guide.md/", {"docs/guide.md"}},
        {"docs//guide.md//", {"docs/guide.md"}},
        {"docs/", {}},
        {"*.md/", {".hidden.md", "README.md"}},
        {"**/a.txt/", {"a.txt"}},
        {"**/index.ts/", {"src/index.ts"}},
        {"**/src/", {}},
        {"**/*.md/", {".hidden.md", "README.md", "docs/api/ref.md", "docs/guide.md", "lib/notes.md", "real/inside.md"}},
        {"src/app/**/", {}},
        {"**/", {}},
    };
    for (const auto& c : cases) {
        Json result = run(glob_args(c.pattern));
        ASSERT_TRUE(result["success"]) << c.pattern << ": " << result.dump();
        EXPECT_EQ(sorted_files(result), c.expected) << c.pattern;
    }
    // The walk keeps a file named like the folder pattern once the "/" is dropped.
    tree.file("lib/src/src", "x");
    // The table above expects nothing for this same pattern, so the new file may only be created
    // after that loop. The folders src and lib/src match the name too, but stay out of the result.
    EXPECT_EQ(sorted_files(run(glob_args("**/src/"))), (std::vector<std::string>{"lib/src/src"}));
    EXPECT_EQ(sorted_files(run(glob_args("lib/src/src/"))), (std::vector<std::string>{"lib/src/src"}));
}

TEST_F(GlobTest, ResultRecordShape) {
    Json result = run(glob_args("{b,a}.txt"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    // The expected order is not alphabetical, so this also fails if the JSON type starts sorting
    // its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "pattern", "files", "count", "truncated"}));
    EXPECT_EQ(result["pattern"], "{b,a}.txt");
    // These lists are compared unsorted: the alternatives' order decides, so b.txt comes first,
    // and "{a,a}" names the same file twice without the duplicate being removed.
    EXPECT_EQ(files(result), (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_EQ(files(run(glob_args("{a,a}.txt"))), (std::vector<std::string>{"a.txt", "a.txt"}));
}

// Depth counts folders below the starting one: 0 keeps the start folder's own files, and 1 adds
// those of its direct sub-folders. docs/api/ref.md lies two folders down and is missing from both
// lists.
TEST_F(GlobTest, DepthLimitAppliesToTheWalk) {
    GlobArgs args = glob_args("**/*.md");
    args.max_depth = 0;
    EXPECT_EQ(sorted_files(run(args)), (std::vector<std::string>{".hidden.md", "README.md"}));
    args.max_depth = 1;
    EXPECT_EQ(sorted_files(run(args)),
              (std::vector<std::string>{".hidden.md", "README.md", "docs/guide.md", "lib/notes.md", "real/inside.md"}));
}

TEST_F(GlobTest, FileCap) {
    // Exactly max_files matches: all of them, not truncated.
    Json exact = run(glob_args("*.txt", 5));
    // The tree has five .txt files at its root (a, b, c, é and [x]), so a cap of 5 is met but not
    // exceeded. Reaching the cap is not enough to count as truncated; a further match has to
    // exist.
    EXPECT_EQ(exact["count"], 5);
    EXPECT_EQ(exact["truncated"], false);

    // Both patterns match the same five files, one through the direct search and one through the
    // walk, so each mode has to apply the cap and word the warning alike.
    for (const std::string pattern : {"*.txt", "**/*.txt"}) {
        Json capped = run(glob_args(pattern, 3));
        EXPECT_EQ(capped["count"], 3) << pattern;
        EXPECT_EQ(capped["truncated"], true);
        EXPECT_EQ(capped["warning"], "Reached max_files limit (3) - use more specific pattern");
    }
    // A cap of 0 is a real limit and does not mean unlimited: nothing is returned, and the matches
    // left out make the result truncated.
    Json none = run(glob_args("*.txt", 0));
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["truncated"], true);
}

TEST_F(GlobTest, TimeLimitStopsTheWalk) {
    GlobArgs args = glob_args("**/*.md");
    // A negative timeout has already passed when the search starts, so the outcome does not depend
    // on the machine's speed. The warning quotes timeout_text, which is why both fields are set.
    args.timeout = -1;
    args.timeout_text = "-1";
    Json result = run(args);
    EXPECT_EQ(result["count"], 0);
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(result["warning"], "Search timed out after -1s - use more specific pattern or directory");
}

TEST_F(GlobTest, TimeLimitStopsDirectGlobbing) {
    // The second pattern has two alternatives, so the time limit is also checked where several are
    // searched together.
    for (const std::string pattern : {"*.md", "{docs,lib}/*.md"}) {
        GlobArgs args = glob_args(pattern);
        args.timeout = -1;
        args.timeout_text = "-1";
        Json result = run(args);
        EXPECT_EQ(result["count"], 0) << pattern;
        EXPECT_EQ(result["truncated"], true);
        EXPECT_EQ(result["warning"], "Search timed out after -1s - use more specific pattern or directory");
    }
}

// A direct pattern's alternatives are searched together, each folder listed
// once, and still give what globbing each alternative in turn gives: the files
// of the first alternative, then those of the next, a file that two match twice,
// and the cap cutting that list.
TEST_F(GlobTest, BraceAlternativesGiveWhatEachGivesInTurn) {
    // The extra files put .md and .txt names beside the .ts ones, so that more of the alternatives
    // below overlap.
    for (const char* rel : {"src/app/extra.md", "lib/src/more.md", "docs/api/a.txt", "src/b.txt"}) tree.file(rel, "x");
    const std::vector<std::string> patterns = {
        "{docs,src,lib}/*.{md,ts}",
        "{*,*/*}/{*.ts,*.md}",
        "*/{app,api,src}/*",
        "{src,*}/{app,b.txt}/*.{ts,md}",
        "{a,*,b,?}.txt",
        "{*,src,lib}/*",
        "{*/*/*.ts,src/*/*}",
        "{lib/src,src/app,docs}/{*.md,[o]*}",
        "{node_modules,*}/{*.js,*/*}",
    };
    for (const std::string& pattern : patterns) {
        // The expected list comes from the search itself, run once for each expanded alternative.
        // For "{a,*,b,?}.txt" that is 1 + 5 + 1 + 4 = 11 entries, with a.txt and b.txt each
        // appearing three times.
        std::vector<std::string> in_turn;
        for (const std::string& alternative : expand_braces(pattern)) {
            for (const std::string& file : files(run(glob_args(alternative)))) in_turn.push_back(file);
        }
        // At least three entries are needed for the caps below to make sense: each is then at
        // least 1 and smaller than the full list, so each capped run must report truncation. With
        // 11 entries the caps are 1, 5 and 10.
        ASSERT_GT(in_turn.size(), 2u) << pattern;
        const Json together = run(glob_args(pattern));
        EXPECT_EQ(files(together), in_turn) << pattern;
        EXPECT_EQ(together["truncated"], false) << pattern;
        for (const std::size_t cap : {std::size_t{1}, in_turn.size() / 2, in_turn.size() - 1}) {
            const Json capped = run(glob_args(pattern, static_cast<long long>(cap)));
            EXPECT_EQ(files(capped),
                      std::vector<std::string>(in_turn.begin(), in_turn.begin() + static_cast<long>(cap)))
                << pattern << " capped at " << cap;
            EXPECT_EQ(capped["truncated"], true) << pattern << " capped at " << cap;
        }
    }
}

TEST_F(GlobTest, LinksAreNotListedOrFollowed) {
    EXPECT_EQ(sorted_files(run(glob_args("*.md"))), (std::vector<std::string>{".hidden.md", "README.md"}));
    Json walk = run(glob_args("**/inside.md"));
    EXPECT_EQ(files(walk), (std::vector<std::string>{"real/inside.md"}));
}

// The order of the results is the file system's, worked out here from plain
// listings: level by level for a direct pattern, and for "**" each folder's own
// files before its sub-folders, depth first. The cap keeps the first of them.
TEST_F(GlobTest, ResultsComeInListingOrder) {
    for (int d = 0; d < 6; ++d) {
        for (int f = 0; f < 6; ++f) {
            tree.file("many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".md", "x");
            tree.file("many/d" + std::to_string(d) + "/sub/g" + std::to_string(f) + ".md", "x");
        }
    }
    namespace fs = std::filesystem;
    const std::string prefix = tree.root().string() + "/";
    auto relative = [&](const fs::path& path) { return path.string().substr(prefix.size()); };
    // is_regular_file looks through a link at its target, so links have to be ruled out
    // separately.
    auto regular = [](const fs::directory_entry& e) { return e.is_regular_file() && !e.is_symlink(); };

    std::vector<std::string> direct;  // */*/*.md
    for (const auto& top : fs::directory_iterator(tree.root())) {
        // This form of is_directory follows links, as a direct pattern does for its folder parts.
        if (!fs::is_directory(top.path())) continue;
        for (const auto& mid : fs::directory_iterator(top.path())) {
            if (!fs::is_directory(mid.path())) continue;
            for (const auto& file : fs::directory_iterator(mid.path())) {
                if (regular(file) && file.path().extension() == ".md") direct.push_back(relative(file.path()));
            }
        }
    }
    std::vector<std::string> walked;  // **/*
    // A lambda cannot call itself by name through auto, so it is held in a std::function.
    std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
        std::vector<fs::path> subfolders;
        for (const auto& e : fs::directory_iterator(folder)) {
            // The link test has to come first, because is_directory would accept a link to a
            // folder and the walk would then enter it.
            if (e.is_symlink()) continue;
            if (!e.is_directory()) walked.push_back(relative(e.path()));
            else if (!is_excluded_dir(e.path().filename().string())) subfolders.push_back(e.path());
        }
        // Sub-folders are entered only after the whole listing is read, which puts a folder's own
        // files ahead of anything deeper.
        for (const auto& sub : subfolders) walk(sub);
    };
    walk(tree.root());
    // The loop above adds 6 × 6 = 36 files at this level, and docs/api/ref.md makes 37. The check
    // shows that the listing really covers the tree, and it keeps begin() + 20 within range.
    ASSERT_GT(direct.size(), 36u);

    EXPECT_EQ(files(run(glob_args("*/*/*.md"))), direct);
    EXPECT_EQ(files(run(glob_args("*/*/*.md", 20))), std::vector<std::string>(direct.begin(), direct.begin() + 20));
    GlobArgs everything = glob_args("**/*");
    // The depth limit is set well past the deepest folder, so the default limit cannot shorten the
    // walk that is compared with a listing without one.
    everything.max_depth = 100;
    EXPECT_EQ(files(run(everything)), walked);
    everything.max_files = 30;
    EXPECT_EQ(files(run(everything)), std::vector<std::string>(walked.begin(), walked.begin() + 30));
}

TEST_F(GlobTest, Failures) {
    struct Case {
        GlobArgs args;
        std::string error;
        std::string hint;
    };
    GlobArgs missing = glob_args("*.md");
    missing.directory = "nowhere";
    GlobArgs file_dir = glob_args("*.md");
    file_dir.directory = "a.txt";
    // Pattern errors share this hint, while the two folder errors have their own.
    const std::string glob_hint = "Check that the glob pattern is valid (e.g., '*.py', '**/*.js')";
    // An empty alternative fails the whole search: "{a,}" expands to "a" and "", and the message
    // quotes the empty one and not the pattern as typed. The last row has 14 groups of two, so
    // 2^14 = 16384 patterns, where 13 groups (8192) would still fit.
    const std::vector<Case> cases = {
        {missing, "Directory not found: nowhere", "Check that the directory path is correct"},
        {file_dir, "Not a directory: a.txt", "Check that the directory path is correct"},
        {glob_args(""), "Unacceptable pattern: ''", glob_hint},
        {glob_args("{a,}"), "Unacceptable pattern: ''", glob_hint},
        {glob_args("/etc/*.conf"), "Non-relative patterns are unsupported", glob_hint},
        {glob_args(std::string(20, 'x') + "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"),
         "Pattern expands to more than 10000 patterns", glob_hint},
    };
    for (const auto& c : cases) {
        // Comparing the written-out text checks the key order and the absence of other keys as
        // well as the values. These failures come back as records, not as exceptions.
        EXPECT_EQ(vantu::common::dumps(run(c.args)),
                  vantu::common::dumps(Json{{"success", false}, {"error", c.error}, {"hint", c.hint}}))
            << c.args.pattern;
    }
}

TEST_F(GlobTest, ToolEntryWritesTheTimeoutAsGiven) {
    // The working directory belongs to the session and not to this test, so it is saved here and
    // restored before the results are checked.
    auto old = vantu::tools::get_session_cwd();
    vantu::tools::set_session_cwd(tree.root());
    Json floating = glob_tool(Json{{"pattern", "**/*.md"}, {"directory", "docs"}, {"timeout", -2.5}});
    // With no directory given, the search starts in the session's working directory. The whole
    // number must appear as "-2s" and not as "-2.0s".
    Json whole = glob_tool(Json{{"pattern", "**/*.md"}, {"timeout", -2}});
    // A null max_depth is accepted like one left out, whereas the null pattern given to grep_tool
    // below is refused.
    Json found = glob_tool(Json{{"pattern", "*.md"}, {"directory", "docs"}, {"max_depth", nullptr}});
    vantu::tools::set_session_cwd(old);
    EXPECT_EQ(floating["warning"], "Search timed out after -2.5s - use more specific pattern or directory");
    EXPECT_EQ(whole["warning"], "Search timed out after -2s - use more specific pattern or directory");
    EXPECT_EQ(files(found), (std::vector<std::string>{"docs/guide.md"}));
    // Unlike a bad pattern or folder, arguments of the wrong type or missing ones throw: here a
    // fractional cap, no pattern at all, and a null pattern.
    EXPECT_THROW(glob_tool(Json{{"pattern", "*"}, {"max_files", 1.5}}), vantu::tools::ToolArgumentError);
    EXPECT_THROW(glob_tool(Json{{"directory", "."}}), vantu::tools::ToolArgumentError);
    EXPECT_THROW(grep_tool(Json{{"pattern", nullptr}}), vantu::tools::ToolArgumentError);
}

TEST(SearchFilters, BraceExpansionTable) {
    struct Case {
        std::string pattern;
        std::vector<std::string> expansion;
    };
    // Nested groups come out as if the inner one were expanded first: "{a,{b,c}}" becomes "{a,b}"
    // and "{a,c}", giving a, b, a, c with the repeat kept. Spaces around an alternative are
    // trimmed, so "{ }" gives one empty string, while "{}" and an unclosed brace stay as typed.
    const std::vector<Case> cases = {
        {"plain/*.txt", {"plain/*.txt"}},
        {"src/{a,b}/{c,d}.txt", {"src/a/c.txt", "src/a/d.txt", "src/b/c.txt", "src/b/d.txt"}},
        {"{a, b ,c}", {"a", "b", "c"}},
        {"x{a,}y", {"xay", "xy"}},
        {"{a,{b,c}}", {"a", "b", "a", "c"}},
        {"a{b{c,d}e,f}g", {"abceg", "afg", "abdeg", "afg"}},
        {"{x}", {"x"}},
        {"{}", {"{}"}},
        {"{a,b", {"{a,b"}},
        {"{ }", {""}},
        {"{,}", {"", ""}},
        {"a{1,2}b{3,4}", {"a1b3", "a1b4", "a2b3", "a2b4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_braces(c.pattern), c.expansion) << c.pattern;
    // The limit is a count of patterns: exactly the limit passes, one more is refused.
    auto group = [](std::size_t count) {
        std::string pattern = "{";
        // group(3) gives "{0,1,2}"; the comma goes in front of each number but the first, so no
        // empty alternative slips into the count.
        for (std::size_t i = 0; i < count; ++i) pattern += (i ? "," : "") + std::to_string(i);
        return pattern + "}";
    };
    EXPECT_EQ(expand_braces("f" + group(kMaxBraceExpansions)).size(), kMaxBraceExpansions);
    // Groups multiply, so 100 × 100 lands exactly on the limit of 10,000, and 73 × 137 below is
    // the nearest step over it.
    EXPECT_EQ(expand_braces(group(100) + "/" + group(100)).size(), kMaxBraceExpansions);
    EXPECT_THROW(expand_braces("f" + group(kMaxBraceExpansions + 1)), std::length_error);
    EXPECT_THROW(expand_braces(group(73) + "/" + group(137)), std::length_error);  // 10,001
    std::string many;
    // Each one-item group leaves the number of results at one, yet 20,000 of them are refused, so
    // the result count alone does not decide.
    for (int i = 0; i < 20000; ++i) many += "{x}";
    EXPECT_THROW(expand_braces(many), std::length_error);
}

// A pattern of outside text costs work in proportion to what it yields: one group
// of many alternatives around a long rest, nested groups never closed, and groups
// of one alternative each are answered (or refused) without building copies of
// the rest for every alternative first.
TEST(SearchFilters, BraceExpansionTakesMemoryInProportionToThePattern) {
    const std::string rest(40000, 'x');
    // The first case has 8001 alternatives, fewer than the pattern limit, and must still be
    // refused, because 8001 copies of a 40,000-byte rest come to about 320 MB. The unclosed cases
    // must be answered, not refused.
    const struct {
        const char* name;
        std::string pattern;
        bool refused;
    } cases[] = {
        {"8,000 alternatives before a 40 KB rest", "{" + std::string(8000, ',') + "}" + rest, true},
        {"nested groups never closed",
         [] {
             std::string p;
             for (int i = 0; i < 100000; ++i) p += "{a,";
             return p;
         }(),
         false},
        {"one group inside 100,000 unclosed ones",
         [] {
             std::string p;
             for (int i = 0; i < 100000; ++i) p += "{a,";
             return p + "{b,c}";
         }(),
         false},
        {"a million commas in a group", "{" + std::string(1000000, ',') + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The measured run hands its outcome back as text, so a refusal becomes a word and a
        // success becomes the number of patterns. Both returns have to be std::string for the
        // lambda's return type to be deduced.
        const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
            try {
                return std::to_string(expand_braces(c.pattern).size());
            } catch (const std::length_error&) {
                return std::string("refused");
            }
        });
        EXPECT_EQ(run.text == "refused", c.refused) << run.text;
        // The old way built every alternative's copy of the rest before counting it: 320 MB here.
        EXPECT_LT(run.peak_kib - run.start_kib, 64u * 1024) << run.text;
    }
}

TEST(SearchFilters, CountMatches) {
    EXPECT_EQ(count_matches(Json::array()), 0u);
    Json records = Json::array(
        {Json{{"is_match", true}}, Json{{"is_match", false}}, Json{{"line", 1}}, Json{{"is_match", nullptr}}});
    // Two of the four records count, so a filter that keeps only records with an explicit true,
    // which would give 1, fails here.
    EXPECT_EQ(count_matches(records), 2u);
}

TEST(SearchFilters, MatchesAnyAndWildcards) {
    struct Case {
        std::string path;
        std::vector<std::string> patterns;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"/r/src/a.ts", {"*.ts"}, true},
        {"/r/src/a.ts", {"src/*.ts"}, true},
        {"/r/lib/a.ts", {"src/*.ts"}, false},
        {"/r/src/x/y/a.ts", {"src/**/*.ts"}, true},
        {"/r/src/a.ts", {"src/**/*.ts"}, true},
        {"/r/a.ts", {"/r/*.ts"}, true},
        {"/r/s/a.ts", {"/r/*.ts"}, false},
        {"/r/.env", {"*"}, true},
        {"/r/A.TS", {"*.ts"}, false},
        {"/r/a.ts", {}, false},
        {"/r/a.ts", {"", "*.ts"}, true},
        {"/r/a.ts", {"a.ts/"}, true},
        {"/r/a.ts", {"**/"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_any(c.path, c.patterns), c.matches) << c.path << " " << c.patterns.size();
    EXPECT_TRUE(has_wildcard("**"));
    // A lone "[" is enough to count as a wildcard, even though no "]" closes it.
    EXPECT_TRUE(has_wildcard("a[b"));
    EXPECT_TRUE(has_wildcard("a?"));
    EXPECT_FALSE(has_wildcard("plain.txt"));
    EXPECT_TRUE(is_excluded_dir("node_modules"));
    // Folder names are compared with case, so only the exact spelling is excluded.
    EXPECT_FALSE(is_excluded_dir("Node_modules"));
}

}  // namespace

namespace {

// The test registers the tools itself before looking them up by name, so it does not rely on
// another test having done so.
TEST(FileSearchTools, RegisterWithTheToolRegistry) {
    register_file_search_tools();
    EXPECT_TRUE(vantu::tools::is_tool_registered("grep"));
    EXPECT_TRUE(vantu::tools::is_tool_registered("glob"));
}

}  // namespace
