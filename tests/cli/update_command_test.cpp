#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/update_command.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

using namespace std::chrono_literals;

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

TEST(UpdateCommand, PlainLines) {
    const std::vector<std::string> latest = {"npm", "install", "--global", "--force", "vantu-cli@latest",
                                             "--prefer-online"};
    const PlainCase cases[] = {
        {"all well, index down", std::nullopt, 0, false, true, latest,
         "\nUpdating Vantu...\n\n  ✓ Package updated\n  ✓ DevTools browser driver installed\n  ✓ Chromium ready\n\n"
         "Updated!\n\n",
         0},
        {"released known", "0.7.12", 0, false, false,
         {"npm", "install", "--global", "--force", "vantu-cli@0.7.12"},
         "\nUpdating Vantu...\n\n  ✓ Package updated\n  ✓ DevTools browser driver installed\n\nUpdated! → v0.7.12\n\n", 0},
        {"core failing", "0.7.12", 1, false, true, {"npm", "install", "--global", "--force", "vantu-cli@0.7.12"},
         "\nUpdating Vantu...\n\n  ! Update may have failed\n  ✓ Chromium ready\n\nUpdate failed\n\n", 1},
        {"no npm", std::nullopt, 0, true, false, latest,
         "\nUpdating Vantu...\n\n  ✗ Error: [Errno 2] No such file or directory: 'npm'\n\nUpdate failed\n\n", 1},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::string>> runs;
        UpdateCommandServices services;
        services.released_version = [&](double timeout) {
            EXPECT_EQ(timeout, 5.0);
            return c.released;
        };
        services.run = [&](const common::ProcessOptions& options) {
            runs.push_back(options.argv);
            EXPECT_FALSE(options.timeout_seconds) << "no time limit in the plain form";
            common::ProcessResult result;
            result.exit_code = c.npm_status;
            if (c.npm_missing) {
                result.spawn_failed = true;
                result.err = "[Errno 2] No such file or directory: 'npm'";
            }
            return result;
        };
        services.install_browser = [&] {
            if (!c.browser_ok) throw std::runtime_error("Installing Chromium needs root: sudo apt-get install chromium");
            return common::ProcessResult{0, "", "", false, false};
        };
        services.styled = [] { return false; };
        services.pause = [](double) {};
        ::testing::internal::CaptureStdout();
        const int status = cli_update(services);
        const std::string output = common::strip_ansi(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(output, c.output) << c.label;
        EXPECT_EQ(status, c.status) << c.label;
        EXPECT_EQ(runs, std::vector<std::vector<std::string>>{c.npm_argv}) << c.label;
    }
}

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
        options.cols = 100;
        fakes::PtyHarness vantu(options);
        const std::optional<int> code = vantu.wait_exit(60s);
        status = code.value_or(-1);
        return vantu.screen_text();
    }
};

TEST_F(StyledUpdate, ScreensForSuccessAndFailures) {
    struct Case {
        const char* label;
        std::string npm;
        std::string vantu;
        std::vector<std::string> on_screen;
        std::string absent;
        int status;
    } cases[] = {
        {"all well, index down", "exit 0", "echo 'Vantu v0.7.11 - Zarn'",
         {"V A N T U  UPDATE", "  v0.7.11", "Core done", "Deps done", "Browser done", "Verify done", "Update complete",
          "✓ vantu-cli", "✓ DevTools browser driver", "✓ chromium"},
         "Update failed", 0},
        {"core failing", "exit 1", "echo 'Vantu v0.7.11 - Zarn'",
         {"Core fallback", "Deps skipped", "Browser done", "Update failed", "Package install failed. Try:",
          "npm install --global --force vantu-cli@latest"},
         "Update complete", 1},
        {"verify failing", "exit 0", "exit 3", {"Core done", "Verify failed", "Update complete"}, "Update failed", 1},
    };
    stand_in("apt-get", "exit 0");
    for (const auto& c : cases) {
        stand_in("npm", c.npm);
        stand_in("vantu", c.vantu);
        int status = -1;
        const std::string screen = run_update(status);
        for (std::string text : c.on_screen) {
            // Not root, the browser engine's install refuses at once.
            if (text == "Browser done" && ::geteuid() != 0) text = "Browser on first use";
            if (text == "✓ chromium" && ::geteuid() != 0) continue;
            EXPECT_NE(screen.find(text), std::string::npos) << c.label << ": " << text << "\n" << screen;
        }
        EXPECT_EQ(screen.find(c.absent), std::string::npos) << c.label << "\n" << screen;
        EXPECT_EQ(screen.find("Installing..."), std::string::npos) << c.label << ": the final words replace the running ones";
        EXPECT_EQ(status, c.status) << c.label;
    }
}

}  // namespace
}  // namespace vantu::cli
