/*
 * Runs the real binary with --tui in a pseudo-terminal while a private bin folder leads the search
 * path, then compares exit status, screen text and the arguments the launched script saw. The
 * cases share one home folder, and the record left by the first is read once all have run.
 */
#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

using namespace std::chrono_literals;

TEST(TuiLaunch, RunsVantuTuiOnThisTerminalOrSaysItIsMissing) {
    fakes::TempDir home("vantu-tui");
    const auto bin = home.path() / "bin";
    const auto record = home.path() / "tui.txt";
    struct Case {
        const char* label;
        std::optional<std::string> program;
        int status;
        std::string on_screen;
    } cases[] = {
        {"on the terminal",
         "if [ -t 0 ] && [ -t 1 ]; then echo \"tty $*\" > '" + record.string() + "'; fi\necho TUI-RAN", 0, "TUI-RAN"},
        {"failing", "exit 4", 1, ""},
        {"missing", std::nullopt, 1, "[ERROR] TUI not available: vantu-tui not found on the search path"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, or the "missing" case would still find the script of the one
        // before.
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(bin);
        if (c.program) common::write_file_atomic(bin / "vantu-tui", "#!/bin/sh\n" + *c.program + "\n", 0755);
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--tui"};
        options.home = home.path().string();
        options.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"VANTU_LLM_URL", "http://127.0.0.1:9"}};
        fakes::PtyHarness vantu(options);
        EXPECT_EQ(vantu.wait_exit(30s), c.status) << c.label << "\n" << vantu.screen_text();
        // An empty on_screen is found at position 0, so "failing" rests on its status: the
        // script's 4 comes back as 1.
        EXPECT_NE(vantu.screen_text().find(c.on_screen), std::string::npos) << c.label << "\n" << vantu.screen_text();
    }
    EXPECT_EQ(common::read_file(record, common::kStoreFileBytes).value_or(""),
              "tty --project-path " + std::filesystem::canonical(home.path()).string() + "\n");
}

}  // namespace
}  // namespace vantu::cli
