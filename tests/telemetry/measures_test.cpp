/*
 * Checks, with tables of inputs and exact results, how token counts are priced, how file paths are
 * masked in text and how lengths are sorted into buckets.
 */
#include <gtest/gtest.h>

#include "telemetry/measures.hpp"

namespace vantu::telemetry {
namespace {

// "gpt-4o-mini-2024-07-18" also begins with "gpt-4o", whose million input tokens alone cost 5.0,
// so 0.75 proves that the longer key won. Case does not matter, and unknown models cost 0. Small
// sums are rounded: one token each way gives 0.0.
TEST(Measures, CostTakesTheLongestMatchingKey) {
    struct Case {
        const char* model;
        long long input, output;
        double cost;
    } cases[] = {
        {"gpt-4-0613", 1000, 500, 0.06},
        {"GPT-4-0613", 1000, 500, 0.06},
        {"gpt-4o-mini-2024-07-18", 1000000, 1000000, 0.75},
        {"gpt-4o", 1000000, 0, 5.0},
        {"gpt-4-turbo-preview", 0, 1000000, 30.0},
        {"deepseek-chat", 1234, 567, 0.000332},
        {"deepseek-chat", 1, 1, 0.0},
        {"claude-3-5-sonnet", 1000, 1000, 0.0},
        {"claude-3.5-sonnet", 1000000, 0, 3.0},
        {"", 1000, 1000, 0.0},
        {"vantu-glm5", 1000, 1000, 0.0},
        {"claude-3-opus", 0, 0, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(estimate_cost(c.model, c.input, c.output), c.cost) << c.model;
}

// A slash starts a path even inside a word, so "3/4" becomes "3[PATH]", but not before a space or
// the end. A tilde is masked even alone. Text that is not valid UTF-8 comes back unchanged.
TEST(Measures, PathsAreMasked) {
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"open /home/u/a.txt failed", "open [PATH] failed"},
        {"a /x/y b C:\\Users\\me c ~/notes d", "a [PATH] b [PATH] c [PATH] d"},
        {"ratio 3/4", "ratio 3[PATH]"},
        {"slash / alone and at end /", "slash / alone and at end /"},
        {"drive C:\\ alone", "drive C:\\ alone"},
        {"C:/forward/slashes", "C:[PATH]"},
        {"lone ~ tilde", "lone [PATH] tilde"},
        {"word~rest here", "word[PATH] here"},
        {"", ""},
        {"nothing to hide", "nothing to hide"},
        {"tab\t/etc/passwd\tend", "tab\t[PATH]\tend"},
        {"not text \xff /etc/passwd", "not text \xff /etc/passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_paths(c.text), c.masked) << c.text;

    // A long text of many paths is read once, not once more for every path.
    std::string many, masked;
    // Builds about 2 MB of text. No time is asserted; rereading it for each path would show as a
    // very long run.
    for (int i = 0; i < 100000; ++i) {
        many += "at /src/file" + std::to_string(i) + ".cpp ";
        masked += "at [PATH] ";
    }
    EXPECT_EQ(sanitize_paths(many), masked);
}

TEST(Measures, LengthBuckets) {
    // Lower bounds belong to the bucket: 49 is tiny, 50 is small. Negative lengths count as tiny.
    struct Case {
        long long length;
        const char* bucket;
    } cases[] = {{-5, "tiny"},    {0, "tiny"},    {49, "tiny"},   {50, "small"},    {199, "small"},   {200, "medium"},
                 {499, "medium"}, {500, "large"}, {999, "large"}, {1000, "xlarge"}, {10000, "xlarge"}};
    for (const auto& c : cases) EXPECT_EQ(bucket_length(c.length), c.bucket) << c.length;
}

}  // namespace
}  // namespace vantu::telemetry
