/*
 * Parses a date-time text strictly from left to right and converts the result to microsecond
 * counts. One cursor moves through date, time of day and offset; each step consumes what it
 * recognises, and the first step that fails ends the reading with nothing. Text left over after
 * the last step also refuses the whole input, so a step may stop early and leave the rest to that
 * final check.
 */
#include "common/iso_time.hpp"

#include <cctype>
#include <cstddef>

namespace vantu::common {

namespace {

constexpr long long kMicros = 1000000;

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 584388 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so the -399 makes it round down: January of year 0 has y =
    // -1 and needs era -1 to keep yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

class IsoReader {
public:
    IsoReader(std::string_view text, const IsoGrammar& grammar) : text_(text), grammar_(grammar) {}

    std::optional<IsoTime> read() {
        IsoTime t;
        if (!number(4, t.year) || !literal('-') || !number(2, t.month) || !literal('-') || !number(2, t.day))
            return std::nullopt;
        // The month range is tested first because days_in_month indexes its table with it.
        if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
        if (grammar_.date_alone && at_end()) return t;
        if (!literal('T') && !literal(' ')) return std::nullopt;
        if (!time_of_day(t) || !offset(t) || !at_end()) return std::nullopt;
        return t;
    }

private:
    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool literal(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // On failure neither the cursor nor `out` changes.
    bool number(std::size_t digits, int& out) {
        if (pos_ + digits > text_.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text_[pos_ + i];
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + (c - '0');
        }
        pos_ += digits;
        out = value;
        return true;
    }
    // Two digits no larger than `most`.
    bool field(int most, int& out) { return number(2, out) && out <= most; }

    // HH:MM:SS[.fraction]; with short_time also HH and HH:MM.
    bool time_of_day(IsoTime& t) {
        if (!field(23, t.hour)) return false;
        if (!literal(':')) return grammar_.short_time;
        if (!field(59, t.minute)) return false;
        if (!literal(':')) return grammar_.short_time;
        if (!field(59, t.second)) return false;
        if (!literal('.')) return true;
        std::size_t digits = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            // Digits past the sixth are consumed but dropped, not rounded.
            if (digits < 6) t.micros = t.micros * 10 + (text_[pos_] - '0');
            ++digits;
            ++pos_;
        }
        if (digits == 0) return false;
        // Scales a short fraction up to microseconds: ".25" reads as 25 and becomes 250000.
        for (std::size_t i = digits; i < 6; ++i) t.micros *= 10;
        return true;
    }

    // Z, ±HH:MM or ±HHMM; with short_offset also ±HH and ±HH:MM:SS. Nothing
    // here leaves a local time.
    bool offset(IsoTime& t) {
        if (literal('Z') || (grammar_.lower_case_z && literal('z'))) {
            t.has_offset = true;
            return true;
        }
        // Must be peeked before the next line consumes the sign.
        const bool minus = peek('-');
        if (!literal('+') && !literal('-')) return true;
        int hours = 0, minutes = 0, seconds = 0;
        if (!field(23, hours)) return false;
        const bool colon = literal(':');
        // Minutes may be missing only when short_offset is set and the text ends right after the
        // hours: "+05" passes, "+05:" does not.
        if (colon || !at_end() || !grammar_.short_offset) {
            if (!field(59, minutes)) return false;
            if (grammar_.short_offset && colon && literal(':') && !field(59, seconds)) return false;
        }
        t.has_offset = true;
        t.offset_seconds = (minus ? -1 : 1) * (hours * 3600LL + minutes * 60LL + seconds);
        return true;
    }

    std::string_view text_;
    // Held by reference, so the grammar must outlive the reader.
    const IsoGrammar& grammar_;
    std::size_t pos_ = 0;
};

}  // namespace

long long IsoTime::wall_micros() const {
    const long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 86400LL) + hour * 3600LL + minute * 60LL + second) * kMicros + micros;
}

std::optional<IsoTime> read_iso_time(std::string_view text, const IsoGrammar& grammar) {
    return IsoReader(text, grammar).read();
}

}  // namespace vantu::common
