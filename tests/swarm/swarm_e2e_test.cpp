// The real vantu in a pseudo-terminal, self-hosted against the fake model
// service: the model delegates a batch, the screen shows the results box and
// the next request carries the batch's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::swarm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The input field waits, empty, on the last line: typing now reaches it.
bool wait_for_prompt(fakes::PtyHarness& vantu) {
    return vantu.wait_for_screen(
        [](const std::string& screen) {
            const std::size_t start = screen.rfind('\n');
            return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You ›";
        },
        30s);
}

// vantu on a terminal `cols` wide in `project`, talking to `server`, given `task`.
fakes::PtyOptions terminal_for(const fakes::TempDir& home, const fs::path& project,
                               const fakes::FakeModelServer& server, const std::string& task, int cols) {
    fakes::PtyOptions options;
    options.argv = {fakes::vantu_binary(), "--" + task};
    options.home = home.path().string();
    options.cwd = project.string();
    options.env = {{"VANTU_LLM_URL", server.origin()}, {"VANTU_THEME", "dark"}};
    options.rows = 60;
    options.cols = cols;
    return options;
}

TEST(SwarmEndToEnd, ADelegatedBatchShowsItsBoxAndReachesTheNextRequest) {
    fakes::TempDir home("vantu-swarm-home");
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);
    std::ofstream(project / "one.txt") << "first file\n";
    std::ofstream(project / "two.txt") << "second file\n";

    fakes::FakeModelServer server;
    const Json tasks = Json::array({
        {{"task_id", "r1"}, {"description", "read one"}, {"tool", "read"}, {"args", {{"file_path", "one.txt"}}}},
        {{"task_id", "r2"}, {"description", "read two"}, {"tool", "read"}, {"args", {{"file_path", "two.txt"}}}},
        {{"task_id", "b1"}, {"description", "echo"}, {"tool", "bash"}, {"args", {{"command", "echo swarm-ok"}}}},
        {{"task_id", "g1"}, {"description", "files"}, {"tool", "glob"}, {"args", {{"pattern", "*.txt"}}}},
        {{"task_id", "b2"}, {"description", "count"}, {"tool", "bash"}, {"args", {{"command", "ls | wc -l"}}}},
    });
    server.push_sse(fakes::openai::tool_call_reply("call_s", "delegate_to_swarm", Json{{"tasks", tasks}}));
    server.push_sse(fakes::openai::text_reply("The workers are done."));

    fakes::PtyHarness vantu(terminal_for(home, project, server, "read the files in parallel", 120));

    ASSERT_TRUE(vantu.wait_for_text("The workers are done.", 30s)) << vantu.screen_text();
    const std::string screen = vantu.screen_text();
    EXPECT_NE(screen.find("┌─ swarm ── done"), std::string::npos) << screen;
    EXPECT_NE(screen.find("│  ✓ read     one.txt"), std::string::npos) << screen;
    EXPECT_NE(screen.find("│  ✓ bash     ls | wc -l"), std::string::npos) << screen;
    EXPECT_NE(screen.find("│  5 completed · "), std::string::npos) << screen;
    ASSERT_TRUE(wait_for_prompt(vantu)) << vantu.screen_text();
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(30s), 0) << vantu.screen_text();

    ASSERT_GE(server.request_count(), 2u);
    const Json messages = server.request(1).json()["messages"];
    const Json& tool_message = messages.back();
    ASSERT_EQ(tool_message["role"], "tool") << messages.dump();
    EXPECT_EQ(tool_message["tool_call_id"], "call_s");
    const Json record = Json::parse(tool_message["content"].get<std::string>());
    EXPECT_EQ(record["success"], true);
    EXPECT_EQ(record["completed"], 5);
    EXPECT_EQ(record["failed"], 0);
    EXPECT_EQ(record["total"], 5);
    EXPECT_EQ(record["results"]["b1"]["result"]["stdout"], "swarm-ok\n");
    EXPECT_NE(record["results"]["r2"]["result"]["content"].get<std::string>().find("second file"), std::string::npos);
    EXPECT_EQ(record["results"]["b2"]["result"]["stdout"], "2\n");
}

// The rows from the progress box's top edge to its bottom edge on `screen`, or
// none while no whole box is drawn.
std::vector<std::string> progress_box(const std::string& screen) {
    const std::vector<std::string> rows = common::split_lines_lf(screen);
    std::vector<std::string> box;
    for (const std::string& row : rows) {
        if (box.empty() && row.rfind("  ┌─ swarm ────", 0) != 0) continue;
        box.push_back(row);
        if (row.rfind("  └─", 0) == 0) return box;
    }
    return {};
}

// Whether `box` is whole, at least `rows` high, holds `row`, and every row between
// its edges is a row of the box, none the spill-over of a row too wide.
bool framed_box_holds(const std::vector<std::string>& box, std::size_t rows, const std::string& row) {
    if (box.size() < rows || std::find(box.begin(), box.end(), row) == box.end()) return false;
    return std::all_of(box.begin() + 1, box.end() - 1,
                       [](const std::string& inside) { return inside.rfind("  │", 0) == 0; });
}

// Task descriptions, file names and outputs holding colour codes, on a screen 40
// columns wide: each row of the progress box, cut to the width by the columns
// its codes are shown in, stays one row, so the redrawn box leaves nothing
// behind when it gives way to the results box.
TEST(SwarmEndToEnd, EscapesInTasksAndOutputsLeaveNoRowsBehind) {
    fakes::TempDir home("vantu-swarm-home");
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);
    const std::string red_name = "col\x1b[31mored.txt";
    std::ofstream(project / red_name) << "\x1b[31mred text\x1b[0m\n";

    fakes::FakeModelServer server;
    const Json tasks = Json::array({
        {{"task_id", "w"},
         {"description", "wait"},
         {"tool", "bash"},
         {"args", {{"command", "echo \x1b[31mred\x1b[0m; until [ -f go ]; do sleep 0.05; done"}}}},
        {{"task_id", "r"},
         {"description", "\x1b[31mread\x1b[0m"},
         {"tool", "read"},
         {"args", {{"file_path", red_name}}}},
        {{"task_id", "p"},
         {"description", "print"},
         {"tool", "bash"},
         {"args", {{"command", "printf '\\033[32mgreen\\033[0m\\n'"}}}},
    });
    server.push_sse(fakes::openai::tool_call_reply("call_s", "delegate_to_swarm", Json{{"tasks", tasks}}));
    server.push_sse(fakes::openai::text_reply("The workers are done."));

    fakes::PtyHarness vantu(terminal_for(home, project, server, "run the tasks", 40));

    // The box while the first task waits, right below the tool line (the tool's
    // spinner gives it its place): every row between its edges is a row of the
    // box, none the spill-over of a row too wide.
    const std::string tool_line_end = "\n      │   - print\n";
    const std::string waiting = "  │  ● bash     echo ^[[31mred^[[0m; unt";
    std::string seen;
    ASSERT_TRUE(vantu.wait_for_screen(
        [&](const std::string& screen) {
            seen = screen;
            const std::vector<std::string> box = progress_box(screen);
            if (!framed_box_holds(box, 7, waiting)) return false;
            return screen.find(tool_line_end + box.front()) != std::string::npos;
        },
        30s))
        << seen;
    std::ofstream(project / "go") << "";

    // The box and the spinner are gone; the results box stands in their place.
    ASSERT_TRUE(vantu.wait_for_text("The workers are done.", 30s)) << vantu.screen_text();
    const std::string screen = vantu.screen_text();
    EXPECT_NE(screen.find(tool_line_end + "  ┌─ swarm ── done"), std::string::npos) << screen;
    EXPECT_EQ(common::count_occurrences(screen, "┌─ sw"), 1u) << screen;
    EXPECT_EQ(screen.find("Running delegate_to_swarm"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("/3 tasks"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(waiting), std::string::npos) << screen;
    ASSERT_TRUE(wait_for_prompt(vantu)) << vantu.screen_text();
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(30s), 0) << vantu.screen_text();
}

// A task holding emoji joined into one family, on a screen 40 columns wide: the
// progress box's row is cut before the family that does not fit, not inside it,
// so the redrawn box keeps its rows and leaves no box tops behind.
TEST(SwarmEndToEnd, AJoinedEmojiIsCutWholeAndLeavesNoRowsBehind) {
    fakes::TempDir home("vantu-swarm-home");
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // eight columns

    fakes::FakeModelServer server;
    const Json tasks = Json::array({
        {{"task_id", "w"},
         {"description", "wait"},
         {"tool", "bash"},
         {"args", {{"command", "echo " + family + family + family + "; until [ -f go ]; do sleep 0.05; done"}}}},
        {{"task_id", "f"}, {"description", family + " family"}, {"tool", "bash"}, {"args", {{"command", "true"}}}},
    });
    server.push_sse(fakes::openai::tool_call_reply("call_s", "delegate_to_swarm", Json{{"tasks", tasks}}));
    server.push_sse(fakes::openai::text_reply("The workers are done."));

    fakes::PtyHarness vantu(terminal_for(home, project, server, "run the tasks", 40));

    // Twenty-one columns before the command's emoji: two families fit, the third
    // would pass the 40th column.
    const std::string waiting = "  │  ● bash     echo " + family + family;
    std::string seen;
    ASSERT_TRUE(vantu.wait_for_screen(
        [&](const std::string& screen) {
            seen = screen;
            return framed_box_holds(progress_box(screen), 6, waiting);
        },
        30s))
        << seen;
    // The box is drawn again and again while the task waits: its spinner turns.
    std::set<std::string> frames;
    ASSERT_TRUE(vantu.wait_for_screen(
        [&](const std::string& screen) {
            const std::vector<std::string> box = progress_box(screen);
            const std::string edge = "  │";
            if (box.size() > 2 && box[2].rfind(edge, 0) == 0) frames.insert(box[2].substr(edge.size(), 3));
            return frames.size() >= 4;
        },
        30s))
        << vantu.screen_text();
    std::ofstream(project / "go") << "";

    ASSERT_TRUE(vantu.wait_for_text("The workers are done.", 30s)) << vantu.screen_text();
    const std::string screen = vantu.screen_text();
    EXPECT_EQ(common::count_occurrences(screen, "┌─ sw"), 1u) << screen;
    EXPECT_EQ(screen.find(waiting), std::string::npos) << screen;
    ASSERT_TRUE(wait_for_prompt(vantu)) << vantu.screen_text();
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(30s), 0) << vantu.screen_text();
}

}  // namespace
}  // namespace vantu::swarm
