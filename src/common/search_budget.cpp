#include "common/search_budget.hpp"

namespace vantu::common {

SearchBudget::SearchBudget(double seconds, Clock& clock) : clock_(clock), seconds_(seconds) {}

void SearchBudget::start() {
    if (running_) return;
    started_at_ = clock_.monotonic();
    running_ = true;
}

void SearchBudget::stop() {
    if (!running_) return;
    counted_ += clock_.monotonic() - started_at_;
    running_ = false;
}

bool SearchBudget::spent() {
    if (spent_) return true;
    const double counted = running_ ? counted_ + (clock_.monotonic() - started_at_) : counted_;
    spent_ = counted >= seconds_;
    return spent_;
}

bool SearchBudget::spent_between_lines() {
    if (spent_) return true;
    if (++lines_ < kLinesPerReading) return false;
    lines_ = 0;
    return spent();
}

}  // namespace vantu::common
