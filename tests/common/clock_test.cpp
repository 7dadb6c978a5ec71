/*
 * Checks that time points are written as ISO text and read back in a fixed zone, and that the fake
 * and the system clock sleep as their callers expect. The formatting and parsing tests share one
 * instant, which reads 04:27:11 in UTC and 09:57:11 in the test's zone, so a mix-up of the two
 * shows as a difference of five and a half hours.
 */
#include "common/clock.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"
#include "fakes/scoped_env.hpp"

namespace vantu::common {
namespace {

// Runs the test in a fixed zone without a DST rule (UTC+05:30).
class ClockTest : public ::testing::Test {
protected:
    static TimePoint at(long long seconds, long long micros = 0) {
        return TimePoint(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
    }
    // POSIX zone strings count westwards, so the minus sign puts this zone ahead of UTC.
    fakes::ScopedTimeZone zone_{"XST-05:30"};
};

constexpr long long kEpochStamp = 1797395231;  // 2026-12-16T04:27:11Z

TEST_F(ClockTest, LocalIsoTimestampsLeaveOutAZeroFraction) {
    EXPECT_EQ(iso_timestamp(at(kEpochStamp, 123456)), "2026-12-16T09:57:11.123456");
    EXPECT_EQ(iso_timestamp(at(kEpochStamp, 5)), "2026-12-16T09:57:11.000005");
    EXPECT_EQ(iso_timestamp(at(kEpochStamp)), "2026-12-16T09:57:11");
    // Half a second before the epoch: the seconds must round down to -1 with a fraction of .5, not
    // towards zero. 05:30:00 less half a second is 05:29:59.5.
    EXPECT_EQ(iso_timestamp(at(-1, 500000)), "1970-01-01T05:29:59.500000");
}

TEST_F(ClockTest, UtcIsoTimestampsIgnoreTheLocalZone) {
    EXPECT_EQ(utc_iso_timestamp(at(kEpochStamp, 123456)), "2026-12-16T04:27:11.123456");
    EXPECT_EQ(utc_iso_timestamp(at(kEpochStamp)), "2026-12-16T04:27:11");
    EXPECT_EQ(utc_iso_timestamp(at(-1, 500000)), "1969-12-31T23:59:59.500000");
}

TEST_F(ClockTest, ParsesLocalUtcAndOffsetForms) {
    struct Case {
        const char* text;
        TimePoint expected;
    };
    // Text without an offset is local time. An offset is taken off to get UTC: 06:27:11+02:00 and
    // 03:27:11-0100 are both 04:27:11Z. Digits past the microsecond are cut, so .123456789 gives
    // 123456.
    const Case cases[] = {
        {"2026-12-16T09:57:11.123456", at(kEpochStamp, 123456)},
        {"2026-12-16T09:57:11", at(kEpochStamp)},
        {"2026-12-16 09:57:11.5", at(kEpochStamp, 500000)},
        {"2026-12-16T04:27:11Z", at(kEpochStamp)},
        {"2026-12-16T04:27:11.123456789+00:00", at(kEpochStamp, 123456)},
        {"2026-12-16T06:27:11+02:00", at(kEpochStamp)},
        {"2026-12-16T03:27:11-0100", at(kEpochStamp)},
    };
    for (const auto& c : cases) {
        TimePoint parsed;
        ASSERT_TRUE(parse_iso_timestamp(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.expected) << c.text;
    }
    TimePoint parsed;
    for (const char* bad : {"", "2026-12-16", "2026-02-31T00:00:00", "2026-12-16T25:00:00", "2026-12-16T04:27:11.",
                            "2026-12-16T04:27:11 junk", "16/12/2026 04:27"}) {
        EXPECT_FALSE(parse_iso_timestamp(bad, parsed)) << bad;
    }
}

TEST_F(ClockTest, TimestampRoundTripsThroughParse) {
    // Forty days on, with 42 microseconds, so the fraction has leading zeros (.000042) that must
    // survive the trip.
    const TimePoint when = at(kEpochStamp + 86400 * 40, 42);
    TimePoint parsed;
    ASSERT_TRUE(parse_iso_timestamp(iso_timestamp(when), parsed));
    EXPECT_EQ(parsed, when);
    EXPECT_DOUBLE_EQ(unix_seconds(at(10, 250000)), 10.25);
}

TEST(FakeClockTest, SleepsAdvanceTimeAndAreRecorded) {
    FakeClock clock;
    const TimePoint start = clock.now();
    clock.sleep(1.5);
    clock.advance(0.5);
    clock.sleep(2);
    // advance() moves the time without being listed as a sleep, yet it counts in the total: 1.5 +
    // 0.5 + 2 = 4.
    EXPECT_EQ(clock.sleeps, (std::vector<double>{1.5, 2.0}));
    EXPECT_DOUBLE_EQ(clock.monotonic(), 4.0);
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(4));
}

TEST(SystemClockTest, SleepEndsAtOnceOnAPendingInterrupt) {
    clear_interrupt();
    request_interrupt();
    const double before = system_clock().monotonic();
    EXPECT_THROW(system_clock().sleep(60), UserInterrupt);
    EXPECT_LT(system_clock().monotonic() - before, 30.0);
    // The sleep that threw has also used up the interrupt.
    EXPECT_FALSE(interrupt_pending());
}

}  // namespace
}  // namespace vantu::common
