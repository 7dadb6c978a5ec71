// `vantu budget` and the `vantu_budget` program, through pipes.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

// An empty err_contains leaves the error output unchecked; a filled one also requires that output
// to begin with the usage line.
struct BudgetCase {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err_contains = "";
};

const char* const kUsage = "usage: vantu budget [-h] [--input INPUT] [--section SECTION] [--list]\n";

// Home and working folder are the temporary one, so the user's own files play no part, and the
// timeout keeps a hanging program from blocking the suite.
common::ProcessResult run(const std::vector<std::string>& argv, const std::filesystem::path& home) {
    common::ProcessOptions options;
    options.argv = argv;
    options.cwd = home.string();
    options.env_set = {{"HOME", home.string()}, {"VANTU_LLM_URL", "http://127.0.0.1:9"}, {"TERM", "dumb"}};
    options.timeout_seconds = 60;
    return common::run_process(options);
}

TEST(Budget, EchoesListsAndRefusesThroughBothPrograms) {
    // Without an input the echo shows 0, while a given one is shown as a float: 5 becomes 5.0 and
    // 1e3 becomes 1000.0. The rows also cover values attached to a short option, shortened long
    // options, and -3 taken as a value rather than an option. A list request wins over the input
    // and section beside it.
    const BudgetCase cases[] = {
        {{}, 0, "\n  Budget Section: default\n  Input: 0\n\n"},
        {{"--input", "5"}, 0, "\n  Budget Section: default\n  Input: 5.0\n\n"},
        {{"-i", "0"}, 0, "\n  Budget Section: default\n  Input: 0.0\n\n"},
        {{"-i2.5", "-s", "food"}, 0, "\n  Budget Section: food\n  Input: 2.5\n\n"},
        {{"--inp=1e3", "--sec", "rent"}, 0, "\n  Budget Section: rent\n  Input: 1000.0\n\n"},
        {{"--input", "inf"}, 0, "\n  Budget Section: default\n  Input: inf\n\n"},
        {{"--input", "nan"}, 0, "\n  Budget Section: default\n  Input: nan\n\n"},
        {{"--input", "-3"}, 0, "\n  Budget Section: default\n  Input: -3.0\n\n"},
        {{"--list", "--input", "4", "-s", "x"},
         0,
         "\nBudget Sections:\n------------------------------\n  default: 0\n\n"},
        {{"-l"}, 0, "\nBudget Sections:\n------------------------------\n  default: 0\n\n"},
        {{"groceries"}, 2, "", "vantu budget: error: unrecognized arguments: groceries"},
        {{"--input", "abc"}, 2, "", "vantu budget: error: argument --input/-i: invalid float value: 'abc'"},
        {{"--input"}, 2, "", "vantu budget: error: argument --input/-i: expected one argument"},
        {{"--bogus"}, 2, "", "unrecognized arguments: --bogus"},
        {{"-h"}, 0, ""},
    };
    fakes::TempDir home("vantu-budget");
    // The standalone program is looked for in the folder of the main binary, so both have to be
    // built into the same place.
    const std::string budget_program = (std::filesystem::path(VANTU_BINARY).parent_path() / "vantu_budget").string();
    for (const auto& c : cases) {
        std::vector<std::string> standalone = {budget_program};
        standalone.insert(standalone.end(), c.words.begin(), c.words.end());
        const common::ProcessResult result = run(standalone, home.path());
        EXPECT_EQ(result.exit_code, c.status) << standalone.size();
        // Help is checked by its beginning and two phrases only; the continue skips the exact
        // comparison, which the row's empty text would fail.
        if (c.words == std::vector<std::string>{"-h"}) {
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(result.out.rfind(kUsage, 0), 0u) << result.out;
            EXPECT_NE(result.out.find("Manage budget sections with input tracking"), std::string::npos);
            EXPECT_NE(result.out.find("Budget section/category (default: 'default')"), std::string::npos);
            continue;
        }
        EXPECT_EQ(result.out, c.out) << (c.words.empty() ? "" : c.words[0]);
        if (!c.err_contains.empty()) {
            EXPECT_EQ(result.err.rfind(kUsage, 0), 0u) << result.err;
            EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
        }
    }
}

// Words after the command reach the budget code, but options do not: --list still prints the
// default echo, while food arrives and is refused with status 2.
TEST(Budget, TheMainCommandPassesItsPositionalWords) {
    fakes::TempDir home("vantu-budget");
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out_contains;
    } cases[] = {
        {{VANTU_BINARY, "budget"}, 0, "\n  Budget Section: default\n  Input: 0\n\n"},
        {{VANTU_BINARY, "budget", "--list"}, 0, "\n  Budget Section: default\n  Input: 0\n\n"},
        {{VANTU_BINARY, "budget", "food"}, 2, ""},
    };
    for (const auto& c : cases) {
        const common::ProcessResult result = run(c.argv, home.path());
        EXPECT_EQ(result.exit_code, c.status) << c.argv.back() << result.err;
        // An empty text is found at position 0, so the refused row is judged by its status alone.
        EXPECT_NE(result.out.find(c.out_contains), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace vantu::cli
