/*
 * Checks what the browser set-up prints and whether it tries to install, with the lookup and the
 * installer replaced by lambdas so that the machine is left alone.
 */
#include <gtest/gtest.h>

#include "cli/browser_setup.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {
namespace {

TEST(BrowserSetup, ProbeInstallAndOutcomes) {
    struct Case {
        const char* label;
        std::optional<std::string> found;
        int status;
        bool refuses;  // not root
        bool installs;
        std::string output;
    } cases[] = {
        {"found: nothing at all", "/usr/bin/chromium", 0, false, false, ""},
        {"installed as root", std::nullopt, 0, false, true,
         "\n📦 Setting up browser support (one-time)...\n✅ Browser support ready!\n\n"},
        {"install failing", std::nullopt, 100, false, true,
         "\n📦 Setting up browser support (one-time)...\n⚠ Browser setup skipped (can run 'vantu update' later)\n\n"},
        {"not root: silent after the set-up line", std::nullopt, 0, true, true,
         "\n📦 Setting up browser support (one-time)...\n"},
    };
    for (const auto& c : cases) {
        bool installed = false;
        BrowserSetupServices services;
        services.find = [&] { return c.found; };
        services.install = [&] {
            // Set before the refusal is thrown, so the not-root row counts as an attempt; it tells
            // a refused install from one never tried.
            installed = true;
            if (c.refuses) throw std::runtime_error("Installing Chromium needs root: sudo apt-get install chromium");
            common::ProcessResult result;
            // The status alone decides the closing line: 0 gives the ready message, 100 the
            // skipped one.
            result.exit_code = c.status;
            return result;
        };
        ::testing::internal::CaptureStdout();
        install_browser_support(services);
        // Colour sequences are removed first, so the table holds plain text and the comparison
        // stays exact down to the blank lines.
        EXPECT_EQ(common::strip_ansi(::testing::internal::GetCapturedStdout()), c.output) << c.label;
        EXPECT_EQ(installed, c.installs) << c.label;
    }
}

}  // namespace
}  // namespace vantu::cli
