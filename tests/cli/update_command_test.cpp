/*
 * Exercises the update command at three depths: cli_update with its services replaced by lambdas,
 * cli_update with the default process runner and shell scripts on PATH, and the built program in a
 * pseudo-terminal. The in-process tests fill an UpdateCommandServices, call cli_update, then
 * compare its status with the captured text. Scripts leave files in a per-test folder, so whether
 * npm ran is read from disk afterwards. PATH has to name that folder before the command starts,
 * and services.styled chooses between plain lines and the drawn panel.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/update_check.hpp"
#include "cli/update_command.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "package_index.hpp"
#include "ui/console.hpp"

namespace vantu::cli {
namespace {

using namespace std::chrono_literals;

// A row of the plain-output table: released to browser_ok are what the services answer, npm_argv
// to status are what must come out. An empty npm_argv means that npm must not be started.
struct PlainCase {
    const char* label;
    std::optional<std::string> released;
    int npm_status;
    bool npm_missing;
    bool browser_ok;
    std::vector<std::string> npm_argv;
    std::string output;
    int status;
};

// The .invalid domain is reserved and does not resolve, so a real npm reached by mistake would
// find no registry here.
const char* const kRegistry = "https://registry.test.invalid";

std::vector<std::string> npm_install(const std::string& version) {
    return {"npm", "install", "--global", "--force", "--registry", kRegistry, "vantu-cli@" + version};
}

TEST(UpdateCommand, PlainLines) {
    // The package step decides the status. "released known" has a failing browser install and
    // still ends with 0, while "core failing" has Chromium ready and ends with 1. With no usable
    // version the browser step still runs, as the Chromium line of the first row shows.
    const PlainCase cases[] = {
        {"index down: nothing installed",
         std::nullopt,
         0,
         false,
         true,
         {},
         "\nUpdating Vantu...\n\n  ✗ Error: the package index announced no released version\n  ✓ Chromium ready\n\n"
         "Update failed\n\n",
         1},
        {"not a release version",
         "latest",
         0,
         false,
         false,
         {},
         "\nUpdating Vantu...\n\n  ✗ Error: the package index announced \"latest\", which is not a release version\n\n"
         "Update failed\n\n",
         1},
        {"released known", "0.7.12", 0, false, false, npm_install("0.7.12"),
         "\nUpdating Vantu...\n\n  ✓ Package updated\n  ✓ DevTools browser driver installed\n\nUpdated! → v0.7.12\n\n",
         0},
        {"core failing", "0.7.12", 1, false, true, npm_install("0.7.12"),
         "\nUpdating Vantu...\n\n  ! Update may have failed\n  ✓ Chromium ready\n\nUpdate failed\n\n", 1},
        {"no npm", "0.7.12", 0, true, false, npm_install("0.7.12"),
         "\nUpdating Vantu...\n\n  ✗ Error: [Errno 2] No such file or directory: 'npm'\n\nUpdate failed\n\n", 1},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each row starts with no recorded runs.
        std::vector<std::vector<std::string>> runs;
        UpdateCommandServices services;
        services.released_version = [&](double timeout) {
            EXPECT_EQ(timeout, 5.0);
            return c.released;
        };
        services.package_registry = [] { return std::string(kRegistry); };
        // The arguments are recorded before the answer is built, so a start that fails counts as a
        // run too: the "no npm" row expects one entry.
        services.run = [&](const common::ProcessOptions& options) {
            runs.push_back(options.argv);
            EXPECT_FALSE(options.timeout_seconds) << "no time limit in the plain form";
            common::ProcessResult result;
            result.exit_code = c.npm_status;
            if (c.npm_missing) {
                // A program that can't be started is reported in the result, not thrown. That row
                // keeps exit status 0, so the expected status 1 must come from spawn_failed and
                // not from the exit code.
                result.spawn_failed = true;
                result.err = "[Errno 2] No such file or directory: 'npm'";
            }
            return result;
        };
        // Unlike npm, a failing browser install arrives as an exception, which cli_update must
        // absorb: an escaping one would end the test before any output is compared.
        services.install_browser = [&] {
            if (!c.browser_ok)
                throw std::runtime_error("Installing Chromium needs root: sudo apt-get install chromium");
            return common::ProcessResult{0, "", "", false, false};
        };
        services.styled = [] { return false; };
        services.pause = [](double) {};
        ::testing::internal::CaptureStdout();
        const int status = cli_update(services);
        // Escape sequences are removed first, so the expected strings hold just the text and its
        // line breaks.
        const std::string output = common::strip_ansi(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(output, c.output) << c.label;
        EXPECT_EQ(status, c.status) << c.label;
        // An empty npm_argv has to become a list of no runs; wrapping it as it is would expect one
        // run with no arguments.
        const std::vector<std::vector<std::string>> expected_runs =
            c.npm_argv.empty() ? std::vector<std::vector<std::string>>{}
                               : std::vector<std::vector<std::string>>{c.npm_argv};
        EXPECT_EQ(runs, expected_runs) << c.label;
    }
}

// The styled form in this process, drawn off a terminal (the panels, not the
// progress lines), with stand-in npm and vantu programs on PATH and the
// package index served on loopback.
TEST(UpdateCommand, StyledPanelAndStatusFollowCoreAndVerify) {
    struct Case {
        const char* label;
        std::optional<fakes::ScriptedAnswer> index;  // none: nothing listens
        std::string npm;                             // the stand-in's exit status
        std::string vantu_version;                   // what the vantu on PATH reports
        bool installed;
        std::string panel;
        std::string try_line;
        int status;
    };
    // The same function takes text and the number 7, which lets the table serve a version of the
    // wrong JSON type.
    const auto announces = test_support::LoopbackPackageIndex::announcing;
    const std::string pinned = "npm install --global --force --registry https://registry.test.invalid vantu-cli@0.7.12";
    // Without a usable version there is nothing to pin, so the panel shows the literal placeholder
    // <version>.
    const std::string unpinned =
        "npm install --global --force --registry https://registry.test.invalid vantu-cli@<version>";
    // Success needs both halves. In "verify failing" npm exits 0 but the vantu on PATH still
    // reports 0.7.11 after 0.7.12 was announced; in "core failing" the version is right but npm
    // exits 1.
    const Case cases[] = {
        {"all done", announces("0.7.12"), "0", "0.7.12", true, "Update complete", "", 0},
        {"verify failing", announces("0.7.12"), "0", "0.7.11", true, "Update failed", pinned, 1},
        {"core failing", announces("0.7.12"), "1", "0.7.12", true, "Update failed", pinned, 1},
        {"index announces a tag", announces("latest"), "0", "0.7.12", false, "Update failed", unpinned, 1},
        {"index announces a number", announces(7), "0", "0.7.12", false, "Update failed", unpinned, 1},
        {"index failing", fakes::ScriptedAnswer::json(503, Json::object()), "0", "0.7.12", false, "Update failed",
         unpinned, 1},
        {"index unreachable", std::nullopt, "0", "0.7.12", false, "Update failed", unpinned, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fakes::TempDir dir("vantu-update");
        const auto bin = dir.path() / "bin";
        const auto record = dir.path() / "npm-argv";
        // The script writes its arguments one per line and then exits with the row's status; mode
        // 0755 is what lets it be executed.
        common::write_file_atomic(
            bin / "npm", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\nexit " + c.npm + "\n", 0755);
        common::write_file_atomic(bin / "vantu", "#!/bin/sh\necho 'Vantu v" + c.vantu_version + " - Zarn'\n", 0755);
        fakes::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
        const test_support::LoopbackPackageIndex index(c.index);

        // Declared before the gate because the gate's callback appends to it by reference.
        std::string drawn;
        ui::OutputGate gate([&](std::string_view bytes) { drawn.append(bytes); });
        // At 120 columns the 86-character command fits on one line, which the plain find below
        // depends on.
        ui::Console console(gate, -1,
                            ui::ConsoleOptions{.width = 120, .height = 40, .terminal = false, .colour = false});
        // Starting from the defaults keeps the real process runner, so the scripts on PATH are
        // executed; the services set below replace the network, browser and terminal parts.
        UpdateCommandServices services = default_update_command_services();
        services.released_version = [&](double timeout) { return fetch_released_version(index.url(), timeout); };
        services.package_registry = [] { return std::string(kRegistry); };
        services.install_browser = [] { return common::ProcessResult{0, "", "", false, false}; };
        services.styled = [] { return true; };
        services.pause = [](double) {};
        services.console = &console;
        const int status = cli_update(services);

        EXPECT_EQ(status, c.status);
        EXPECT_NE(drawn.find(c.panel), std::string::npos) << drawn;
        EXPECT_EQ(drawn.find(c.status == 0 ? "Update failed" : "Update complete"), std::string::npos) << drawn;
        if (!c.try_line.empty()) {
            EXPECT_NE(drawn.find("Package install failed. Try:"), std::string::npos) << drawn;
            EXPECT_NE(drawn.find(c.try_line), std::string::npos) << drawn;
        }
        // This says whether npm was expected to run, not whether the update worked: the "core
        // failing" row has it true and still fails.
        if (c.installed) {
            EXPECT_EQ(common::read_file(record, common::kStoreFileBytes).value_or("<not run>"),
                      "install\n--global\n--force\n--registry\nhttps://registry.test.invalid\nvantu-cli@0.7.12\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(record)) << "npm ran";
        }
    }
}

// The command to copy is wrapped inside the panel, never cut: at 80 and at 40
// columns its pieces, read in order, are the whole command.
TEST(UpdateCommand, TheTryLineShowsTheWholeCommandAtNarrowWidths) {
    // This is 86 characters long, so it fits on one line at neither width.
    const std::string command =
        "npm install --global --force --registry https://registry.test.invalid vantu-cli@0.7.12";
    for (const int width : {80, 40}) {
        SCOPED_TRACE(width);
        fakes::TempDir dir("vantu-update");
        const auto bin = dir.path() / "bin";
        // A failing npm is what brings up the panel with the command to copy.
        common::write_file_atomic(bin / "npm", "#!/bin/sh\nexit 1\n", 0755);
        common::write_file_atomic(bin / "vantu", "#!/bin/sh\necho 'Vantu v0.7.12 - Zarn'\n", 0755);
        fakes::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
        const test_support::LoopbackPackageIndex index(test_support::LoopbackPackageIndex::announcing("0.7.12"));

        std::string drawn;
        ui::OutputGate gate([&](std::string_view bytes) { drawn.append(bytes); });
        ui::Console console(gate, -1,
                            ui::ConsoleOptions{.width = width, .height = 40, .terminal = false, .colour = false});
        UpdateCommandServices services = default_update_command_services();
        services.released_version = [&](double timeout) { return fetch_released_version(index.url(), timeout); };
        services.package_registry = [] { return std::string(kRegistry); };
        services.install_browser = [] { return common::ProcessResult{0, "", "", false, false}; };
        services.styled = [] { return true; };
        services.pause = [](double) {};
        services.console = &console;
        EXPECT_EQ(cli_update(services), 1);

        const std::vector<std::string> lines = common::split_lines_lf(drawn);
        std::size_t at = 0;
        while (at < lines.size() && lines[at].find("Package install failed. Try:") == std::string::npos) ++at;
        ASSERT_LT(at, lines.size()) << drawn;
        std::vector<std::string> pieces;
        // Starts after the heading and stops at the panel's lower left corner, so just the lines
        // of the command and blank ones are read.
        for (++at; at < lines.size() && lines[at].find("\u2570") == std::string::npos; ++at) {
            // Counted in code points, since a border character takes three bytes in UTF-8.
            EXPECT_LE(common::cp_length(lines[at]), static_cast<std::size_t>(width)) << lines[at];
            std::string inside = common::replace_all(lines[at], "\u2502", "");
            inside = common::strip(inside);
            if (!inside.empty()) pieces.push_back(inside);
        }
        // Joining with single spaces gives the command back if lines break at its spaces; a word
        // cut in two would gain a space and fail here.
        EXPECT_EQ(common::join(pieces, " "), command) << drawn;
        if (width == 40) {
            EXPECT_GT(pieces.size(), 1u) << drawn;
        }
    }
}

// Runs the built program against scripts in a fresh folder, which serves as both its home and the
// front of its PATH. Scripts must be written with stand_in before run_update.
class StyledUpdate : public ::testing::Test {
protected:
    fakes::TempDir dir_{"vantu-update"};
    std::filesystem::path bin() const { return dir_.path() / "bin"; }

    void stand_in(const std::string& name, const std::string& body) {
        common::write_file_atomic(bin() / name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    std::string run_update(int& status) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary(), "update"};
        options.home = dir_.path().string();
        options.env = {{"PATH", bin().string() + ":/usr/bin:/bin"}, {"VANTU_LLM_URL", "http://127.0.0.1:9"}};
        options.rows = 40;
        options.cols = 120;
        fakes::PtyHarness vantu(options);
        const std::optional<int> code = vantu.wait_exit(60s);
        // A program still running after 60 seconds gives -1, which can't match the expected status
        // 1.
        status = code.value_or(-1);
        return vantu.screen_text();
    }
};

TEST_F(StyledUpdate, AnUnreachableIndexInstallsNothingAndFails) {
    // The build's package index is a placeholder no test can reach: Core fails
    // at once, the stand-in npm never runs, and the screen says so.
    const auto record = dir_.path() / "npm-ran";
    stand_in("apt-get", "exit 0");
    // The script's one effect is to create the file, so its absence at the end shows that npm was
    // not started.
    stand_in("npm", "touch '" + record.string() + "'; exit 0");
    stand_in("vantu", "echo 'Vantu v0.7.11 - Zarn'");
    int status = -1;
    const std::string screen = run_update(status);
    for (const std::string text :
         {"V A N T U  UPDATE", "  v0.7.11", "Core fallback", "Deps skipped", "Verify failed", "Update failed",
          "Package install failed. Try:",
          "npm install --global --force --registry https://registry.vantu.invalid vantu-cli@<version>"}) {
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    }
    EXPECT_EQ(screen.find("Update complete"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Installing..."), std::string::npos) << "the final words replace the running ones";
    EXPECT_FALSE(std::filesystem::exists(record)) << "npm ran";
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace vantu::cli
