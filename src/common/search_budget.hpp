#pragma once
// The time one search with a pattern from outside may spend in the engine. The
// bound on backtracking holds each start position to a moment, yet a pattern
// that stays within it can still take minutes over a long line or many lines;
// past the budget the rest of the search is given up and said so. Only the
// engine's work counts: walking folders and opening and reading files are left
// to Ctrl+C and the tools' own time-outs, so a plain pattern over very many
// files is not cut short.
#include <cstddef>
#include <string>

#include "common/clock.hpp"

namespace vantu::common {

class SearchBudget {
public:
    static constexpr double kDefaultSeconds = 10.0;

    // Counts the time spent inside Counting spans from now on, but never more
    // than the processor time of the calling thread: the engine's own work, and
    // the less a busy machine takes from it. The search runs on that thread.
    explicit SearchBudget(double seconds = kDefaultSeconds);
    // Counts the time of `clock` instead (tests).
    SearchBudget(double seconds, Clock& clock);

    // While one lives, the engine works and its time counts (one inside another
    // changes nothing).
    class Counting {
    public:
        explicit Counting(SearchBudget& budget);
        ~Counting();
        Counting(const Counting&) = delete;
        Counting& operator=(const Counting&) = delete;

    private:
        SearchBudget& budget_;
        bool opened_ = false;  // this one began the span
    };

    // Whether the time counted has passed the budget. Once spent, it stays spent.
    bool spent();
    // The same for a check before a line of `bytes` bytes, which must cost next
    // to nothing: the clock is read once the lines since the last reading hold
    // kStartsPerReading start positions, each of which may cost the engine up
    // to the bound on backtracking (a fraction of a millisecond).
    bool spent_before_line(std::size_t bytes);

private:
    static constexpr std::size_t kStartsPerReading = 256;

    double processor_seconds() const;
    double wall_seconds() const;
    double counted_until(double wall) const { return counted_ + (counting_ ? wall - span_start_ : 0); }

    Clock* clock_ = nullptr;  // set by tests
    double seconds_;
    double processor_start_ = 0;
    // Reading the processor time costs a system call; the wall clock is cheap and
    // runs at least as fast, so the former is read only once the latter says the
    // budget may be spent.
    double next_reading_ = 0;
    double counted_ = 0;  // the wall time of the spans ended
    double span_start_ = 0;
    bool counting_ = false;
    bool spent_ = false;
    std::size_t starts_ = 0;  // start positions since the last reading
};

// Lines the engine may give up on before a search stops: each costs up to a
// few milliseconds, and a pattern that fails on so many fails on the rest too.
inline constexpr long long kGivenUpLimit = 1000;

// "1 line" or "2 lines", for the notes on lines given up.
std::string lines_text(long long count);
// The word that agrees with lines_text(count): `one` for 1, else `many`.
const char* agreeing(long long count, const char* one, const char* many);

}  // namespace vantu::common
