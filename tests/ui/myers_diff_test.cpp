/*
 * Checks the line diff from three sides: exact blocks for small inputs, properties for random
 * ones, and behaviour under a step budget or an interrupt. Inputs are vectors of strings, handed
 * to the diff as views, and the result is a list of blocks with half-open ranges into both
 * sequences. Where the exact blocks aren't known beforehand, check_opcodes walks them for validity
 * and returns how many lines they match, which lcs_length can confirm as the maximum. Random
 * inputs come from generators with fixed seeds, so each run sees the same lines.
 */
#include "ui/myers_diff.hpp"

#include <gtest/gtest.h>

#include "common/interrupt.hpp"

#include <random>
#include <string>
#include <vector>

namespace vantu::ui {
namespace {

// The views point into the strings of `lines`, so that vector must outlive them and stay
// unmodified while they are in use.
std::vector<std::string_view> views(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

// Plain dynamic programming, independent of the diff under test: t[i][j] is the longest common
// subsequence of a from i on and b from j on. The extra last row and column stay 0 for an empty
// tail. For {"a", "c"} and {"a", "b", "c"} the result is 2. Time and memory grow with a.size() *
// b.size(), so it suits short inputs.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0
    // without wrapping, and an empty sequence skips the loop.
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
}

// The blocks must tile both sequences in order, equal blocks must really be equal,
// and a changed block never sits next to another changed block.
std::size_t check_opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b,
                          const std::vector<Opcode>& codes) {
    // i and j mark where the next block has to start in a and b; any gap or overlap shows up as a
    // mismatch with them.
    std::size_t i = 0, j = 0, matched = 0;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const Opcode& op = codes[k];
        EXPECT_EQ(op.i1, i);
        EXPECT_EQ(op.j1, j);
        switch (op.tag) {
            case OpTag::Equal:
                EXPECT_EQ(op.i2 - op.i1, op.j2 - op.j1);
                for (std::size_t d = 0; d < op.i2 - op.i1; ++d) EXPECT_EQ(a[op.i1 + d], b[op.j1 + d]);
                matched += op.i2 - op.i1;
                break;
            case OpTag::Replace:
                EXPECT_TRUE(op.i2 > op.i1 && op.j2 > op.j1);
                break;
            case OpTag::Remove:
                EXPECT_TRUE(op.i2 > op.i1 && op.j2 == op.j1);
                break;
            case OpTag::Insert:
                EXPECT_TRUE(op.i2 == op.i1 && op.j2 > op.j1);
                break;
        }
        if (k > 0 && op.tag != OpTag::Equal) {
            EXPECT_EQ(codes[k - 1].tag, OpTag::Equal);
        }
        i = op.i2;
        j = op.j2;
    }
    // Blocks that stop early would pass the loop, so the ends are checked too; an empty list is
    // valid only for two empty sequences.
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    return matched;
}

TEST(MyersDiff, SmallCases) {
    struct Case {
        std::vector<std::string> a, b;
        std::vector<Opcode> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{"x"}, {"x"}, {{OpTag::Equal, 0, 1, 0, 1}}},
        {{}, {"a", "b"}, {{OpTag::Insert, 0, 0, 0, 2}}},
        {{"a", "b"}, {}, {{OpTag::Remove, 0, 2, 0, 0}}},
        {{"a", "b", "c"},
         {"a", "B", "c"},
         {{OpTag::Equal, 0, 1, 0, 1}, {OpTag::Replace, 1, 2, 1, 2}, {OpTag::Equal, 2, 3, 2, 3}}},
        {{"a", "c"},
         {"a", "b", "c"},
         {{OpTag::Equal, 0, 1, 0, 1}, {OpTag::Insert, 1, 1, 1, 2}, {OpTag::Equal, 1, 2, 2, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(diff_opcodes(views(c.a), views(c.b)), c.expected);
}

TEST(MyersDiff, RandomInputsGiveAShortestValidScript) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        auto random_lines = [&](std::size_t n) {
            std::vector<std::string> v;
            for (std::size_t k = 0; k < n; ++k) v.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
            return v;
        };
        // Lengths run from 0 to 29, so empty sequences can turn up as well.
        auto a = random_lines(rng() % 30);
        auto b = random_lines(rng() % 30);
        auto matched = check_opcodes(a, b, diff_opcodes(views(a), views(b)));
        // A script's removals and insertions number a.size() + b.size() - 2 * matched, so matching
        // as many lines as the LCS means it is a shortest one.
        EXPECT_EQ(matched, lcs_length(a, b)) << "round " << round;
    }
}

TEST(MyersDiff, CompletelyDifferentLargeInputsAreOneReplace) {
    std::vector<std::string> a, b;
    for (int k = 0; k < 50000; ++k) a.push_back("old " + std::to_string(k)), b.push_back("new " + std::to_string(k));
    EXPECT_EQ(diff_opcodes(views(a), views(b)), (std::vector<Opcode>{{OpTag::Replace, 0, 50000, 0, 50000}}));
}

TEST(MyersDiff, ExpensiveInputsStillGiveAValidScript) {
    // Lines drawn from a small alphabet in both files force a long search; the
    // cut-off may give up minimality but never correctness.
    std::mt19937 rng(11);
    std::vector<std::string> a, b;
    for (int k = 0; k < 20000; ++k) a.push_back(std::to_string(rng() % 50)), b.push_back(std::to_string(rng() % 50));
    // The matched count is ignored here because a search that was cut off may match fewer lines
    // than the LCS.
    check_opcodes(a, b, diff_opcodes(views(a), views(b)));
}

// A step budget gives the same blocks when the search fits in it, and nothing
// once the search goes past it.
TEST(MyersDiff, StepBudgetGivesTheSameBlocksOrNothing) {
    std::mt19937 rng(13);
    std::vector<std::string> a, b;
    for (int k = 0; k < 3000; ++k) a.push_back(std::to_string(rng() % 20)), b.push_back(std::to_string(rng() % 20));
    const std::vector<Opcode> unbounded = diff_opcodes(views(a), views(b));
    EXPECT_EQ(diff_opcodes_within(views(a), views(b), 1'000'000'000), unbounded);
    EXPECT_EQ(diff_opcodes_within(views(a), views(b), 10'000), std::nullopt);
    // Inputs the search never reaches (equal, or with no line in common) take no steps.
    std::vector<std::string> other;
    for (int k = 0; k < 3000; ++k) other.push_back("other " + std::to_string(k));
    // A budget of 0 proves the point: a single counted step would already give nullopt.
    EXPECT_EQ(diff_opcodes_within(views(a), views(a), 0), diff_opcodes(views(a), views(a)));
    EXPECT_EQ(diff_opcodes_within(views(a), views(other), 0),
              (std::vector<Opcode>{{OpTag::Replace, 0, 3000, 0, 3000}}));
}

TEST(MyersDiff, GroupingCutsContextAndSplitsLongEqualRuns) {
    // Changes at lines 2 and 10 (0-based) of 20: seven equal lines apart.
    std::vector<Opcode> codes = {{OpTag::Equal, 0, 2, 0, 2},
                                 {OpTag::Replace, 2, 3, 2, 3},
                                 {OpTag::Equal, 3, 10, 3, 10},
                                 {OpTag::Replace, 10, 11, 10, 11},
                                 {OpTag::Equal, 11, 20, 11, 20}};
    auto groups = group_opcodes(codes, 3);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].front(), (Opcode{OpTag::Equal, 0, 2, 0, 2}));
    EXPECT_EQ(groups[0].back(), (Opcode{OpTag::Equal, 3, 6, 3, 6}));
    EXPECT_EQ(groups[1].front(), (Opcode{OpTag::Equal, 7, 10, 7, 10}));
    EXPECT_EQ(groups[1].back(), (Opcode{OpTag::Equal, 11, 14, 11, 14}));

    codes[2] = {OpTag::Equal, 3, 9, 3, 9};  // six equal lines apart: one hunk
    // The change now starts at 9 to meet the shortened run and still ends at 11, where the last
    // equal block begins, so the blocks keep tiling both sides.
    codes[3] = {OpTag::Replace, 9, 11, 9, 11};
    EXPECT_EQ(group_opcodes(codes, 3).size(), 1u);

    // Equal lines alone give no group at all, not a group of bare context.
    EXPECT_TRUE(group_opcodes({{OpTag::Equal, 0, 5, 0, 5}}, 3).empty());
}

// The user's interrupt ends a search that would take seconds, between its steps.
TEST(MyersDiff, TheUsersInterruptEndsTheSearch) {
    std::mt19937 rng(100000);
    std::vector<std::string> a, b;
    for (int k = 0; k < 50000; ++k) {
        a.push_back(std::to_string(rng() % 40));
        b.push_back(std::to_string(rng() % 40));
    }
    // The request is already pending when the search starts, so the test needs no second thread or
    // timing.
    common::request_interrupt();
    bool interrupted = false;
    try {
        diff_opcodes_within(views(a), views(b), 1'000'000'000);
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    // Cleared before the check so that the pending request can't reach later tests in the same
    // process.
    common::clear_interrupt();
    EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace vantu::ui
