/*
 * Puts small shell scripts on a temporary PATH in place of real programs and checks how the
 * browser engine is looked up, installed and given its start flags. The install tests make their
 * own apt-get come first on PATH and read back what it wrote, its exit code and its two output
 * streams. Whether the process counts as root is decided by the test, so both answers can be tried
 * whoever runs it.
 */
#include "common/browser_engine.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;

// Fixes the answer to "are we root" for as long as the object lives. The destructor clears the
// override instead of bringing back an earlier one, so two of them must follow each other and not
// nest.
class RootAnswer {
public:
    explicit RootAnswer(bool root) {
        set_running_as_root_for_tests([root] { return root; });
    }
    ~RootAnswer() { set_running_as_root_for_tests(nullptr); }
};

void write_script(const fs::path& path, const std::string& body) {
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before its mode changes or anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(BrowserEngineTest, FindsChromiumBeforeChromiumBrowserOnTheSearchPath) {
    fakes::TempDir first, second;
    write_script(second.path() / "chromium-browser", "exit 0\n");
    {
        // The empty folder comes first, so the search has to go on to the second.
        fakes::ScopedEnv path("PATH", first.path().string() + ":" + second.path().string());
        EXPECT_EQ(find_browser_engine(), (second.path() / "chromium-browser").string());
        // With both names in one folder, chromium is preferred.
        write_script(second.path() / "chromium", "exit 0\n");
        EXPECT_EQ(find_browser_engine(), (second.path() / "chromium").string());
    }
    {
        fakes::ScopedEnv path("PATH", first.path().string());
        EXPECT_EQ(find_browser_engine(), std::nullopt);
    }
    // A file that cannot be run is no browser.
    std::ofstream(first.path() / "chromium") << "not a program";
    fs::permissions(first.path() / "chromium", fs::perms::owner_read);
    fakes::ScopedEnv path("PATH", first.path().string());
    EXPECT_EQ(find_browser_engine(), std::nullopt);
}

TEST(BrowserEngineTest, InstallRunsAptGetWithItsArgumentsAndCapturesItsOutput) {
    fakes::TempDir bin;
    const fs::path record = bin.path() / "args";
    // A bar follows each argument, so the recorded text shows where one ends and the next starts.
    write_script(bin.path() / "apt-get",
                 "printf '%s|' \"$@\" > '" + record.string() + "'\necho progress\necho 'E: boom' >&2\nexit 100\n");
    RootAnswer root(true);
    fakes::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    const ProcessResult result = install_browser_engine();
    EXPECT_EQ(result.exit_code, 100);
    EXPECT_EQ(result.out, "progress\n");
    EXPECT_EQ(result.err, "E: boom\n");
    std::ifstream in(record);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, "install|-y|--no-install-recommends|chromium|");
}

TEST(BrowserEngineTest, WithoutRootTheInstallFailsAtOnceNamingTheCommand) {
    fakes::TempDir bin;
    const fs::path ran = bin.path() / "ran";
    write_script(bin.path() / "apt-get", "touch '" + ran.string() + "'\n");
    RootAnswer root(false);
    // The system folders stay on PATH so that touch would work: if the script did run, its file
    // would appear and the last check would fail.
    fakes::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    try {
        install_browser_engine();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Installing Chromium needs root: sudo apt-get install chromium");
    }
    EXPECT_FALSE(fs::exists(ran));
}

TEST(BrowserEngineTest, FlagsTurnOffTheEnginesOwnTrafficAndTheSandboxOnlyAsRoot) {
    const std::vector<std::string> common_flags = {"--no-first-run", "--disable-background-networking",
                                                   "--disable-component-update", "--disable-sync"};
    {
        // The block ends this answer before the next one is set.
        RootAnswer root(false);
        EXPECT_EQ(browser_engine_flags(), common_flags);
    }
    RootAnswer root(true);
    std::vector<std::string> as_root = common_flags;
    as_root.push_back("--no-sandbox");
    EXPECT_EQ(browser_engine_flags(), as_root);
}

}  // namespace
}  // namespace vantu::common
