#pragma once
// Reading ISO 8601 date-times as written, in the grammar each caller accepts.
#include <optional>
#include <string_view>

namespace vantu::common {

// One date and time of day as written, with its UTC offset when it carries one.
struct IsoTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long long micros = 0;
    bool has_offset = false;
    long long offset_seconds = 0;

    // Microseconds from 1970-01-01T00:00 to the wall-clock reading, zone ignored.
    long long wall_micros() const;
    // The same moment in UTC; meaningful only with an offset.
    long long utc_micros() const { return wall_micros() - offset_seconds * 1000000LL; }
};

// What a reader accepts beyond the core form "YYYY-MM-DD(T| )HH:MM:SS[.fraction]"
// followed by nothing, "Z", "+HH:MM" or "+HHMM" (hours up to 23, minutes up to 59,
// the fraction any number of digits of which microseconds are kept).
struct IsoGrammar {
    bool date_alone = false;    // "YYYY-MM-DD" without a time of day
    bool short_time = false;    // "HH" or "HH:MM", the rest left out
    bool short_offset = false;  // "+HH" and "+HH:MM:SS" besides the core offsets
    bool lower_case_z = false;  // "z" for UTC as well as "Z"
};

// The reading of `text` when all of it is a real date and time in `grammar`
// (31 February is not); nothing otherwise.
std::optional<IsoTime> read_iso_time(std::string_view text, const IsoGrammar& grammar);

}  // namespace vantu::common
