/*
 * Turns time points into ISO 8601 text and back, and provides the process-wide real clock. Local
 * and UTC stamps share iso_text() and differ only in the zone conversion; parsing leaves the
 * reading of the text to read_iso_time() and turns its fields into a time point.
 */
#include "common/clock.hpp"

#include <cstdio>
#include <ctime>

#include "common/interrupt.hpp"
#include "common/iso_time.hpp"

namespace vantu::common {

namespace {

using Micros = std::chrono::microseconds;

class SystemClock : public Clock {
public:
    TimePoint now() override { return std::chrono::system_clock::now(); }
    // Steady time does not jump when the system time is set, so only differences between two
    // readings mean anything.
    double monotonic() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override { interruptible_sleep(seconds); }
};

}  // namespace

namespace {

// The stamp of `when` in local time or in UTC, without a zone.
std::string iso_text(TimePoint when, bool utc) {
    const auto micros_total = std::chrono::duration_cast<Micros>(when.time_since_epoch()).count();
    auto seconds = micros_total / 1000000;
    auto micros = micros_total % 1000000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1
    // microsecond gives seconds 0 and micros -1, which become -1 and 999999, or 23:59:59.999999 on
    // the day before in UTC.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (utc) {
        gmtime_r(&t, &fields);
    } else {
        localtime_r(&t, &fields);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    std::string out = buf;
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out += buf;
    }
    return out;
}

}  // namespace

std::string iso_timestamp(TimePoint when) { return iso_text(when, false); }

std::string utc_iso_timestamp(TimePoint when) { return iso_text(when, true); }

std::string iso_timestamp_now() { return iso_timestamp(std::chrono::system_clock::now()); }

bool parse_iso_timestamp(const std::string& text, TimePoint& out) {
    const std::optional<IsoTime> read = read_iso_time(text, IsoGrammar{.lower_case_z = true});
    if (!read) return false;
    std::tm fields{};
    fields.tm_year = read->year - 1900;
    fields.tm_mon = read->month - 1;
    fields.tm_mday = read->day;
    fields.tm_hour = read->hour;
    fields.tm_min = read->minute;
    fields.tm_sec = read->second;
    // Lets mktime work out whether daylight saving time applies.
    fields.tm_isdst = -1;
    std::tm check = fields;
    // With an offset the fields are taken as UTC and the offset is subtracted: 12:00 with
    // offset_seconds 7200 gives 10:00 UTC. Without one they are local time. Both calls write
    // normalised values back into fields, hence the copy in check.
    const std::time_t seconds = read->has_offset ? timegm(&fields) - read->offset_seconds : std::mktime(&fields);
    // mktime normalises a local date the zone skipped into the next day; such a date is bad text.
    if (fields.tm_mday != check.tm_mday || fields.tm_mon != check.tm_mon) return false;
    out = TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + Micros(read->micros)));
    return true;
}

double unix_seconds(TimePoint when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

Clock& system_clock() {
    // Never destroyed, so code that runs at program exit can still use the clock.
    static SystemClock* clock = new SystemClock();
    return *clock;
}

}  // namespace vantu::common
