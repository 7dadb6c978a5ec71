/*
 * Pins down which date-time texts read_iso_time() accepts and what it makes of them. The switches
 * of an IsoGrammar add forms to a strict core, and the tables run the same texts through the core,
 * single switches and all of them together. A refused text gives an empty optional, so the later
 * tests assert has_value() before they look at fields and microsecond counts.
 */
#include "common/iso_time.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

constexpr IsoGrammar kCore{};
constexpr IsoGrammar kDateAlone{.date_alone = true};
constexpr IsoGrammar kShortTime{.short_time = true};
constexpr IsoGrammar kShortOffset{.short_offset = true};
constexpr IsoGrammar kLowerZ{.lower_case_z = true};
constexpr IsoGrammar kAll{.date_alone = true, .short_time = true, .short_offset = true, .lower_case_z = true};

// Names a grammar in failure messages and also serves as equality below: two grammars with the
// same four switches give the same text.
std::string describe(const IsoGrammar& g) {
    return std::string("date_alone=") + (g.date_alone ? "1" : "0") + " short_time=" + (g.short_time ? "1" : "0") +
           " short_offset=" + (g.short_offset ? "1" : "0") + " lower_case_z=" + (g.lower_case_z ? "1" : "0");
}

TEST(IsoTimeTest, EachOptionWidensTheCoreGrammarByItsOwnForms) {
    struct Case {
        const char* text;
        bool core;          // accepted with no option
        IsoGrammar option;  // the one option that lets it in (ignored when `core`)
    };
    const Case cases[] = {
        {"2026-12-16T09:57:11", true, kCore},
        {"2026-12-16 09:57:11.5", true, kCore},
        {"2026-12-16T09:57:11.123456789Z", true, kCore},
        {"2026-12-16T09:57:11+05:30", true, kCore},
        {"2026-12-16T09:57:11-0530", true, kCore},
        {"2026-12-16", false, kDateAlone},
        {"2026-12-16T09", false, kShortTime},
        {"2026-12-16 09:57", false, kShortTime},
        {"2026-12-16T09:57:11+05", false, kShortOffset},
        {"2026-12-16T09:57:11+05:30:15", false, kShortOffset},
        {"2026-12-16T09:57:11z", false, kLowerZ},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_iso_time(c.text, kCore).has_value(), c.core) << c.text;
        EXPECT_TRUE(read_iso_time(c.text, kAll).has_value()) << c.text;
        if (c.core) continue;
        EXPECT_TRUE(read_iso_time(c.text, c.option).has_value()) << c.text << " " << describe(c.option);
        // The other switches must still refuse the text when set alone: "2026-12-16T09" passes
        // with short_time but not with date_alone.
        for (const IsoGrammar& other : {kDateAlone, kShortTime, kShortOffset, kLowerZ}) {
            if (describe(other) == describe(c.option)) continue;
            EXPECT_FALSE(read_iso_time(c.text, other).has_value()) << c.text << " " << describe(other);
        }
    }
}

TEST(IsoTimeTest, RejectsBadTextInEveryGrammar) {
    // These break rules that no switch relaxes, such as month 13, second 60, a point with no
    // digits after it, or "+0530" mixed with ":15".
    for (const char* bad :
         {"", "2026-12-1", "2026-13-01T00:00:00", "2026-02-29T00:00:00", "2026-04-31T00:00:00", "2026-12-16T24:00:00",
          "2026-12-16T09:60:00", "2026-12-16T09:57:60", "2026-12-16T09:57:11.", "2026-12-16T09:57:11 junk",
          "2026-12-16T", "2026-12-16X09:57:11", "2026-12-16T09:57:11+24:00", "2026-12-16T09:57:11+05:60",
          "2026-12-16T09:57:11+05:30:60", "2026-12-16T09:57:11+0530:15", "2026-12-16T09:57:11+", "16/12/2026 09:57"}) {
        EXPECT_FALSE(read_iso_time(bad, kAll).has_value()) << bad;
        EXPECT_FALSE(read_iso_time(bad, kCore).has_value()) << bad;
    }
    // The century rule: 2000 is divisible by 400 and has a 29 February; 1900 is divisible by 100
    // but not by 400 and has none.
    EXPECT_TRUE(read_iso_time("2024-02-29T00:00:00", kCore).has_value());
    EXPECT_TRUE(read_iso_time("2000-02-29T00:00:00", kCore).has_value());
    EXPECT_FALSE(read_iso_time("1900-02-29T00:00:00", kCore).has_value());
}

TEST(IsoTimeTest, KeepsFieldsFractionAndOffset) {
    const auto t = read_iso_time("2026-12-16T09:57:11.1234567-05:30:15", kAll);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->year, 2026);
    EXPECT_EQ(t->month, 12);
    EXPECT_EQ(t->day, 16);
    EXPECT_EQ(t->hour, 9);
    EXPECT_EQ(t->minute, 57);
    EXPECT_EQ(t->second, 11);
    // The seventh digit is cut off, not rounded: .1234567 gives 123456, where rounding would give
    // 123457.
    EXPECT_EQ(t->micros, 123456);
    EXPECT_TRUE(t->has_offset);
    // The minus sign covers hours, minutes and seconds alike: -(18000 + 1800 + 15) = -19815.
    EXPECT_EQ(t->offset_seconds, -(5 * 3600 + 30 * 60 + 15));

    const auto local = read_iso_time("2026-12-16T09:57:11.5", kCore);
    ASSERT_TRUE(local.has_value());
    EXPECT_FALSE(local->has_offset);
    // A short fraction is scaled to six digits, so .5 is 500000 and not 5.
    EXPECT_EQ(local->micros, 500000);
}

TEST(IsoTimeTest, WallAndUtcMicrosecondsCountFromTheEpoch) {
    const auto epoch = read_iso_time("1970-01-01T00:00:00", kCore);
    ASSERT_TRUE(epoch.has_value());
    EXPECT_EQ(epoch->wall_micros(), 0);
    const auto stamp = read_iso_time("2026-12-16T09:57:11.000005+05:30", kCore);
    ASSERT_TRUE(stamp.has_value());
    // 09:57:11 at +05:30 is 04:27:11 UTC, so the offset is subtracted from the wall time; the 5
    // microseconds pass through unchanged.
    EXPECT_EQ(stamp->utc_micros(), 1797395231LL * 1000000 + 5);
    EXPECT_EQ(stamp->wall_micros() - stamp->utc_micros(), (5 * 3600 + 30 * 60) * 1000000LL);
    const auto before = read_iso_time("1969-12-31T23:59:59", kCore);
    ASSERT_TRUE(before.has_value());
    // Times before 1970 count downwards: one second before the epoch is -1000000.
    EXPECT_EQ(before->wall_micros(), -1000000);
}

}  // namespace
}  // namespace vantu::common
