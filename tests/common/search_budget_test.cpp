#include "common/search_budget.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace vantu::common {
namespace {

// Only the time inside Counting spans counts: however long the search spends
// between them (walking folders, reading files), the budget is spent by the
// engine's time alone.
TEST(SearchBudgetTest, OnlyTheEnginesTimeCounts) {
    FakeClock clock;
    SearchBudget budget(10, clock);
    clock.advance(100);
    EXPECT_FALSE(budget.spent()) << "time before any span";
    {
        const SearchBudget::Counting counting(budget);
        clock.advance(6);
        EXPECT_FALSE(budget.spent());
        {
            const SearchBudget::Counting inner(budget);  // changes nothing
            clock.advance(1);
        }
        clock.advance(1);
        EXPECT_FALSE(budget.spent()) << "8 seconds counted";
    }
    clock.advance(100);
    EXPECT_FALSE(budget.spent()) << "time between spans";
    {
        const SearchBudget::Counting counting(budget);
        clock.advance(1);
        EXPECT_FALSE(budget.spent()) << "9 seconds counted";
        clock.advance(1.5);
        EXPECT_TRUE(budget.spent());
    }
    EXPECT_TRUE(budget.spent()) << "once spent, it stays spent";
}

// Before lines, the clock is read once the lines since the last reading hold a
// few hundred start positions, so a check per line costs next to nothing and a
// run of costly short lines is still seen.
TEST(SearchBudgetTest, ReadBeforeLinesByTheirStartPositions) {
    FakeClock clock;
    SearchBudget budget(1, clock);
    const SearchBudget::Counting counting(budget);
    clock.advance(2);
    int lines = 0;
    while (!budget.spent_before_line(15) && lines < 1000) ++lines;
    EXPECT_GT(lines, 0) << "not read before every line";
    EXPECT_LT(lines, 20) << "read within a few hundred start positions";
    EXPECT_TRUE(budget.spent_before_line(1 << 20));
}

}  // namespace
}  // namespace vantu::common
