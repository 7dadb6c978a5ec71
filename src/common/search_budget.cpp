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

bool SearchBudget::spent() {
    if (spent_) return true;
    const double wall = wall_seconds();
    if (wall < next_reading_) return false;
    const double used = processor_seconds() - processor_start_;
    spent_ = used >= seconds_;
    // The thread cannot use more processor time than passes meanwhile.
    next_reading_ = wall + (seconds_ - used);
    return spent_;
}

bool SearchBudget::spent_between_lines() {
    if (spent_) return true;
    if (++lines_ < kLinesPerReading) return false;
    lines_ = 0;
    return spent();
}

}  // namespace vantu::common
