// The output truncation's demonstration program, run as the user would.
#include <gtest/gtest.h>

#include <string>

#include "common/process.hpp"

namespace vantu::tools {
namespace {

TEST(OutputTruncationDemo, PrintsTheSampleSummaryAndItsCutForm) {
    common::ProcessOptions options;
    options.argv = {OUTPUT_TRUNCATION_DEMO};
    options.timeout_seconds = 60;
    const common::ProcessResult run = common::run_process(options);
    // A failed run ends the test here, because the checks below would only add noise about output
    // that was never complete.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The sample has 27889 characters, and 27889 / 1024 gives 27.2.
    EXPECT_EQ(run.out.rfind("Original: 1000 lines, 27.2KB\n\nShould truncate: True\n\nTruncated output:\n\n", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("Line 0: Some content here\n"), std::string::npos);
    EXPECT_NE(run.out.find("Line 127: Some content here\n"), std::string::npos);
    EXPECT_EQ(run.out.find("Line 128: Some content here\n"), std::string::npos);
    // 1000 lines less 128 at each end leaves 744. No kept line contains that number, so a match
    // means the omission marker.
    EXPECT_NE(run.out.find("744"), std::string::npos);
    EXPECT_NE(run.out.find("Line 872: Some content here\n"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("Line 999: Some content here\n")) << run.out.substr(run.out.size() - 200);
}

}  // namespace
}  // namespace vantu::tools
