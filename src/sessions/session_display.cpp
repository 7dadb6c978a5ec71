/*
 * Turns stored session records into the short texts a session list and its preview pane show.
 * Times are parsed into IsoTime and compared as microsecond counts, ages against the clock's local
 * reading and durations against each other. Titles come from the stored title or, failing that,
 * from the first user message, read through the history manager. build_preview draws on most of
 * these helpers and keeps the message it read in the row, which is the only state carried from one
 * call to the next.
 */
#include "sessions/session_display.hpp"

#include <cstdint>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "common/project_folders.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "sessions/history_manager.hpp"

namespace vantu::sessions {
namespace {

using common::IsoTime;

// Differences of times are in microseconds while the units below are in seconds, so each
// comparison or division multiplies the unit by this first.
constexpr long long kMicros = 1000000;
constexpr long long kMinute = 60;
constexpr long long kHour = 3600;
constexpr long long kDay = 86400;
constexpr long long kWeek = 604800;
constexpr long long kMonth = 2592000;  // 30 days; there is no unit for years

constexpr std::string_view kRule = "  ────────────────────────────────────────────";
constexpr std::size_t kSnippetLength = 200;

// Session records carry local times, sometimes cut short or with an offset.
constexpr common::IsoGrammar kSessionTimes{.date_alone = true, .short_time = true, .short_offset = true};

std::optional<IsoTime> parse_iso(std::string_view text) { return common::read_iso_time(text, kSessionTimes); }

// The clock's reading as local wall-clock microseconds, zone dropped.
long long local_now_micros(common::Clock& clock) {
    const common::TimePoint now = clock.now();
    // Rounding down keeps the remainder within 0 to 999999 microseconds, even for a time before
    // 1970.
    const auto whole = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    IsoTime t;
    // std::tm counts years from 1900 and months from 0, while format_start takes month 1 as
    // January.
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.micros = std::chrono::duration_cast<std::chrono::microseconds>(now - whole).count();
    return t.wall_micros();
}

// Holds for 0 to 99 only: 7 gives "07", while 100 would give a first character past '9'.
std::string two_digits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// "Mar 05, 2025 02:07 PM"
std::string format_start(const IsoTime& t) {
    // Indexed by month less one, so the month must be 1 to 12; nothing here checks it.
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Hours 0 and 12 both leave remainder 0 and show as 12, so 00:05 is "12:05 AM" and 14:07 is
    // "02:07 PM".
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return std::string(kMonths[t.month - 1]) + " " + two_digits(t.day) + ", " + std::to_string(t.year) + " " +
           two_digits(hour12) + ":" + two_digits(t.minute) + " " + (t.hour < 12 ? "AM" : "PM");
}

std::string start_text(const std::string& started) {
    if (const auto parsed = parse_iso(started)) return format_start(*parsed);
    // Unreadable text is still shown, cut to 19 characters, the length of "2025-03-05T14:07:00".
    return started.empty() ? "?" : common::cp_prefix(started, 19);
}

}  // namespace

std::string count_text(const std::optional<std::int64_t>& count) { return count ? std::to_string(*count) : "0"; }

bool is_placeholder_title(const Json& title) {
    if (!title.is_string()) return true;
    const auto& text = title.get_ref<const std::string&>();
    if (text.empty()) return true;
    // The match is exact, case and spaces included, so "untitled" counts as a real title.
    for (std::string_view placeholder : PLACEHOLDER_TITLES)
        if (text == placeholder) return true;
    return false;
}

std::string format_time_ago(const Json& iso_timestamp, common::Clock& clock) {
    if (!iso_timestamp.is_string()) return "?";
    const auto parsed = parse_iso(iso_timestamp.get_ref<const std::string&>());
    // The clock's reading has lost its zone, so a time with an offset has nothing comparable to be
    // measured against.
    if (!parsed || parsed->has_offset) return "?";
    const long long age = local_now_micros(clock) - parsed->wall_micros();
    struct Unit {
        long long limit;
        long long size;
        const char* suffix;
    };
    // Ordered by rising limit, as the first limit above the age picks the unit. An age of 90
    // minutes passes the hour limit, falls under the day limit and divides down to "1h ago"; 29
    // days is still "4w ago".
    static constexpr Unit kUnits[] = {
        {kHour, kMinute, "m ago"}, {kDay, kHour, "h ago"}, {kWeek, kDay, "d ago"}, {kMonth, kWeek, "w ago"}};
    // A time ahead of the clock gives a negative age and ends here too.
    if (age < kMinute * kMicros) return "just now";
    for (const Unit& unit : kUnits)
        if (age < unit.limit * kMicros) return std::to_string(age / (unit.size * kMicros)) + unit.suffix;
    // Whole 30-day months, rounded down: 400 days gives "13mo ago".
    return std::to_string(age / (kMonth * kMicros)) + "mo ago";
}

std::string time_ago(const std::optional<std::string>& iso_timestamp, common::Clock& clock) {
    // A missing time becomes JSON null, which is not a string and so yields "?".
    return format_time_ago(iso_timestamp ? Json(*iso_timestamp) : Json(), clock);
}

std::string format_duration(std::string_view started, std::string_view last_message) {
    const auto first = parse_iso(started);
    const auto last = parse_iso(last_message);
    if (!first || !last || first->has_offset != last->has_offset) return "";
    // With offsets on both sides the times are compared in UTC, so differing offsets don't distort
    // the result; without them the wall-clock readings are subtracted.
    const long long d =
        first->has_offset ? last->utc_micros() - first->utc_micros() : last->wall_micros() - first->wall_micros();
    if (d < kMinute * kMicros) return std::to_string(d / kMicros) + "s";
    if (d < kHour * kMicros) return std::to_string(d / (kMinute * kMicros)) + "m";
    if (d < kDay * kMicros) {
        const long long hours = d / (kHour * kMicros);
        // What is left after the whole hours, in minutes with seconds dropped: 5400 seconds gives
        // "1h30m", and 7200 gives just "2h".
        const long long minutes = (d % (kHour * kMicros)) / (kMinute * kMicros);
        return std::to_string(hours) + "h" + (minutes != 0 ? std::to_string(minutes) + "m" : "");
    }
    return std::to_string(d / (kDay * kMicros)) + "d";
}

namespace {

// The row's first user message, read in its project's own folder.
std::string first_message_of(const SessionRow& row, const HistoryManager& history_manager) {
    const common::FolderOfProject folder(row.project_path, row.project_id);
    return history_manager.get_session_first_message(row.project_path, row.session.id);
}

}  // namespace

std::string get_instant_title(const SessionRow& row, const HistoryManager& history_manager) {
    const std::optional<std::string>& title = row.session.title;
    if (title && !is_placeholder_title(Json(*title))) return *title;
    const std::string first = first_message_of(row, history_manager);
    if (first.empty()) return "New session";
    const std::string line = common::strip(common::replace_all(first, "\n", " "));
    // 47 characters and three dots make exactly 50, so a cut title is no longer than the longest
    // uncut one.
    if (common::cp_length(line) > 50) return common::cp_prefix(line, 47) + "...";
    return line;
}

void wrap_to_lines(std::vector<std::string>& lines, std::string_view text, std::size_t width) {
    std::vector<std::u32string> words;
    std::u32string word;
    // Working in code points makes the width count characters, not UTF-8 bytes.
    for (char32_t cp : common::to_u32(text)) {
        if (common::is_unicode_space(cp)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // word.
            word.clear();
        } else {
            word.push_back(cp);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));

    std::u32string line = U"  ";
    for (const std::u32string& next : words) {
        // The 1 is the space before the word. At width 46, a line of 40 takes a word of 5 but not
        // one of 6. For a first word no space is added, but either branch then builds the same
        // line.
        if (line.size() + 1 + next.size() > width) {
            // A size of 2 means only the indent, so an overlong first word doesn't leave a blank
            // line above it.
            if (line.size() > 2) lines.push_back(common::to_utf8(line));
            line = U"  " + next;
        } else {
            if (line.size() > 2) line.push_back(U' ');
            line += next;
        }
    }
    if (line.size() > 2) lines.push_back(common::to_utf8(line));
}

std::string build_preview(SessionRow& row, const HistoryManager& history_manager, common::Clock& clock) {
    const SessionEntry& session = row.session;
    std::string title = row.display_title;
    if (title.empty()) title = session.title.value_or("");
    if (title.empty()) title = "Untitled";
    const std::string project_name = row.project_name.value_or("?");
    const std::string& path = row.project_path;
    const std::string message_count = count_text(session.message_count);
    const std::string started = session.started.value_or("");
    const std::string last_message = session.last_message.value_or("");
    const std::string last_used = format_time_ago(last_message, clock);
    const std::string description = session.description.value_or("");
    const std::string duration = format_duration(started, last_message);

    std::vector<std::string> lines = {
        "  " + title,
        std::string(kRule),
        "  Project:   " + project_name,
        "  Path:      " + path,
        "  Started:   " + start_text(started),
        "  Last used: " + last_used,
    };
    if (!duration.empty()) lines.push_back("  Duration:  " + duration);
    lines.push_back("  Messages:  " + message_count);
    if (!description.empty()) {
        lines.emplace_back(kRule);
        wrap_to_lines(lines, description, kPreviewWidth);
    }

    // An empty result looks the same as one not yet read, so a session without a first message is
    // looked up again at each preview.
    if (row.first_message.empty()) row.first_message = first_message_of(row, history_manager);
    const std::string& first = row.first_message;
    if (!first.empty()) {
        lines.emplace_back(kRule);
        lines.emplace_back("  First message:");
        // Cutting first limits the work to 200 characters, and swapping each line break for one
        // space leaves that length unchanged.
        wrap_to_lines(lines, common::replace_all(common::cp_prefix(first, kSnippetLength), "\n", " "), kPreviewWidth);
    }
    return common::join(lines, "\n");
}

}  // namespace vantu::sessions
