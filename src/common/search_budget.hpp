#pragma once
// The time one search with a pattern from outside may spend over all its engine
// calls. The bound on backtracking holds each call to a moment, yet a pattern
// that stays within it can still take minutes over many lines or start
// positions; past the budget the rest of the search is given up and said so.
#include "common/clock.hpp"

namespace vantu::common {

class SearchBudget {
public:
    static constexpr double kDefaultSeconds = 10.0;

    // Counts the processor time of the calling thread from now on: the search's
    // own work, however busy the machine is. The search runs on that thread.
    explicit SearchBudget(double seconds = kDefaultSeconds);
    // Counts the time of `clock` instead (tests).
    SearchBudget(double seconds, Clock& clock);

    // Whether the time counted has passed the budget. Once spent, it stays spent.
    bool spent();
    // The same for a check between lines, which must cost next to nothing: the
    // clock is read on every kLinesPerReading-th call only, and a line costs the
    // engine a millisecond or two at most.
    bool spent_between_lines();

private:
    static constexpr unsigned kLinesPerReading = 64;

    double processor_seconds() const;
    double wall_seconds() const;

    Clock* clock_ = nullptr;  // set by tests
    double seconds_;
    double processor_start_ = 0;
    // Reading the processor time costs a system call; the wall clock is cheap and
    // runs at least as fast, so the former is read only once the latter says the
    // budget may be spent.
    double next_reading_ = 0;
    bool spent_ = false;
    unsigned lines_ = 0;
};

}  // namespace vantu::common
