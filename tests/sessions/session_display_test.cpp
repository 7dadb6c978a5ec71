// Ages, durations, instant titles and the preview pane of the session lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "session_picker_test_support.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_display.hpp"
#include "ui/style.hpp"

namespace vantu::sessions {
namespace {

using testing::assistant;
using testing::StoreBuilder;
using testing::stored;
using testing::StoredSession;
using testing::user;

// Two columns of indent plus 44 of line make 46, the same width the wrapping tests below pass in.
const std::string kRule = "  " + ui::repeat("─", 44);

// Gives each test a temporary home, a fixed time zone and a settable clock, so that ages and local
// times come out the same on any machine.
class DisplayTexts : public ::testing::Test {
protected:
    // The clock's reading moved by `seconds`, as the store writes it.
    std::string ago(long long seconds) { return common::iso_timestamp(clock.now() - std::chrono::seconds(seconds)); }

    // Stores are built below this home, while HistoryManager is given just the clock, so the two
    // meet through the home and not through a path passed between them.
    fakes::TempHome home;

    fakes::ScopedTimeZone utc{"UTC"};  // so stored local times are predictable
    testing::SetClock clock;
};

// Each unit is tested at its first value and just below it, since ages are cut, not rounded: 3599
// seconds is still 59m. A month counts as 30 days, so 29 days give 29 / 7 = 4w and 400 days give
// 400 / 30 = 13mo. Times ahead of the clock, even by two hours, read as "just now" and never as a
// negative age.
TEST_F(DisplayTexts, TimeAgoByUnit) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "just now"},       {59, "just now"},       {60, "1m ago"},          {3599, "59m ago"},
        {3600, "1h ago"},      {86399, "23h ago"},     {86400, "1d ago"},       {6 * 86400 + 23 * 3600, "6d ago"},
        {7 * 86400, "1w ago"}, {29 * 86400, "4w ago"}, {30 * 86400, "1mo ago"}, {400 * 86400, "13mo ago"},
        {-10, "just now"},     {-7200, "just now"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time_ago(ago(c.seconds), clock), c.text) << c.seconds;
    // The fraction counts: 59.999999 seconds is not yet a minute.
    EXPECT_EQ(format_time_ago(common::iso_timestamp(clock.now() - std::chrono::microseconds(59999999)), clock),
              "just now");
}

// Unusable covers more than broken text: a timestamp with an offset or a Z is refused too, as are
// dates that don't exist, an hour of 25, a dot with no digits after it and a month without its
// leading zero. They all give "?" instead of an exception.
TEST_F(DisplayTexts, TimeAgoOfUnusableValues) {
    const Json cases[] = {"",
                          nullptr,
                          "yesterday",
                          "2026-01-02T03:04:05+00:00",
                          "2026-01-02T03:04:05Z",
                          42,
                          "2026-02-30T10:00:00",
                          "2026-01-02T25:00:00",
                          "2026-01-02T03:04:05.",
                          "2026-1-2"};
    for (const Json& value : cases) EXPECT_EQ(format_time_ago(value, clock), "?") << value.dump();
    // Shorter forms are accepted: a date alone counts from midnight, and a space may stand for the
    // T with the seconds left out.
    EXPECT_EQ(format_time_ago("2026-01-01", clock), "1d ago");
    EXPECT_EQ(format_time_ago("2026-01-02 02:04", clock), "1h ago");
}

// Minutes appear next to hours only when they aren't zero, and from one day on the hours are
// dropped, so 2 days and 7 hours read "2d". Fractions are cut towards zero: 59.9 gives 59s and
// minus half a second gives 0s, not -1s. With offsets on both sides the instants are compared:
// 10:00+02:00 is 08:00 UTC, one hour before 09:00. Where either side can't be used the result is
// empty, so callers can tell it from "0s".
TEST_F(DisplayTexts, DurationByUnit) {
    const struct {
        const char* started;
        const char* last;
        const char* text;
    } cases[] = {
        {"2025-03-05T10:00:00", "2025-03-05T10:00:00", "0s"},
        {"2025-03-05T10:00:00", "2025-03-05T10:00:59.900000", "59s"},
        {"2025-03-05T10:00:00", "2025-03-05T10:01:00", "1m"},
        {"2025-03-05T10:00:00", "2025-03-05T11:00:00", "1h"},
        {"2025-03-05T10:00:00", "2025-03-05T11:01:00", "1h1m"},
        {"2025-03-05T10:00:00", "2025-03-05T11:30:00", "1h30m"},
        {"2025-03-05T10:00:00", "2025-03-06T09:59:59", "23h59m"},
        {"2025-03-05T10:00:00", "2025-03-06T10:00:00", "1d"},
        {"2025-03-05T10:00:00", "2025-03-07T17:00:00", "2d"},
        {"2025-03-05T10:00:05", "2025-03-05T10:00:00", "-5s"},
        {"2025-03-05T10:00:00.500000", "2025-03-05T10:00:00", "0s"},
        {"2025-03-05T10:00:00+02:00", "2025-03-05T09:00:00+00:00", "1h"},
        {"", "2025-03-05T10:00:00", ""},
        {"2025-03-05T10:00:00", "", ""},
        {"2025-03-05T10:00:00Z", "2025-03-05T11:00:00", ""},
        {"soon", "later", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.started, c.last), c.text) << c.started << " " << c.last;
}

// The match is exact, including case. A lone space is not a placeholder, which is why the instant
// title test gets its blank title back unchanged.
TEST_F(DisplayTexts, PlaceholderTitles) {
    for (const Json& title : {Json("Untitled session"), Json("New session"), Json("Untitled"), Json(""), Json()})
        EXPECT_TRUE(is_placeholder_title(title)) << title.dump();
    for (const Json& title : {Json("untitled"), Json(" "), Json("Fix bug")})
        EXPECT_FALSE(is_placeholder_title(title)) << title.dump();
}

TEST_F(DisplayTexts, InstantTitles) {
    StoreBuilder builder(home.vantu());
    // Sits right on the length limit for a title taken from a message; the s-51 session adds one
    // character to go over it.
    const std::string fifty(50, 'x');
    builder.add_project(
        "/work/app",
        {stored("s-multi", "2025-01-01T10:00:00", "2025-01-01T10:05:00",
                std::vector<Json>{assistant("Hello"), user("  Fix the\nlogin bug\tnow  "), user("second")}),
         stored("s-50", "2025-01-01T10:00:00", "2025-01-01T10:04:00", std::vector<Json>{user(fifty), assistant("ok")}),
         stored("s-51", "2025-01-01T10:00:00", "2025-01-01T10:03:00",
                std::vector<Json>{user(fifty + "y"), assistant("ok")}),
         stored("s-nouser", "2025-01-01T10:00:00", "2025-01-01T10:02:00",
                std::vector<Json>{assistant("only me"), assistant("again")})});
    const HistoryManager store(clock);
    // A discarded title leaves the key out altogether, so that an absent title is tested apart
    // from a null one. The path must equal the one given to add_project for the row to point at
    // the stored sessions.
    auto row = [](const std::string& id, const Json& title) {
        Json entry = {{"id", id}};
        if (!title.is_discarded()) entry["title"] = title;
        return SessionRow{"app", "/work/app", SessionEntry::from_json(entry), "", ""};
    };
    const std::string long_title(60, 'T');
    // A stored title is returned whole, even at 60 characters; the 50 character limit applies to
    // text taken from a message.
    EXPECT_EQ(get_instant_title(row("s-multi", long_title), store), long_title);
    EXPECT_EQ(get_instant_title(row("s-multi", "   "), store), "   ");
    for (const Json& title : {Json("Untitled"), Json("New session"), Json("Untitled session"), Json(""), Json(),
                              Json(Json::value_t::discarded)}) {
        // The title comes from the first user message, passing over the assistant's earlier
        // "Hello" and the later "second". Its ends are trimmed and the newline becomes a space,
        // but the tab inside stays.
        EXPECT_EQ(get_instant_title(row("s-multi", title), store), "Fix the login bug\tnow") << title.dump();
    }
    EXPECT_EQ(get_instant_title(row("s-50", nullptr), store), fifty);
    // 47 characters plus three dots make 50, so a cut title is no longer than the longest uncut
    // one.
    EXPECT_EQ(get_instant_title(row("s-51", nullptr), store), std::string(47, 'x') + "...");
    // A session with no user message and one with no file at all end in the same fallback, without
    // an error.
    EXPECT_EQ(get_instant_title(row("s-nouser", nullptr), store), "New session");
    EXPECT_EQ(get_instant_title(row("s-missing", nullptr), store), "New session");
}

// Counts come from files anyone can edit: only a whole number of zero or more is
// a count, and nothing else in the member reaches the screen.
TEST(StoredCounts, OnlyWholeNumbersCount) {
    // The type decides as well as the value: 7.0 is stored as a floating point number and is
    // refused although it is whole. The largest unsigned value is an integer too, but doesn't fit
    // the signed 64-bit count and must not wrap to a negative one.
    const struct {
        const char* name;
        Json value;  // discarded: the member is absent
        std::optional<std::int64_t> count;
    } cases[] = {
        {"whole number", 7, 7},
        {"zero", 0, 0},
        {"largest", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
        {"past the largest", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {"text of a number", "7", std::nullopt},
        {"text with a terminal title", "7\x1b]0;X\x07", std::nullopt},
        {"fraction", 7.5, std::nullopt},
        {"whole fraction", 7.0, std::nullopt},
        {"negative", -1, std::nullopt},
        {"true", true, std::nullopt},
        {"null", nullptr, std::nullopt},
        {"object", Json{{"n", 7}}, std::nullopt},
        {"list", Json::array({7}), std::nullopt},
        {"absent", Json(Json::value_t::discarded), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = {{"id", "s"}};
        if (!c.value.is_discarded()) record["message_count"] = c.value;
        // The direct reader and the entry parser are held to the same answer, so a refused count
        // can't slip in through from_json.
        EXPECT_EQ(count_value(record, "message_count"), c.count);
        EXPECT_EQ(SessionEntry::from_json(record).message_count, c.count);
        // A missing count is shown as "0", so on screen it can't be told from a real zero; only
        // the optional keeps the difference.
        EXPECT_EQ(count_text(c.count), c.count ? std::to_string(*c.count) : "0");
    }
    EXPECT_EQ(count_value(Json("7"), "message_count"), std::nullopt);  // a record that is no object
}

// The width of 46 includes the two spaces of indent. Any run of spaces, tabs or newlines separates
// words and comes out as one space.
TEST(WrapToLines, FillsGreedilyWithoutBreakingWords) {
    std::vector<std::string> lines;
    wrap_to_lines(lines, "  three short\twords\n", 46);
    EXPECT_EQ(lines, std::vector<std::string>{"  three short words"});

    lines.clear();
    const std::string long_word(50, 'w');
    // A word wider than the line is kept whole and overflows to 52 columns; the word after it
    // starts a new line.
    wrap_to_lines(lines, long_word + " next", 46);
    EXPECT_EQ(lines, (std::vector<std::string>{"  " + long_word, "  next"}));

    // Lines are appended to what the vector already holds, and blank text adds none, not even an
    // empty line.
    lines = {"kept"};
    wrap_to_lines(lines, " \t\n ", 46);
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});

    lines.clear();
    std::string text;
    // The ö takes two bytes but one column, so this shows that width is counted in code points.
    // Seven words fill the first line to 2 + 7 * 5 + 6 = 43. Counted in bytes, only six would fit,
    // and the greedy check below would fail, as 37 + 1 + 5 = 43 is within 46.
    for (int i = 0; i < 40; ++i) text += "wörd" + std::to_string(i) + " ";
    wrap_to_lines(lines, text, 46);
    std::vector<std::string> words;
    for (const std::string& line : lines) {
        EXPECT_LE(common::cp_length(line), 46u) << line;
        // Asserted, not expected, because substr(2) throws on a line shorter than its indent.
        ASSERT_TRUE(common::starts_with(line, "  "));
        for (const std::string& word : common::split(line.substr(2), " ")) words.push_back(word);
    }
    // The loop that built the text left a space at its end, which the join doesn't produce.
    EXPECT_EQ(common::join(words, " ") + " ", text);
    // Greedy: the next line's first word would not have fitted on the line before.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string next_word = common::split(lines[i + 1].substr(2), " ")[0];
        EXPECT_GT(common::cp_length(lines[i]) + 1 + common::cp_length(next_word), 46u);
    }
}

// Adds two stored sessions to the display fixture: one with a two-line first message, and one
// whose first message is 250 characters long, past the snippet limit.
class Preview : public DisplayTexts {
protected:
    // Runs before each test body, so the files are in place when the test creates its
    // HistoryManager.
    void SetUp() override {
        StoreBuilder builder(home.vantu());
        std::string first =
            "Please fix the login bug.\nIt fails when the token expires and the user has to sign in again";
        builder.add_project(
            "/work/app",
            {stored("s1", "2025-03-05T14:07:09.123456", "2025-03-05T15:37:09",
                    std::vector<Json>{user(first), assistant("ok")}),
             stored("s-long", "", "",
                    std::vector<Json>{user(std::string(190, 'a') + "\n" + std::string(59, 'b')), assistant("ok")})});
    }
};

TEST_F(Preview, ShowsEveryDetail) {
    const HistoryManager store(clock);
    // Not const, because build_preview stores the first message in the row. The entry supplies the
    // count of 12, though the session file holds two messages. The last message is at 15:37:10
    // because the start has a fraction: one second earlier the span would be just under 90 minutes
    // and read 1h29m.
    SessionRow row{
        "app", "/work/app",
        SessionEntry::from_json(
            {{"id", "s1"},
             {"title", nullptr},
             {"description", "Fixed the token refresh logic. Added expiry checks and updated the tests for it."},
             {"message_count", 12},
             {"last_message", "2025-03-05T15:37:10"},
             {"started", "2025-03-05T14:07:09.123456"}}),
        "Fix login", ""};
    // The null stored title gives way to the row's own "Fix login". Last use lies 302 full days
    // back, and 302 / 30 gives 10mo. The first description line is 45 columns wide, and "checks"
    // would take it to 52, past the limit of 46.
    const std::string expected = "  Fix login\n" + kRule +
                                 "\n"
                                 "  Project:   app\n"
                                 "  Path:      /work/app\n"
                                 "  Started:   Mar 05, 2025 02:07 PM\n"
                                 "  Last used: 10mo ago\n"
                                 "  Duration:  1h30m\n"
                                 "  Messages:  12\n" +
                                 kRule +
                                 "\n"
                                 "  Fixed the token refresh logic. Added expiry\n"
                                 "  checks and updated the tests for it.\n" +
                                 kRule +
                                 "\n"
                                 "  First message:\n"
                                 "  Please fix the login bug. It fails when the\n"
                                 "  token expires and the user has to sign in\n"
                                 "  again";
    EXPECT_EQ(build_preview(row, store, clock), expected);
    // The row keeps the message as stored, newline included; turning it into a space is done for
    // the snippet alone.
    EXPECT_TRUE(common::starts_with(row.first_message, "Please fix the login bug.\nIt"));

    // The first message is read once: later previews use the row's copy.
    std::filesystem::remove(StoreBuilder(home.vantu()).project_dir("/work/app") / "s1.jsonl");
    EXPECT_EQ(build_preview(row, store, clock), expected);
}

// Details degrade in two ways: project, start and last use keep their line with a "?", while the
// duration, the description and the first message vanish together with their rules.
TEST_F(Preview, FallsBackForMissingValues) {
    const HistoryManager store(clock);
    SessionRow row{std::nullopt, "/work/none", SessionEntry::from_json({{"id", "missing"}}), "", ""};
    EXPECT_EQ(build_preview(row, store, clock), "  Untitled\n" + kRule +
                                                    "\n"
                                                    "  Project:   ?\n"
                                                    "  Path:      /work/none\n"
                                                    "  Started:   ?\n"
                                                    "  Last used: ?\n"
                                                    "  Messages:  0");
    // With no message to read, the row's copy stays empty, which is also what a row looks like
    // before its first preview.
    EXPECT_EQ(row.first_message, "");

    // A start that can't be parsed is shown as it stands, cut to 19 characters, the length of a
    // timestamp down to the seconds. With no title in the row itself, the stored one is used.
    row = SessionRow{std::nullopt, "/work/none",
                     SessionEntry::from_json({{"id", "missing"},
                                              {"title", "Stored"},
                                              {"started", "sometime in the spring of 2025"},
                                              {"description", "   "}}),
                     "", ""};
    const std::string preview = build_preview(row, store, clock);
    EXPECT_EQ(common::split_lines_lf(preview)[0], "  Stored");
    EXPECT_NE(preview.find("\n  Started:   sometime in the spr\n"), std::string::npos) << preview;
    // A blank description adds its rule and nothing else.
    EXPECT_TRUE(common::ends_with(preview, "  Messages:  0\n" + kRule)) << preview;
}

// The cut comes before the wrapping and counts the newline as one character: 190 + 1 + 9 = 200. No
// dots mark it, unlike a cut title.
TEST_F(Preview, FirstMessageSnippetIsCutAt200) {
    const HistoryManager store(clock);
    SessionRow row{"app", "/work/app", SessionEntry::from_json({{"id", "s-long"}}), "Long", ""};
    const std::string preview = build_preview(row, store, clock);
    const std::vector<std::string> lines = common::split_lines_lf(preview);
    const auto first = std::find(lines.begin(), lines.end(), "  First message:");
    // Must stop the test here, since first + 1 would step past the end if the heading were
    // missing.
    ASSERT_NE(first, lines.end());
    // One word of 190 a's, then the line end turned into a space, then 9 b's of the 59.
    EXPECT_EQ(std::vector<std::string>(first + 1, lines.end()),
              (std::vector<std::string>{"  " + std::string(190, 'a'), "  " + std::string(9, 'b')}));
    EXPECT_FALSE(common::ends_with(preview, "\n"));
}

}  // namespace
}  // namespace vantu::sessions
