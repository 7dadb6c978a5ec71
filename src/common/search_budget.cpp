/*
 * Limits how long a search may work in the engine. Counting spans add up wall time, and spent()
 * sets first that sum, then the thread's processor time, against the budget. Processor time is
 * measured from construction, so the budget must be built and asked on the searching thread.
 */
#include "common/search_budget.hpp"

#include <time.h>

namespace vantu::common {

namespace {

double seconds_of(clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

SearchBudget::SearchBudget(double seconds)
    : seconds_(seconds), processor_start_(processor_seconds()), next_reading_(wall_seconds() + seconds) {}

SearchBudget::SearchBudget(double seconds, Clock& clock)
    : clock_(&clock),
      seconds_(seconds),
      processor_start_(processor_seconds()),
      next_reading_(wall_seconds() + seconds) {}

double SearchBudget::processor_seconds() const {
    return clock_ != nullptr ? clock_->monotonic() : seconds_of(CLOCK_THREAD_CPUTIME_ID);
}

double SearchBudget::wall_seconds() const {
    return clock_ != nullptr ? clock_->monotonic() : seconds_of(CLOCK_MONOTONIC);
}

SearchBudget::Counting::Counting(SearchBudget& budget) : budget_(budget) {
    // opened_ stays false for an inner span, so its destructor leaves the outer one running.
    if (budget_.counting_) return;
    budget_.span_start_ = budget_.wall_seconds();
    budget_.counting_ = true;
    opened_ = true;
}

SearchBudget::Counting::~Counting() {
    if (!opened_) return;
    // Must come before counting_ is cleared, or the span just ending would add nothing.
    budget_.counted_ = budget_.counted_until(budget_.wall_seconds());
    budget_.counting_ = false;
}

bool SearchBudget::spent() {
    if (spent_) return true;
    const double wall = wall_seconds();
    // Both the wall time counted and the thread's processor time are at least
    // the engine's processor time; the budget is spent when both have passed it.
    if (counted_until(wall) < seconds_ || wall < next_reading_) return false;
    const double used = processor_seconds() - processor_start_;
    spent_ = used >= seconds_;
    // The thread cannot use more processor time than passes meanwhile.
    next_reading_ = wall + (seconds_ - used);
    return spent_;
}

bool SearchBudget::spent_before_line(std::size_t bytes) {
    if (spent_) return true;
    // The end of a line is a start position too, so even empty lines count: 256 of them bring a
    // reading, as does one line of 255 bytes.
    starts_ += bytes + 1;
    if (starts_ < kStartsPerReading) return false;
    starts_ = 0;
    return spent();
}

std::string lines_text(long long count) { return std::to_string(count) + (count == 1 ? " line" : " lines"); }

const char* agreeing(long long count, const char* one, const char* many) { return count == 1 ? one : many; }

}  // namespace vantu::common
