/*
 * Runs handle_session_commands in process against a temporary home, checking its status, its
 * standard output and what it asks of its services. Each test stores project and session records
 * with write_index and write_sessions, or leaves the home empty, then calls run, which parses the
 * arguments and captures what is printed. The services are lambdas that record their calls in the
 * fixture and answer with values the test sets beforehand, so no real picker or conversation
 * starts. Records pile up over several runs in one test, which is why later checks look at the
 * last entry or a growing size.
 */
#include <gtest/gtest.h>

#include "cli/session_commands.hpp"
#include "cli_test_support.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

using test_support::write_index;
using test_support::write_sessions;

// The counts are fixed at 7 and 2, the numbers the listing test expects. There is no "id" here;
// the test about folders that share a path adds one itself.
Json project(const std::string& name, const std::string& path, const std::string& last_active) {
    return Json{
        {"name", name}, {"path", path}, {"last_active", last_active}, {"message_count", 7}, {"session_count", 2}};
}

struct Resumed {
    std::string project_path;
    std::string session_id;
};

// Members are destroyed in reverse order, so home, declared first, outlives history.
struct SessionCommandsTest : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    std::optional<sessions::HistoryManager> history;
    std::vector<Resumed> resumed;
    std::vector<std::optional<std::string>> picker_filters;
    // Empty stands for a picker left without a choice.
    std::optional<sessions::PickedSession> picker_choice;
    int resume_status = 0;
    std::vector<std::string> resumed_folders;  // the stored folder id each resume was given

    void SetUp() override { history.emplace(); }

    // The lambdas hold `this` and read picker_choice and resume_status when called, so a test may
    // change either between runs.
    SessionCommandServices services() {
        SessionCommandServices s;
        s.show_session_picker = [this](sessions::HistoryManager&, const std::optional<std::string>& filter) {
            picker_filters.push_back(filter);
            return picker_choice;
        };
        // Wrapping the raw stamp keeps the expected output independent of the clock.
        s.format_time_ago = [](const std::optional<std::string>& stamp) {
            return "ago(" + stamp.value_or("none") + ")";
        };
        // Both vectors grow together, so one index describes the same resume in each.
        s.resume_session = [this](const std::string& path, const std::string& id, const std::string& project_id) {
            resumed.push_back({path, id});
            resumed_folders.push_back(project_id);
            return resume_status;
        };
        return s;
    }

    // Capture starts after parsing, so only the handler's own output is returned. Each capture has
    // to be ended before the next begins, as GoogleTest allows one stdout capture at a time.
    std::pair<std::optional<int>, std::string> run(std::vector<std::string> arguments) {
        const Options options = parse_args(arguments).options;
        ::testing::internal::CaptureStdout();
        std::optional<int> status = handle_session_commands(options, *history, "/here", services());
        return {status, ::testing::internal::GetCapturedStdout()};
    }
};

TEST_F(SessionCommandsTest, NoSessionRequestAnswersNothing) {
    // None of these is a request: "LS" is in the wrong case, the project name is empty, and "ls"
    // is not the first word. The empty status is distinct from 0, which means a command ran and
    // succeeded.
    for (auto arguments : std::vector<std::vector<std::string>>{{}, {"LS"}, {"--project", ""}, {"other", "ls"}}) {
        auto [status, output] = run(arguments);
        EXPECT_FALSE(status.has_value());
        EXPECT_EQ(output, "");
    }
}

TEST_F(SessionCommandsTest, ProjectsListingWithAndWithoutProjects) {
    auto [status, output] = run({"--projects"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "\nNo projects found yet.\n\n");

    // Without message_count and session_count, the listing shows both as 0.
    Json bare = {{"name", "bare"}, {"path", "/p/bare"}, {"last_active", "2026-12-01T10:00:00"}};
    write_index(home, Json::array({project("webapp", "/p/webapp", "2026-12-16T05:00:00"), bare}));
    std::tie(status, output) = run({"--projects"});
    std::string rule;
    // The rule character takes three bytes in UTF-8, so the string is built by appending it, not
    // with a repeat count of one char.
    for (int i = 0; i < 70; ++i) rule += "─";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "\nYour Vantu Projects:\n\n" + rule +
                          "\n"
                          "1. webapp\n   Path: /p/webapp\n   Last active: ago(2026-12-16T05:00:00)\n"
                          "   7 messages, 2 sessions\n\n"
                          "2. bare\n   Path: /p/bare\n   Last active: ago(2026-12-01T10:00:00)\n"
                          "   0 messages, 0 sessions\n\n");
}

TEST_F(SessionCommandsTest, ProjectByNamePrefersAnExactMatchThenTheNewestPartialOne) {
    // "web" is found in webapp too, which is newer, yet Web wins as the exact match regardless of
    // case. "app" equals no name and is found in webapp and myapp, so the newer webapp is resumed.
    write_index(home, Json::array({project("webapp", "/p/webapp", "2026-12-16T05:00:00"),
                                   project("myapp", "/p/myapp", "2026-12-15T05:00:00"),
                                   project("Web", "/p/Web", "2026-12-14T05:00:00")}));
    write_sessions(home, "/p/webapp", Json::array({{{"id", "s-webapp"}, {"title", "Fix the build"}}}));
    // The first session listed is the one resumed, and its null title prints as Untitled.
    write_sessions(home, "/p/Web", Json::array({{{"id", "s-web-new"}, {"title", nullptr}}, {{"id", "s-web-old"}}}));

    auto [status, output] = run({"--project", "web"});
    EXPECT_EQ(status, 0);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].project_path, "/p/Web");
    EXPECT_EQ(resumed[0].session_id, "s-web-new");
    EXPECT_EQ(output,
              "\nResuming project: Web\n   Path: /p/Web\n   Session: Untitled\n" + std::string(60, '=') + "\n\n");

    std::tie(status, output) = run({"--project=app"});
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_EQ(resumed[1].project_path, "/p/webapp");
    EXPECT_NE(output.find("   Session: Fix the build\n"), std::string::npos);

    // The conversation's own status is the command's.
    resume_status = 1;
    EXPECT_EQ(run({"--project", "WEBAPP"}).first, 1);
}

// Two folders whose Latin-1 names store alike hold one path text: the entry
// --project matches is looked up and resumed in its own folder, named by its id.
TEST_F(SessionCommandsTest, ProjectByNameResumesTheMatchedEntrysOwnFolder) {
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \xbd escape.
    const std::string stored =
        "/p/Donn\xef\xbf\xbd"
        "es";
    const std::vector<std::string> ids = {"aaaaaaaaaaa1", "bbbbbbbbbbb2"};
    for (const std::string& id : ids) {
        // Both metadata files name the same project_path, so only the folder id can tell the
        // sessions apart.
        common::write_file_atomic(
            home.vantu() / "projects" / id / "metadata.json",
            common::dumps_file(Json{{"project_path", stored}, {"sessions", Json::array({{{"id", "s-" + id}}})}}));
    }
    for (std::size_t newest = 0; newest < ids.size(); ++newest) {
        SCOPED_TRACE(ids[newest]);
        Json projects = Json::array();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Rotates which entry comes first with the latest stamp: when newest is 1, ids[1] gets
            // 2026-12-16 and ids[0] gets 2026-12-15.
            const std::string& id = ids[(newest + i) % ids.size()];
            Json entry = project(
                "Donn\xef\xbf\xbd"
                "es",
                stored, "2026-12-1" + std::to_string(6 - i) + "T05:00:00");
            entry["id"] = id;
            projects.push_back(entry);
        }
        write_index(home, projects);
        EXPECT_EQ(run({"--project", "donn"}).first, 0);
        ASSERT_EQ(resumed.size(), newest + 1);
        EXPECT_EQ(resumed.back().session_id, "s-" + ids[newest]);
        EXPECT_EQ(resumed_folders.back(), ids[newest]);
    }

    // The picker's choice carries its folder on to the resume likewise.
    picker_choice = sessions::PickedSession{stored, "s-" + ids[1], "A title", ids[1]};
    EXPECT_EQ(run({"ls"}).first, 0);
    EXPECT_EQ(resumed_folders.back(), ids[1]);
}

TEST_F(SessionCommandsTest, StoredNamesPathsAndTitlesShowTheirControls) {
    const std::string path = "/p/we\x1b[2Jb";
    // Control characters print in caret form, ESC as ^[ and BEL as ^G, while the line break in the
    // title becomes a space and so cannot split the output line.
    write_index(home, Json::array({project("we\x1b]0;t\x07"
                                           "b",
                                           path, "2026-12-16T05:00:00")}));
    write_sessions(home, path, Json::array({{{"id", "s1"}, {"title", "Fix\x1b]52;c;aGk=\x07\nit"}}}));

    auto [status, output] = run({"--projects"});
    EXPECT_NE(output.find("1. we^[]0;t^Gb\n   Path: /p/we^[[2Jb\n"), std::string::npos) << output;
    std::tie(status, output) = run({"--project", "we"});
    EXPECT_EQ(status, 0);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].project_path, path);  // the stored path itself, to resume
    EXPECT_EQ(output, "\nResuming project: we^[]0;t^Gb\n   Path: /p/we^[[2Jb\n   Session: Fix^[]52;c;aGk=^G it\n" +
                          std::string(60, '=') + "\n\n");
    // A name typed on the command line is shown the same way as a stored one.
    std::tie(status, output) = run({"--project", "we\x1b[1m"});
    EXPECT_EQ(output.rfind("\n[ERROR] Project 'we^[[1m' not found.\n", 0), 0u) << output;
}

TEST_F(SessionCommandsTest, ProjectThatCannotBeResumedFails) {
    write_index(home, Json::array({project("empty", "/p/empty", "2026-12-16T05:00:00")}));
    write_sessions(home, "/p/empty", Json::array());

    auto [status, output] = run({"--project", "Nowhere"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "\n[ERROR] Project 'Nowhere' not found.\n   Run 'vantu --projects' to see all projects\n\n");

    // "EMP" matches the project named empty, so this failure concerns its sessions, and the
    // message repeats the name as typed.
    std::tie(status, output) = run({"--project", "EMP"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "\n[ERROR] No sessions found for project 'EMP'\n\n");
    EXPECT_TRUE(resumed.empty());
}

TEST_F(SessionCommandsTest, LsPicksWithTheFirstWordAsFilter) {
    // With no choice made, the command still succeeds and resumes nothing.
    auto [status, output] = run({"ls", "web", "ignored"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(picker_filters, (std::vector<std::optional<std::string>>{"web"}));
    EXPECT_TRUE(resumed.empty());

    picker_choice = sessions::PickedSession{"/p/webapp", "s-1", "A title"};
    // ls wins over --projects, as the empty output shows, and the option is not taken for a
    // filter.
    std::tie(status, output) = run({"ls", "--projects"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(picker_filters.back(), std::nullopt);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].project_path, "/p/webapp");
    EXPECT_EQ(resumed[0].session_id, "s-1");
    EXPECT_EQ(output, "");
}

TEST_F(SessionCommandsTest, ProjectsListingComesBeforeProjectByName) {
    // The home has no projects, so looking up "x" first would have given status 1 and a not found
    // error.
    auto [status, output] = run({"--projects", "--project", "x"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "\nNo projects found yet.\n\n");
}

}  // namespace
}  // namespace vantu::cli
