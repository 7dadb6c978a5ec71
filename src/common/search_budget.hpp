#pragma once
// The time one search with a pattern from outside may spend in the engine over
// all its calls. The bound on backtracking holds each call to a moment, yet a
// pattern that stays within it can still take minutes over many lines or start
// positions; past the budget the rest of the search is given up and said so.
#include "common/clock.hpp"

namespace vantu::common {

class SearchBudget {
public:
    static constexpr double kDefaultSeconds = 10.0;

    explicit SearchBudget(double seconds = kDefaultSeconds, Clock& clock = system_clock());

    // Only time between start() and stop() counts: the engine's work, not
    // reading files or listing folders.
    void start();
    void stop();
    // Whether the counted time has passed the budget (reads the clock while
    // counting). Once spent, it stays spent.
    bool spent();
    // The same for a check between lines, which must cost next to nothing: the
    // clock is read on every kLinesPerReading-th call only, and a line costs the
    // engine a millisecond or two at most.
    bool spent_between_lines();

    // Counts the time of one stretch of work.
    class Running {
    public:
        explicit Running(SearchBudget& budget) : budget_(budget) { budget_.start(); }
        ~Running() { budget_.stop(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        SearchBudget& budget_;
    };

private:
    static constexpr unsigned kLinesPerReading = 64;

    Clock& clock_;
    double seconds_;
    double counted_ = 0;  // seconds of the stretches that ended
    double started_at_ = 0;
    bool running_ = false;
    bool spent_ = false;
    unsigned lines_ = 0;
};

}  // namespace vantu::common
