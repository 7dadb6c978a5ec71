// The session and project pickers over a store of three projects: the menu in a
// pseudo-terminal, the numbered prompt with piped input, and their row texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "session_picker_test_support.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_picker.hpp"
#include "ui/style.hpp"

namespace vantu::sessions {
namespace {

using fakes::Key;
using testing::assistant;
using testing::StoreBuilder;
using testing::stored;
using testing::StoredSession;
using testing::user;
using ui::repeat;

// These bytes hold only for the dark theme, which is why environment() pins VANTU_THEME to dark
// for each driver run.
constexpr const char* kMuted = "\x1b[2m";  // dark background
constexpr const char* kReset = "\x1b[0m";

std::vector<std::string> lines_of(const std::string& text) { return common::split_lines_lf(text); }

// ---- row texts ----

TEST(PickerTexts, SessionRows) {
    fakes::TempHome home;
    // The stored times carry no zone, so the process zone is pinned to keep the ages below from
    // shifting with the machine's own setting.
    fakes::ScopedTimeZone utc{"UTC"};
    testing::SetClock clock;  // 2026-01-02T03:04:05
    // Both names are too long on purpose: 45 characters must be cut to the 40 of the title column
    // and "a-very-long-project-name" to the 15 of the project column. The null title in the entry
    // does not matter, since the row prints display_title.
    SessionRow row{"a-very-long-project-name", "/p",
                   SessionEntry::from_json({{"id", "s"},
                                            {"title", nullptr},
                                            {"description", ""},
                                            {"message_count", 7},
                                            {"last_message", "2026-01-02T01:04:05"},
                                            {"started", ""}}),
                   std::string(45, 'T'), ""};
    // The columns are title 40, project 15, age 8 and count 3, with two spaces between them; age
    // and count are right-aligned. 01:04:05 to 03:04:05 gives "2h ago", and 40 + 2 + 15 + 2 + 8 +
    // 2 + 3 + 5 for " msgs" makes a row of 77 columns.
    EXPECT_EQ(session_row_text(row, clock),
              std::string(40, 'T') + "  " + "a-very-long-pro" + "  " + "  2h ago" + "  " + "  7" + " msgs");
    // Eleven characters but thirteen bytes in UTF-8. The 29 spaces expected below are 40 - 11, so
    // padding has to count characters; counting bytes would give 27 and push the later columns
    // left.
    row.display_title = "Fix ünïcode";
    row.project_name = "app";
    // Four digits in a column three wide: the count is printed in full and the row grows by one,
    // rather than the number being cut.
    row.session.message_count = 1234;
    row.session.last_message = "2024-11-28T03:04:05";  // 400 days: a wider age column
    const std::string text = session_row_text(row, clock);
    EXPECT_EQ(text, "Fix ünïcode" + std::string(29, ' ') + "  app" + std::string(12, ' ') + "  13mo ago  1234 msgs");
    // Without a last message there is no age to work out. A lone "?" stands right-aligned in the
    // 8-wide column, so with the two separating spaces nine blanks come before it.
    row.session.last_message.reset();
    EXPECT_TRUE(common::ends_with(session_row_text(row, clock), "         ?  1234 msgs"));
}

// The status bar picks its second part by what the session has: the description if there is one,
// otherwise the project path followed by the duration. The test changes one row step by step, so
// each expectation builds on the edits before it.
TEST(PickerTexts, StatusBar) {
    SessionRow row{std::nullopt, "/work/app",
                   SessionEntry::from_json({{"id", "s"},
                                            {"description", std::string(90, 'd')},
                                            {"started", "2025-03-05T10:00:00"},
                                            {"last_message", "2025-03-05T11:30:00"}}),
                   "Fix login", ""};
    // A description replaces both path and duration and is cut at 80 characters, here from 90.
    EXPECT_EQ(session_status_text(row), "Fix login  |  " + std::string(80, 'd'));
    row.session.description = "";
    // 10:00 to 11:30 is 90 minutes, written as 1h30m.
    EXPECT_EQ(session_status_text(row), "Fix login  |  /work/app  |  1h30m");
    // A start that cannot be read as a time drops the duration and its separator, while the path
    // stays.
    row.session.started = "never";
    EXPECT_EQ(session_status_text(row), "Fix login  |  /work/app");
    row.display_title = "";
    EXPECT_EQ(session_status_text(row), "Untitled  |  /work/app");
}

TEST(PickerTexts, ProjectRowAndPreview) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    testing::SetClock clock;
    const ProjectEntry project = ProjectEntry::from_json({{"id", "abc"},
                                                          {"name", "app"},
                                                          {"path", "/work/app"},
                                                          {"last_session", "s"},
                                                          {"last_active", "2026-01-02T00:04:05"},
                                                          {"message_count", 12},
                                                          {"session_count", 1}});
    // 00:04:05 to 03:04:05 is three hours. The wording does not change for a single item, hence "1
    // sessions".
    EXPECT_EQ(project_row_text(project, clock), "app  3h ago | 1 sessions | 12 msgs");
    EXPECT_EQ(project_preview_text(project, clock), "  app\n  " + repeat("─", 40) +
                                                        "\n"
                                                        "  Path:      /work/app\n"
                                                        "  Sessions:  1\n"
                                                        "  Messages:  12\n"
                                                        "  Last used: 3h ago");
    // An index entry with only a name and a path is still shown: missing counts read as 0 and a
    // missing last use as "?".
    const ProjectEntry bare = ProjectEntry::from_json({{"name", "x"}, {"path", "/x"}});
    EXPECT_EQ(project_row_text(bare, clock), "x  ? | 0 sessions | 0 msgs");
    EXPECT_TRUE(common::ends_with(project_preview_text(bare, clock), "  Last used: ?"));
}

// ---- the pickers as a program ----

class Pickers : public ::testing::Test {
protected:
    // Times relative to now, since the program under test reads the real clock.
    std::string hours_ago(int hours) const { return common::iso_timestamp(now_ - std::chrono::hours(hours)); }

    // Three projects; newest first: webapp/w2, api-server/a1, lib/l1, webapp/w1, api-server/a2.
    void three_projects() {
        // The sessions are given oldest first and the projects interleave in time (2, 5, 8, 26 and
        // 49 hours ago), so the expected order can come only from sorting across projects, not
        // from the order of insertion. w2 runs from 3 to 2 hours ago, which is the "1h" the status
        // bar tests look for.
        builder.add_project("/work/webapp",
                            {stored("w1", hours_ago(30), hours_ago(26), testing::conversation("Style the header", 4),
                                    "Style the header bar"),
                             stored("w2", hours_ago(3), hours_ago(2), testing::conversation("Add dark mode", 6),
                                    "Add dark mode toggle")});
        builder.add_project(
            "/work/api-server",
            {stored("a1", hours_ago(6), hours_ago(5), testing::conversation("Fix JWT refresh"), "Fix JWT refresh"),
             stored("a2", hours_ago(50), hours_ago(49), testing::conversation("Paginate results"),
                    "Paginate results")});
        // l1 is stored without a title, so its row has to fall back on the first user message,
        // with the line break turned into a space.
        builder.add_project("/home/me/lib",
                            {stored("l1", hours_ago(9), hours_ago(8),
                                    {user("Please speed up the parser\nit is slow"), assistant("Done")})});
    }

    // Options shared by the runs with piped input. The program under test is a separate process,
    // so everything it should know of the test goes in through its arguments, environment and
    // input.
    common::ProcessOptions driver(const std::vector<std::string>& args) {
        common::ProcessOptions options;
        options.argv = {SESSION_PICKER_DRIVER};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env_set = environment();
        // Removed so that keys, model choices or colour hints set on the machine running the tests
        // do not reach the driver and change what it does or prints.
        options.env_unset = {"FERROLT_API_KEY", "VANTU_API_KEY", "VANTU_MODEL", "USE_DIRECT_API", "COLORFGBG"};
        options.timeout_seconds = 60;
        return options;
    }
    // Shared by the piped and the terminal runs so that both see the same store, theme and zone.
    // HOME is what leads the driver to the store that the builder filled.
    std::map<std::string, std::string> environment() {
        // Titles named in the background go to the fake service, never further.
        return {
            {"HOME", home.path().string()}, {"VANTU_THEME", "dark"}, {"TZ", "UTC"}, {"VANTU_LLM_URL", server.origin()}};
    }
    // Input comes from a pipe and not a terminal, so the pickers fall back to the numbered prompt.
    // The piped text is not echoed, which is why expected outputs have no line break after
    // "Select: " unless the program prints one.
    common::ProcessResult run_piped(const std::vector<std::string>& args, const std::string& input) {
        common::ProcessOptions options = driver(args);
        options.input = input;
        return common::run_process(options);
    }
    // The same program in a pseudo-terminal, where the pickers draw the menu. 160 columns leave
    // room for a whole row with the preview beside it; tests that need another size change the
    // returned options.
    fakes::PtyOptions pty(const std::vector<std::string>& args) {
        fakes::PtyOptions options;
        options.argv = {SESSION_PICKER_DRIVER};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.home = home.path().string();
        // HOME is skipped here because it is already passed through options.home.
        for (const auto& [name, value] : environment())
            if (name != "HOME") options.env.emplace_back(name, value);
        options.rows = 40;
        options.cols = 160;
        return options;
    }

    // Has to be declared before the builder: members are initialised in the order of declaration,
    // and the builder's initialiser calls home.vantu().
    fakes::TempHome home;

    fakes::ScopedTimeZone utc{"UTC"};
    StoreBuilder builder{home.vantu()};
    // A member and not a local, so that it lives for the whole test and its origin is valid
    // whenever environment() is called.
    fakes::FakeModelServer server;
    // Read once per test so that all stored times share one base. Ages are shown in whole hours,
    // so the seconds between this reading and the driver's own look at the clock do not turn "2h
    // ago" into something else.
    const common::TimePoint now_ = std::chrono::system_clock::now();
};

// Each case gives the driver's whole input, the zero-based index it must report and the number of
// refusals before that. An empty line and the end of input both cancel, just as q and Q do, while
// blanks around a number and a leading plus are accepted.
TEST_F(Pickers, NumberedPromptReplies) {
    const struct {
        std::string input;
        std::string result;
        int refusals;
    } cases[] = {
        {"2\n", "INDEX 1", 0},    {" 3 \n", "INDEX 2", 0},
        {"+1\n", "INDEX 0", 0},   {"q\n", "INDEX NONE", 0},
        {"Q\n", "INDEX NONE", 0}, {"\n", "INDEX NONE", 0},
        {"", "INDEX NONE", 0},    {"0\n-1\n4\nabc\n2.5\n1\n", "INDEX 0", 5},
        {"7\n", "INDEX NONE", 1},  // refused, then the input ends
    };
    for (const auto& c : cases) {
        const auto result = run_piped({"numbered", "  Pick one:", "alpha", "beta", "gamma"}, c.input);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // Compared in full, so the blank lines and the spacing of the prompt are part of what is
        // tested.
        std::string expected = "\n  Pick one:\n\n  1. alpha\n  2. beta\n  3. gamma\n  q. Cancel\n\nSelect: ";
        // Each refusal prints its hint and asks again without repeating the list.
        // "0\n-1\n4\nabc\n2.5\n1\n" gives five hints, then 1 is taken as index 0.
        for (int i = 0; i < c.refusals; ++i) expected += "  Enter 1-3 or q to cancel\nSelect: ";
        EXPECT_EQ(result.out, expected + c.result + "\n") << c.input;
    }
    // With no items the hint's range reads 1-0, so the reply 1 is refused like any other number
    // and only q, or the end of the input, leaves the prompt.
    const auto empty = run_piped({"numbered", "  Nothing:"}, "1\nq\n");
    EXPECT_EQ(empty.out, "\n  Nothing:\n\n  q. Cancel\n\nSelect:   Enter 1-0 or q to cancel\nSelect: INDEX NONE\n");
}

TEST_F(Pickers, NumberedSessionPickerWithoutTerminal) {
    three_projects();
    // "x" is refused, "3" chooses l1, and the third line must be left alone once a choice is made.
    const auto result = run_piped({"sessions"}, "x\n3\nignored after the choice\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    // The 20 characters of the title are padded to 40 and "webapp" to 15, followed by the age and
    // the count, each behind its two-space gap.
    const std::string row_w2 =
        "Add dark mode toggle" + std::string(20, ' ') + "  webapp         " + "    2h ago" + "    6 msgs";
    const std::vector<std::string> expected = {
        "",
        std::string("  ") + kMuted + "  Session" + std::string(33, ' ') + "  Project" + std::string(8, ' ') +
            "      When     " + kReset,
        std::string("  ") + kMuted + repeat("─", 79) + kReset,
        "",
        "  Select session (1-5):",
        "",
        "  1. " + row_w2,
    };
    ASSERT_GE(lines.size(), expected.size()) << result.out;
    // The first seven lines are compared exactly; the remaining rows are checked by their
    // beginnings, which is enough to prove the order by last message.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
    EXPECT_TRUE(common::starts_with(lines[7], "  2. Fix JWT refresh  ")) << lines[7];
    EXPECT_TRUE(common::starts_with(lines[8], "  3. Please speed up the parser it is slow     lib    ")) << lines[8];
    EXPECT_TRUE(common::starts_with(lines[9], "  4. Style the header bar")) << lines[9];
    EXPECT_TRUE(common::starts_with(lines[10], "  5. Paginate results")) << lines[10];
    EXPECT_EQ(lines[11], "  q. Cancel");
    // Covers the stretch from the refusal to the end of the choice: the hint, the second prompt,
    // the confirmation with the title in bold green and the project muted, then the driver's own
    // line.
    EXPECT_NE(result.out.find("Select:   Enter 1-5 or q to cancel\nSelect: \n  \x1b[1;92m"
                              "Please speed up the parser it is slow\x1b[0m  \x1b[2m(lib)\x1b[0m\n\n"
                              "PICKED /home/me/lib|l1|Please speed up the parser it is slow\n"),
              std::string::npos)
        << result.out;
}

TEST_F(Pickers, SessionOpenElsewhereIsMarkedAndNotHandedOut) {
    three_projects();
    const HistoryManager store;
    // The test process itself holds the claim while the driver runs as another process, so the
    // driver sees the session as open elsewhere and its refusal names the pid of this process. The
    // claim is kept in a variable for the rest of the test.
    const auto claim = store.claim_session("/home/me/lib", "l1");
    ASSERT_NE(claim, nullptr);
    // 3 is l1, the claimed session, and is refused; 4 is w1, which nobody holds.
    const auto result = run_piped({"sessions"}, "3\n4\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 9u) << result.out;
    // The mark takes the front of the title column; the other columns stay in place.
    EXPECT_TRUE(common::starts_with(lines[8], "  3. (open elsewhere) Please speed up the par  lib    ")) << lines[8];
    const std::string refusal = "This session is open in another vantu (pid " + std::to_string(::getpid()) + ")";
    const std::size_t refused_at = result.out.find(refusal);
    ASSERT_NE(refused_at, std::string::npos) << result.out;
    // Asked again: the list once more, and the next choice is handed out.
    EXPECT_NE(result.out.find("  Select session (1-5):", refused_at), std::string::npos) << result.out;
    // Searched from the refusal onwards, so the choice is known to come after it.
    EXPECT_NE(result.out.find("PICKED /work/webapp|w1|", refused_at), std::string::npos) << result.out;
}

TEST_F(Pickers, FilterAndEmptyStore) {
    // Nothing is fed in, since with no rows there is nothing to ask: the picker has to report the
    // empty store and return at once.
    auto result = run_piped({"sessions"}, "");
    EXPECT_EQ(result.out, std::string("\n  ") + kMuted + "No sessions found." + kReset + "\nPICKED NONE\n");
    result = run_piped({"projects"}, "");
    EXPECT_EQ(result.out, std::string("\n  ") + kMuted + "No projects found." + kReset + "\n\nPROJECT NONE\n");

    three_projects();
    result = run_piped({"sessions", "zzz"}, "");
    // The filter is named in the message, so that a store with sessions is not mistaken for an
    // empty one.
    EXPECT_EQ(result.out, std::string("\n  ") + kMuted + "No sessions found." + kReset + "\n  " + kMuted +
                              "(Filtered by: zzz)" + kReset + "\nPICKED NONE\n");
    // Only names match, ignoring case: "WORK" is in every path but in no name.
    result = run_piped({"sessions", "WORK"}, "");
    EXPECT_NE(result.out.find("No sessions found."), std::string::npos);
    // Keeps only api-server, whose rows are numbered afresh: 2 is a2 here, although it is the
    // fifth row of the full list.
    result = run_piped({"sessions", "API"}, "2\n");
    EXPECT_NE(result.out.find("  Select session (1-2):"), std::string::npos) << result.out;
    EXPECT_TRUE(common::ends_with(result.out, "PICKED /work/api-server|a2|Paginate results\n")) << result.out;
}

TEST_F(Pickers, EntriesThatCannotBeResumedAreLeftOut) {
    three_projects();
    const auto metadata_file = builder.project_dir("/work/webapp") / "metadata.json";
    Json metadata = testing::read_json(metadata_file);
    // Stamped as the newest of all, so if an entry without an id were listed it would take row 1
    // and both checks below would fail.
    metadata["sessions"].push_back(Json{{"title", "No id"}, {"last_message", hours_ago(0)}});
    // A bare string where an object belongs: the entry has to be passed over without losing the
    // good ones around it.
    metadata["sessions"].push_back("not an entry");
    testing::write_bytes(metadata_file, common::dumps_file(metadata));
    const auto index_file = home.vantu() / "index.json";
    Json index = testing::read_json(index_file);
    // A project without a path, put at the front so that it is met before the good projects.
    index["projects"].insert(index["projects"].begin(), Json{{"name", "ghost"}});
    testing::write_bytes(index_file, common::dumps_file(index));

    const auto result = run_piped({"sessions"}, "1\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Still the five sessions of three_projects(), with w2 in the first row.
    EXPECT_NE(result.out.find("  Select session (1-5):"), std::string::npos) << result.out;
    EXPECT_TRUE(common::ends_with(result.out, "PICKED /work/webapp|w2|Add dark mode toggle\n")) << result.out;
}

TEST_F(Pickers, ShowsThirtyOfMore) {
    std::vector<StoredSession> sessions;
    // Each session is an hour older than the one before it, so row n holds s(n-1): row 30 is s29,
    // and s30, the oldest, is the one left out.
    for (int i = 0; i < 31; ++i)
        sessions.push_back(stored("s" + std::to_string(i), hours_ago(100 + i), hours_ago(100 + i),
                                  testing::conversation("task"), "Task number " + std::to_string(i)));
    builder.add_project("/work/big", sessions);
    auto result = run_piped({"sessions"}, "30\n");
    EXPECT_NE(result.out.find(std::string("  ") + kMuted + "Showing 30 of 31 sessions" + kReset + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  30. Task number 29 "), std::string::npos);
    EXPECT_EQ(result.out.find("Task number 30"), std::string::npos);
    EXPECT_TRUE(common::ends_with(result.out, "PICKED /work/big|s29|Task number 29\n"));
}

TEST_F(Pickers, ShowsAllOfThirty) {
    std::vector<StoredSession> sessions;
    // Exactly at the limit: all thirty rows are listed and the "Showing" line must not appear.
    for (int i = 0; i < 30; ++i)
        sessions.push_back(stored("s" + std::to_string(i), hours_ago(100 + i), hours_ago(100 + i),
                                  testing::conversation("task"), "Task number " + std::to_string(i)));
    builder.add_project("/work/big", sessions);
    const auto result = run_piped({"sessions"}, "q\n");
    EXPECT_EQ(result.out.find("Showing"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  30. Task number 29 "), std::string::npos);
    EXPECT_TRUE(common::ends_with(result.out, "Select: PICKED NONE\n"));
}

TEST_F(Pickers, NumberedProjectPicker) {
    three_projects();
    const auto result = run_piped({"projects"}, "2\n");
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 7u) << result.out;
    EXPECT_EQ(lines[2], "  Select project:");
    // The age is that of the project's newest session. The message figure is the 6 of w2 and not a
    // total over both sessions of webapp.
    EXPECT_EQ(lines[4], "  1. webapp  2h ago | 2 sessions | 6 msgs");
    EXPECT_EQ(lines[5], "  2. api-server  5h ago | 2 sessions | 2 msgs");
    EXPECT_EQ(lines[6], "  3. lib  8h ago | 1 sessions | 2 msgs");
    EXPECT_TRUE(common::ends_with(result.out, "PROJECT /work/api-server\n"));
}

// ---- the menu in a terminal ----

TEST_F(Pickers, MenuMovesPreviewFollowsEnterChooses) {
    three_projects();
    fakes::PtyHarness term(pty({"sessions"}));
    ASSERT_TRUE(term.wait_for_text("↑↓ navigate · Enter select · q quit")) << term.screen_text();
    ASSERT_TRUE(term.wait_for_text("Session Details")) << term.screen_text();
    // Waits until the cursor stands directly before the title. The title alone would prove
    // nothing, since it is on the screen whichever row is selected.
    auto highlighted = [&](const std::string& title) {
        return term.wait_for_screen([&](const std::string& screen) {
            for (const std::string& line : lines_of(screen))
                if (line.find("❯ " + title) != std::string::npos) return true;
            return false;
        });
    };
    EXPECT_TRUE(highlighted("Add dark mode toggle")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Project:   webapp")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("First message:")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Add dark mode toggle  |  /work/webapp  |  1h")) << term.screen_text();
    // Cursor and highlighted row in bold cyan, the status bar in bold yellow.
    EXPECT_TRUE(term.wait_for_raw("\x1b[1;36m  ❯ \x1b[0m\x1b[1;36mAdd dark mode toggle  ")) << term.raw_output();
    EXPECT_TRUE(term.wait_for_raw("\x1b[1;33mAdd dark mode toggle  |  /work/webapp  |  1h\x1b[0m"));
    // The header printed before the menu stays above it.
    EXPECT_TRUE(term.wait_for_text("Session" + std::string(35, ' ') + "Project")) << term.screen_text();

    // Each move has to change both the cursor and the preview, so the path in the preview is
    // checked along with the row.
    term.key(Key::Down);
    EXPECT_TRUE(highlighted("Fix JWT refresh")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Path:      /work/api-server")) << term.screen_text();
    term.key(Key::Down);
    EXPECT_TRUE(highlighted("Please speed up the parser it is slow")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Please speed up the parser it is slow")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Path:      /home/me/lib")) << term.screen_text();

    term.key(Key::Enter);
    ASSERT_TRUE(term.wait_for_text("PICKED /home/me/lib|l1|Please speed up the parser it is slow"))
        << term.screen_text();
    // Waiting for the end also means that the screen read below is the final one.
    EXPECT_EQ(term.wait_exit(), 0);
    // The menu is gone; the confirmation stands below the header.
    EXPECT_EQ(term.screen_text().find("Session Details"), std::string::npos) << term.screen_text();
    EXPECT_EQ(term.screen_text().find("navigate"), std::string::npos) << term.screen_text();
}

TEST_F(Pickers, MenuWrapsAndLeaves) {
    three_projects();
    {
        // Each block starts a driver of its own on the same store, and its harness is gone before
        // the next one starts.
        fakes::PtyHarness term(pty({"sessions"}));
        ASSERT_TRUE(term.wait_for_text("Session Details")) << term.screen_text();
        term.key(Key::Up);  // from the first row to the last
        ASSERT_TRUE(term.wait_for_text("Path:      /work/api-server")) << term.screen_text();
        term.key(Key::Enter);
        // a1 and a2 share the path awaited above, so it is the id in this line that proves the
        // cursor wrapped to the last row and did not stop at the second.
        ASSERT_TRUE(term.wait_for_text("PICKED /work/api-server|a2|Paginate results")) << term.screen_text();
        EXPECT_EQ(term.wait_exit(), 0);
    }
    {
        fakes::PtyHarness term(pty({"sessions"}));
        ASSERT_TRUE(term.wait_for_text("Session Details")) << term.screen_text();
        term.type("q");
        ASSERT_TRUE(term.wait_for_text("PICKED NONE")) << term.screen_text();
        EXPECT_EQ(term.wait_exit(), 0);
    }
    {
        fakes::PtyHarness term(pty({"sessions"}));
        ASSERT_TRUE(term.wait_for_text("Session Details")) << term.screen_text();
        term.key(Key::CtrlC);
        ASSERT_TRUE(term.wait_for_text("INTERRUPTED")) << term.screen_text();
        // Ctrl-C is not a plain cancel: it reaches the driver as UserInterrupt, which it reports
        // with status 130, the usual 128 + 2 for SIGINT. Leaving with q returns no choice and
        // status 0.
        EXPECT_EQ(term.wait_exit(), 130);
    }
}

TEST_F(Pickers, MenuScrollsAndShowsControlCharactersVisibly) {
    std::vector<StoredSession> sessions;
    for (int i = 0; i < 30; ++i)
        sessions.push_back(stored("s" + std::to_string(i), hours_ago(100 + i), hours_ago(100 + i),
                                  testing::conversation("task"), "Task number " + std::to_string(i)));
    // The title is taken from a message holding escape sequences that would clear the screen and
    // set the window title, along with a carriage return and a bell. One hour old, it is the
    // newest session and so the first row.
    sessions.push_back(
        stored("evil", hours_ago(1), hours_ago(1), {user("Evil\x1b[2J\rtitle\x1b]0;owned\x07 here"), assistant("ok")}));
    builder.add_project("/work/big", sessions);

    fakes::PtyOptions options = pty({"sessions"});
    // Fewer lines than the thirty rows of the list, so reaching the last row makes the menu
    // scroll.
    options.rows = 24;
    fakes::PtyHarness term(options);
    // Control characters appear in caret form: ESC as ^[, carriage return as ^M and bell as ^G.
    ASSERT_TRUE(term.wait_for_text("❯ Evil^[[2J^Mtitle^[]0;owned^G here")) << term.screen_text();
    // The header above the menu was not cleared away.
    EXPECT_TRUE(term.wait_for_text("Showing 30 of 31 sessions")) << term.screen_text();
    // Wraps to the last row. The first row takes one of the thirty places, so the tasks shown run
    // from 0 to 28.
    term.key(Key::Up);
    ASSERT_TRUE(term.wait_for_text("❯ Task number 28")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Task number 28  |  /work/big")) << term.screen_text();
    term.key(Key::Down);
    ASSERT_TRUE(term.wait_for_text("❯ Evil")) << term.screen_text();
    // From the first row, one step up wraps to task 28 and the second reaches task 27, which must
    // also be the one chosen while the list is scrolled.
    term.key(Key::Up);
    term.key(Key::Up);
    ASSERT_TRUE(term.wait_for_text("❯ Task number 27")) << term.screen_text();
    term.key(Key::Enter);
    ASSERT_TRUE(term.wait_for_text("PICKED /work/big|s27|Task number 27")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);

    const auto piped = run_piped({"sessions"}, "1\n");
    EXPECT_NE(piped.out.find("  1. Evil^[[2J^Mtitle^[]0;owned^G here"), std::string::npos) << piped.out;
    // The list and the confirmation; the driver's own last line shows the title as returned.
    const std::string shown = piped.out.substr(0, piped.out.find("PICKED "));
    EXPECT_NE(shown.find("Evil^[[2J^Mtitle^[]0;owned^G here\x1b[0m  \x1b[2m(big)"), std::string::npos) << shown;
    // The list and the confirmation must not hold the raw sequences either; the visible form alone
    // would not rule out that they were printed as well.
    EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(shown.find("\x1b]0"), std::string::npos);
}

TEST_F(Pickers, IdenticalRowsDescribeTheFirstButChooseTheirOwn) {
    // The two sessions agree in title, project, age and count, so their rows read the same; only
    // the id and the first message tell them apart.
    builder.add_project("/work/twin",
                        {stored("t1", hours_ago(3), hours_ago(2), testing::conversation("first one"), "Same task"),
                         stored("t2", hours_ago(3), hours_ago(2), testing::conversation("second one"), "Same task")});
    fakes::PtyHarness term(pty({"sessions"}));
    ASSERT_TRUE(term.wait_for_text("  first one")) << term.screen_text();
    term.key(Key::Down);
    // The whole new frame is there once its last line, the status bar, is.
    ASSERT_TRUE(term.wait_for_screen([](const std::string& screen) {
        const auto lines = lines_of(screen);
        bool moved = false;
        // The move is proved by the layout: the first row without a cursor, directly followed by
        // the same text with one. Looking for the title alone could not tell which of the twins is
        // selected.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].find("    Same task") == 0 && lines[i + 1].find("  ❯ Same task") == 0) moved = true;
        return moved && !lines.empty() && common::starts_with(lines.back(), "Same task  |  /work/twin");
    })) << term.screen_text();
    // The preview still describes t1, while Enter below returns t2: the choice goes by position
    // and not by the text of the row.
    EXPECT_NE(term.screen_text().find("  first one"), std::string::npos) << term.screen_text();
    EXPECT_EQ(term.screen_text().find("second one"), std::string::npos) << term.screen_text();
    term.key(Key::Enter);
    ASSERT_TRUE(term.wait_for_text("PICKED /work/twin|t2|Same task")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);
}

TEST_F(Pickers, MenuRedrawsOnResize) {
    three_projects();
    fakes::PtyHarness term(pty({"sessions"}));
    ASSERT_TRUE(term.wait_for_text("Session Details")) << term.screen_text();
    // Shrinks the running menu from 160 columns, so the frame already drawn has to be replaced by
    // one with another layout.
    term.resize(40, 100);
    // 100 columns cannot hold a whole row and the preview beside it: the preview
    // moves below the list and the row keeps its every column. The frame is
    // whole once the old one is gone: one status line, one preview.
    ASSERT_TRUE(term.wait_for_screen([](const std::string& screen) {
        // More than one match means that remains of the old frame are still on the screen, so keep
        // waiting.
        if (common::count_occurrences(screen, "navigate") != 1u) return false;
        if (common::count_occurrences(screen, "Session Details") != 1u) return false;
        bool row_whole = false;
        for (const std::string& line : lines_of(screen)) {
            // The selected row is whole if no box border shares its line and it still ends with
            // the message count.
            if (line.find("❯ Add dark mode toggle") != std::string::npos)
                row_whole = line.find("│") == std::string::npos && common::strip(line).ends_with("msgs");
            // row_whole is set by an earlier or the same line, so the box top, starting in the
            // first column, has to come below the row.
            if (row_whole && line.starts_with("┌─ Session Details ─")) return true;
        }
        return false;
    })) << term.screen_text();
    const std::string screen = term.screen_text();
    EXPECT_EQ(common::count_occurrences(screen, "navigate"), 1u) << screen;
    EXPECT_EQ(common::count_occurrences(screen, "Session Details"), 1u) << screen;
    // The selection survives the resize: Enter still returns the first row.
    term.key(Key::Enter);
    ASSERT_TRUE(term.wait_for_text("PICKED /work/webapp|w2|Add dark mode toggle")) << term.screen_text();
}

// The preview stands beside the rows only where the whole row still fits.
TEST_F(Pickers, PreviewNeverCoversTheRows) {
    three_projects();
    // One width too narrow for a full row, one in between and one with ample room.
    for (const int columns : {80, 120, 200}) {
        SCOPED_TRACE(columns);
        fakes::PtyOptions options = pty({"sessions"});
        options.cols = columns;
        fakes::PtyHarness term(options);
        ASSERT_TRUE(term.wait_for_text("Session Details")) << term.screen_text();
        ASSERT_TRUE(term.wait_for_text("navigate")) << term.screen_text();
        std::string row;
        for (const std::string& line : lines_of(term.screen_text()))
            if (line.find("❯ Add dark mode toggle") != std::string::npos) row = line;
        ASSERT_FALSE(row.empty()) << term.screen_text();
        // The row keeps its columns up to the screen's edge: no box cuts into it.
        const std::size_t box = std::min(row.find("│"), row.find("┌"));
        // With neither border character in the row, both searches give npos, and substr then takes
        // the whole line.
        const std::string list_part = row.substr(0, box);
        EXPECT_NE(list_part.find("webapp"), std::string::npos) << row;
        EXPECT_NE(list_part.find("2h ago"), std::string::npos) << row;
        // A row takes 4 columns for the cursor and 77 for its text, 81 in all. At 80 the end of
        // the count does not fit, so it is checked only on the wider screens.
        if (columns >= 120) {
            EXPECT_TRUE(common::strip(list_part).ends_with("6 msgs")) << row;
        }
        term.key(Key::Esc);
        // Only the end of the program is required here, whatever its status.
        EXPECT_TRUE(term.wait_exit().has_value());
    }
}

TEST_F(Pickers, ProjectMenu) {
    three_projects();
    fakes::PtyHarness term(pty({"projects"}));
    ASSERT_TRUE(term.wait_for_text("  Projects")) << term.screen_text();
    ASSERT_TRUE(term.wait_for_text("Details")) << term.screen_text();
    // The project menu marks its row with ">" where the session menu uses "❯"; the text after it
    // is the same as in the numbered list.
    EXPECT_TRUE(term.wait_for_text("> webapp  2h ago | 2 sessions | 6 msgs")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Path:      /work/webapp")) << term.screen_text();
    term.key(Key::Down);
    EXPECT_TRUE(term.wait_for_text("Path:      /work/api-server")) << term.screen_text();
    EXPECT_TRUE(term.wait_for_text("Sessions:  2")) << term.screen_text();
    term.key(Key::Enter);
    // The driver prints the path of the returned project, so this shows that Enter took the row
    // reached with Down.
    ASSERT_TRUE(term.wait_for_text("PROJECT /work/api-server")) << term.screen_text();
    EXPECT_EQ(term.wait_exit(), 0);
}

}  // namespace
}  // namespace vantu::sessions
