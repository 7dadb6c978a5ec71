#pragma once
// The short texts the session lists show: ages, durations, the instant title of
// a session (worked out without the model) and the preview pane of one session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sessions/store_entries.hpp"
#include "sessions/store_records.hpp"

namespace vantu::sessions {

class HistoryManager;

// One session as the session picker lists it: its project and its entry of the
// project's session list, with what the picker works out for it.
struct SessionRow {
    std::optional<std::string> project_name;  // none when unknown
    std::string project_path;
    SessionEntry session;
    std::string display_title;  // the title the list shows
    std::string first_message;  // the first user message, once a preview has read one
    // The project's stored folder id: of two projects whose paths store alike,
    // the one the row is of (common::FolderOfProject).
    std::string project_id = {};

    bool operator==(const SessionRow&) const = default;
};

// Stored titles that count as no title; null, a missing title and "" count too.
inline constexpr std::array<std::string_view, 3> PLACEHOLDER_TITLES = {"Untitled session", "New session", "Untitled"};
// A count in decimal; "0" for none.
std::string count_text(const std::optional<std::int64_t>& count);

// True for a title that counts as no title (anything but a text counts so too).
bool is_placeholder_title(const Json& title);

// "just now", "5m ago", "3h ago", "2d ago", "1w ago", "13mo ago": how long before
// the clock's local time the zone-less ISO time was; "?" for anything unusable
// (not text, not a date, or a time with a UTC offset).
std::string format_time_ago(const Json& iso_timestamp, common::Clock& clock = common::system_clock());
// The same for a stored time, "?" for none.
std::string time_ago(const std::optional<std::string>& iso_timestamp, common::Clock& clock = common::system_clock());

// "59s", "1m", "1h30m", "2d" from the first to the second ISO time; "" when one
// cannot be read or only one of them carries a UTC offset.
std::string format_duration(std::string_view started, std::string_view last_message);

// The stored title when it is a real one, else the first user message on one
// line cut to 50 characters, else "New session". Reads nothing for a titled row.
std::string get_instant_title(const SessionRow& row, const HistoryManager& history_manager);

inline constexpr std::size_t kPreviewWidth = 46;

// The details of one picker row as plain lines joined by "\n": title, project,
// times, count, description and first user message. A non-empty first message is
// kept in the row so later previews do not read the file.
std::string build_preview(SessionRow& row, const HistoryManager& history_manager,
                          common::Clock& clock = common::system_clock());

// Appends `text` filled greedily into lines of "  " and words, at most `width`
// characters each; a word longer than that stands alone and is never broken.
void wrap_to_lines(std::vector<std::string>& lines, std::string_view text, std::size_t width);

}  // namespace vantu::sessions
