/*
 * Runs the skill loader against real files in temp folders. A test writes its SKILL.md files
 * first, then builds a SkillLoader, because the set of skills is fixed by the scan at
 * construction, while a skill's body is read from disk at each get_skill_content call. Checks then
 * go through the skills map, the description text, the listing and the content results. The
 * fixture steers the program, home and working places, and resets the process-wide loader around
 * each test so that no scan leaks into the next.
 */
#include "extensions/skill_loader.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_folders.hpp"

namespace fs = std::filesystem;
using vantu::common::Json;
using namespace vantu::extensions;

namespace {

// Binary mode keeps carriage returns and invalid bytes exactly as the tests spell them. An
// existing file is replaced, which the tests that rewrite a skill depend on.
void write_all(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a loader opens the file.
    std::ofstream(path, std::ios::binary) << text;
}

std::string skill_file(const std::string& name, const std::string& description, const std::string& body = "Do it.\n") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

// HOME, the working folder and the installation folder all point into temp folders.
class SkillsTest : public ::testing::Test {
protected:
    // The folders must exist before the working folder can move there, and the old one is saved
    // first for TearDown. The reset makes the first get_loader() of a test scan these folders.
    void SetUp() override {
        for (const auto& dir : {install, work}) fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(work);
        set_program_dir_for_testing(install);
        reset_loader();
    }
    // Runs before the fixture's members are destroyed, so the process has left the work folder by
    // the time the temp folder objects go.
    void TearDown() override {
        reset_loader();
        set_program_dir_for_testing(std::nullopt);
        fs::current_path(old_cwd);
    }

    fs::path program_skills() const { return install / "skills"; }
    fs::path home_skills() const { return home / ".vantu" / "skills"; }
    fs::path work_skills() const { return work / ".vantu" / "skills"; }

    // Goes through a file because parse_frontmatter takes a path. The folder lies outside the
    // scanned places, so the text never turns up as a skill.
    std::optional<FrontMatter> parse(const std::string& text) {
        fs::path file = root / "fm" / "SKILL.md";
        write_all(file, text);
        return SkillLoader::parse_frontmatter(file);
    }

    vantu::fakes::TempHome temp_home{"vantu-skills-home"};
    vantu::fakes::TempDir temp{"vantu-skills"};
    // Members are initialised in declaration order, so these paths must stay below the temp
    // objects, and install and work below root.
    const fs::path home = temp_home.path();
    const fs::path root = temp.path();
    const fs::path install = root / "install";
    const fs::path work = root / "work";
    fs::path old_cwd;
};

// A place without a skills folder counts as empty, not as an error. Comparing the dumped text pins
// the key order too.
TEST_F(SkillsTest, NoPlacesNoSkills) {
    SkillLoader loader;
    EXPECT_TRUE(loader.skills.empty());
    EXPECT_EQ(loader.get_descriptions(), "");
    EXPECT_EQ(loader.list_skills(), Json::array());
    EXPECT_EQ(vantu::common::dumps(loader.get_skill_content("lint")),
              R"({"success": false, "error": "Unknown skill: 'lint'. No skills available."})");
}

// Places are read in the order program, home, work, then the extra folders as given, and a later
// one replaces a skill of the same name. The name comes from the front matter, not the folder:
// "only-program" yields "p".
TEST_F(SkillsTest, LaterPlacesWinByName) {
    write_all(program_skills() / "a" / "SKILL.md", skill_file("shared", "from program"));
    write_all(program_skills() / "only-program" / "SKILL.md", skill_file("p", "program only"));
    write_all(home_skills() / "b" / "SKILL.md", skill_file("shared", "from home"));
    write_all(home_skills() / "c" / "SKILL.md", skill_file("mine", "from home"));
    write_all(work_skills() / "d" / "SKILL.md", skill_file("mine", "from work"));
    write_all(root / "extra1" / "e" / "SKILL.md", skill_file("mine", "from extra1"));
    write_all(root / "extra2" / "f" / "SKILL.md", skill_file("shared", "from extra2"));

    SkillLoader base;
    EXPECT_EQ(base.skills.at("shared").description, "from home");
    EXPECT_EQ(base.skills.at("mine").description, "from work");
    EXPECT_EQ(base.skills.at("mine").path, (work_skills() / "d" / "SKILL.md").string());
    EXPECT_EQ(base.skills.at("p").description, "program only");

    // "mine" goes home, work, extra1 and "shared" goes program, home, extra2, each ending on the
    // last. The missing folder is skipped.
    SkillLoader extended({(root / "extra1").string(), (root / "extra2").string(), (root / "missing").string()});
    EXPECT_EQ(extended.skills.at("mine").description, "from extra1");
    EXPECT_EQ(extended.skills.at("shared").description, "from extra2");
}

// The fallback folder counts only while "skills" is absent. Once both exist they are not merged,
// so "fallback" disappears.
TEST_F(SkillsTest, ProgramFolderPrefersSkillsOverFallbackName) {
    write_all(install / "vantu_skills" / "x" / "SKILL.md", skill_file("fallback", "d"));
    EXPECT_EQ(SkillLoader().skills.count("fallback"), 1u);
    write_all(program_skills() / "y" / "SKILL.md", skill_file("primary", "d"));
    SkillLoader loader;
    EXPECT_EQ(loader.skills.count("primary"), 1u);
    EXPECT_EQ(loader.skills.count("fallback"), 0u);
}

// "Alpha" sorts before "beta", so beta is read last and wins. Writing beta first shows that
// creation order plays no part.
TEST_F(SkillsTest, WithinAFolderTheLastSortedEntryWins) {
    write_all(home_skills() / "beta" / "SKILL.md", skill_file("same", "beta"));
    write_all(home_skills() / "Alpha" / "SKILL.md", skill_file("same", "Alpha"));
    EXPECT_EQ(SkillLoader().skills.at("same").description, "beta");
}

// A skill is a direct subfolder holding a file named exactly SKILL.md with readable front matter.
// Loose files, deeper nesting and the lower-case name are passed over, linked folders are
// followed, and a missing name line falls back to the folder name.
TEST_F(SkillsTest, WhatCountsAsASkillFolder) {
    write_all(home_skills() / "stray.md", skill_file("stray", "d"));
    write_all(home_skills() / "lower" / "skill.md", skill_file("lower", "d"));
    write_all(home_skills() / "nested" / "deeper" / "SKILL.md", skill_file("deep", "d"));
    write_all(home_skills() / "unnamed" / "SKILL.md", "---\ndescription: no name line\n---\nbody");
    write_all(home_skills() / "broken" / "SKILL.md", "no front matter");
    write_all(root / "target" / "SKILL.md", skill_file("linked", "through a link"));
    fs::create_directory_symlink(root / "target", home_skills() / "link");
    SkillLoader loader;
    std::vector<std::string> names;
    for (const auto& [name, record] : loader.skills) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"linked", "unnamed"}));
    EXPECT_EQ(loader.skills.at("unnamed").description, "no name line");
}

TEST_F(SkillsTest, FrontMatterTable) {
    struct Case {
        std::string text;
        std::optional<FrontMatter> expected;
    };
    // Leading newlines are skipped but a byte order mark is not. The block ends at the next "---"
    // even inside a line, so "name: a --- b" gives "a" and loses the description. Lines split at
    // their first colon, only matching quotes are stripped, and a repeated key keeps its last
    // value. No pairs at all, or invalid UTF-8, gives nullopt.
    const std::vector<Case> cases = {
        {"---\nname: a\ndescription: b\n---\nbody", FrontMatter{{"name", "a"}, {"description", "b"}}},
        {"\n\n\n---\nname: a\n---", FrontMatter{{"name", "a"}}},
        {"\xEF\xBB\xBF---\nname: a\n---", std::nullopt},
        {"---\n---\n", std::nullopt},
        {"---\n# only a comment\nno colon here\n---\n", std::nullopt},
        {"---\nname: a\n", std::nullopt},
        {"name: a\n---\n", std::nullopt},
        {"---\nname:\n---", FrontMatter{{"name", ""}}},
        {"---\ndescription: \"Use it: carefully\"\n---", FrontMatter{{"description", "Use it: carefully"}}},
        {"---\nname: 'quoted'\n---", FrontMatter{{"name", "quoted"}}},
        {"---\nname: \"\"\n---", FrontMatter{{"name", ""}}},
        {"---\nname: \"mixed'\n---", FrontMatter{{"name", "\"mixed'"}}},
        {"---\nname: a --- b\ndescription: lost\n---", FrontMatter{{"name", "a"}}},
        {"---\ntags:\n- one\n- two\nname: x # not a comment\n---",
         FrontMatter{{"tags", ""}, {"name", "x # not a comment"}}},
        {"---\n: empty key\nname: first\nname: second\n---", FrontMatter{{"", "empty key"}, {"name", "second"}}},
        {"---\r\nname: crlf\r\ndescription: d\r\n---\r\n", FrontMatter{{"name", "crlf"}, {"description", "d"}}},
        {"---\nname: bad \xFF\n---", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << c.text;
    }
}

// Folder "1" holds lint, yet Deploy comes first, so the order follows names, not folders. The
// slash is display only: looking up "/lint" fails.
TEST_F(SkillsTest, DescriptionsAreSortedByCodePoint) {
    write_all(home_skills() / "1" / "SKILL.md", skill_file("lint", "Run the linters"));
    write_all(home_skills() / "2" / "SKILL.md", skill_file("Deploy", ""));
    SkillLoader loader;
    EXPECT_EQ(loader.get_descriptions(), "- /Deploy \u2014 \n- /lint \u2014 Run the linters");
    EXPECT_EQ(vantu::common::dumps(loader.list_skills()),
              R"([{"name": "Deploy", "description": ""}, {"name": "lint", "description": "Run the linters"}])");
    EXPECT_EQ(loader.get_skill_content("/lint")["error"], "Unknown skill: '/lint'. Available: Deploy, lint");
}

TEST_F(SkillsTest, ContentBodyRules) {
    struct Case {
        std::string file;
        std::string content;
    };
    // Newlines right after the closing marker are dropped, but spaces there stay and also protect
    // the newline behind them. CRLF becomes LF, and blank space before the opening marker is
    // allowed.
    const std::vector<Case> cases = {
        {"---\nname: s\n---\n\n\nStep one.\nStep two.\n", "Step one.\nStep two.\n"},
        {"---\nname: s\n---   \nbody", "   \nbody"},
        {"---\r\nname: s\r\n---\r\nline one\r\nline two\r\n", "line one\nline two\n"},
        {"  \n---\nname: s\n---\nx", "x"},
    };
    for (const auto& c : cases) {
        write_all(home_skills() / "s" / "SKILL.md", c.file);
        SkillLoader loader;
        Json result = loader.get_skill_content("s");
        EXPECT_EQ(vantu::common::dumps(result),
                  vantu::common::dumps(Json{{"success", true}, {"content", c.content}, {"skill", "s"}}))
            << c.file;
    }
}

// Only the body follows the file: the description stays as scanned. A file that has lost its front
// matter is returned whole.
TEST_F(SkillsTest, BodyIsReadAgainAtEveryLoad) {
    fs::path file = home_skills() / "s" / "SKILL.md";
    write_all(file, skill_file("s", "d", "first"));
    SkillLoader loader;
    EXPECT_EQ(loader.get_skill_content("s")["content"], "first");
    write_all(file, "no front matter any more\n");
    EXPECT_EQ(loader.get_skill_content("s")["content"], "no front matter any more\n");
    EXPECT_EQ(loader.skills.at("s").description, "d");
    // The last byte opens a two-byte UTF-8 sequence that never ends, so the load reports failure.
    write_all(file, "---\nname: s\n---\nbad \xC3");
    EXPECT_EQ(loader.get_skill_content("s")["success"], false);
    fs::remove(file);
    Json gone = loader.get_skill_content("s");
    EXPECT_EQ(gone["success"], false);
    EXPECT_EQ(gone["error"], "Failed to read skill file: No such file or directory: '" + file.string() + "'");
}

// A name line with no value gives an empty name, unlike a missing line, which takes the folder
// name. With that as the sole skill, the error still says none are available.
TEST_F(SkillsTest, EmptyNameSkillIsLoadableButNotListedByName) {
    write_all(home_skills() / "x" / "SKILL.md", "---\nname:\n---\nhidden body");
    SkillLoader loader;
    EXPECT_EQ(loader.get_skill_content("")["content"], "hidden body");
    EXPECT_EQ(loader.get_skill_content("other")["error"], "Unknown skill: 'other'. No skills available.");
}

// The second call returns the same loader, so a skill written after the first scan stays unseen
// until reset_loader().
TEST_F(SkillsTest, ProcessWideLoaderScansOnceUntilReset) {
    auto first = get_loader();
    EXPECT_TRUE(first->skills.empty());
    write_all(work_skills() / "new" / "SKILL.md", skill_file("new", "d"));
    EXPECT_EQ(get_loader(), first);
    EXPECT_TRUE(get_loader()->skills.empty());
    reset_loader();
    EXPECT_EQ(get_loader()->skills.count("new"), 1u);
}

}  // namespace
