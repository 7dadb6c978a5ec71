#include "common/clock.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/interrupt.hpp"

namespace vantu::common {

namespace {

using Micros = std::chrono::microseconds;

class SystemClock : public Clock {
public:
    TimePoint now() override { return std::chrono::system_clock::now(); }
    double monotonic() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override { interruptible_sleep(seconds); }
};

bool read_digits(const std::string& text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expect(const std::string& text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// The fraction after the seconds: any number of digits, kept to microseconds.
bool read_fraction(const std::string& text, std::size_t& pos, long& micros) {
    micros = 0;
    if (pos >= text.size() || text[pos] != '.') return true;
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        if (digits < 6) micros = micros * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
    }
    if (digits == 0) return false;
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    return true;
}

// "Z", "+HH:MM", "+HHMM" or nothing (local time).
bool read_offset(const std::string& text, std::size_t& pos, bool& has_offset, long& offset_seconds) {
    has_offset = false;
    offset_seconds = 0;
    if (pos == text.size()) return true;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
        has_offset = true;
        return true;
    }
    if (text[pos] != '+' && text[pos] != '-') return false;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int hours = 0, minutes = 0;
    if (!read_digits(text, pos, 2, hours)) return false;
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!read_digits(text, pos, 2, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    has_offset = true;
    offset_seconds = sign * (hours * 3600L + minutes * 60L);
    return true;
}

}  // namespace

std::string iso_timestamp(TimePoint when) {
    const auto micros_total = std::chrono::duration_cast<Micros>(when.time_since_epoch()).count();
    auto seconds = micros_total / 1000000;
    auto micros = micros_total % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = buf;
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out += buf;
    }
    return out;
}

std::string iso_timestamp_now() { return iso_timestamp(std::chrono::system_clock::now()); }

bool parse_iso_timestamp(const std::string& text, TimePoint& out) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
        return false;
    }
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return false;
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
        return false;
    }
    long micros = 0, offset = 0;
    bool has_offset = false;
    if (!read_fraction(text, pos, micros) || !read_offset(text, pos, has_offset, offset) || pos != text.size()) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;

    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    std::tm check = fields;
    const std::time_t seconds = has_offset ? timegm(&fields) - offset : std::mktime(&fields);
    // mktime and timegm normalise 31 February into March; such a date is bad text.
    if (fields.tm_mday != check.tm_mday || fields.tm_mon != check.tm_mon) return false;
    out = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + Micros(micros)));
    return true;
}

double unix_seconds(TimePoint when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

Clock& system_clock() {
    static SystemClock* clock = new SystemClock();
    return *clock;
}

}  // namespace vantu::common
