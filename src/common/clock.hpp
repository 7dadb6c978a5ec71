#pragma once
// Time: local ISO 8601 stamps as stored files hold them, and an injectable clock.
#include <chrono>
#include <string>
#include <vector>

namespace vantu::common {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-16T04:27:11.123456" in local time; the fraction is left out when zero.
std::string iso_timestamp(TimePoint when);
std::string iso_timestamp_now();
// The same form in UTC, without a zone: callers add the "Z" or "+00:00" they write.
std::string utc_iso_timestamp(TimePoint when);
// Parses the form above (fraction optional, an offset or "Z" accepted); false on bad text.
bool parse_iso_timestamp(const std::string& text, TimePoint& out);
// Seconds since the epoch as a double.
double unix_seconds(TimePoint when);

// Waits and "now" go through a clock so tests never sleep for real.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual double monotonic() = 0;  // seconds
    // Sleeps; throws UserInterrupt when the user interrupts meanwhile.
    virtual void sleep(double seconds) = 0;
};

Clock& system_clock();

// A clock whose sleeps only advance its time and are recorded.
class FakeClock : public Clock {
public:
    TimePoint now() override {
        return start_ +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(elapsed_));
    }
    double monotonic() override { return elapsed_; }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        elapsed_ += seconds;
    }
    void advance(double seconds) { elapsed_ += seconds; }
    std::vector<double> sleeps;

private:
    TimePoint start_ = std::chrono::system_clock::now();
    double elapsed_ = 0;
};

}  // namespace vantu::common
