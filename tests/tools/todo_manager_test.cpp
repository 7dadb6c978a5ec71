#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "tools/todo_manager.hpp"
#include "tools/tools.hpp"
#include "ui/rich_output.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::tools {
namespace {

common::Json parse(const char* text) { return common::parse_json(text); }

TEST(TodoManager, RendersEachItemByStatus) {
    // Expected texts take their colours from the palette in use, so a change of theme does not
    // break them.
    const auto& p = ui::palette();
    const std::string pending = p.ERROR.sgr() + "[ ]" + std::string("\x1b[0m") + " ";
    const std::string active = p.HIGHLIGHT.sgr() + "[→]" + std::string("\x1b[0m") + " ";
    const std::string done = p.SUCCESS.sgr() + "[✓]" + std::string("\x1b[0m") + " ";
    // An unknown status such as blocked is drawn as pending, and content that is not text is
    // written out, so 3 becomes the text 3. An item in progress shows its activeForm when the
    // member exists, even if empty, and its content only when the member is absent.
    struct Case {
        const char* todos;
        std::string expected;
    } cases[] = {
        {"[]", "No active tasks"},
        {R"([{"content": "Fix bug", "status": "pending", "activeForm": "Fixing bug"}])", pending + "Fix bug"},
        {R"([{"content": "Fix bug", "status": "in_progress", "activeForm": "Fixing bug"}])", active + "Fixing bug"},
        {R"([{"content": "Fix bug", "status": "in_progress"}])", active + "Fix bug"},
        {R"([{"content": "Fix bug", "status": "in_progress", "activeForm": ""}])", active},
        {R"([{"content": "Odd", "status": "blocked"}, {"status": "completed", "content": 3}, {}])",
         pending + "Odd\n" + done + "3\n" + pending},
    };
    for (const auto& c : cases) {
        // A new manager for each case keeps one list from hiding a failed update of the next.
        TodoManager manager;
        EXPECT_EQ(common::encode_styled(manager.update_todos(parse(c.todos))), c.expected) << c.todos;
        EXPECT_EQ(common::encode_styled(manager.format_todos()), c.expected);
    }
}

TEST(TodoManager, CurrentTaskIsTheFirstInProgress) {
    TodoManager manager;
    EXPECT_EQ(common::plain_text(manager.format_todos()), "No active tasks");
    EXPECT_EQ(manager.get_current_task(), std::nullopt);
    manager.update_todos(parse(R"([{"content": "A", "status": "pending"},
        {"content": "B", "status": "in_progress", "activeForm": ""},
        {"content": "C", "status": "in_progress", "activeForm": "Cing"}])"));
    // B comes first and wins although C has a fuller activeForm. Unlike the drawn list, an empty
    // activeForm falls back to the content here.
    EXPECT_EQ(manager.get_current_task(), "B");
    manager.update_todos(parse(R"([{"status": "in_progress"}])"));
    // An item in progress with neither text gives no current task, not an empty one.
    EXPECT_EQ(manager.get_current_task(), std::nullopt);
    manager.update_todos(parse("[]"));
    EXPECT_EQ(common::plain_text(manager.format_todos()), "No active tasks");
    EXPECT_TRUE(manager.get_todos()->empty());
}

}  // namespace
}  // namespace vantu::tools

namespace vantu::tools {
namespace {

// One manager updated and drawn from many threads; run under ThreadSanitizer by `make tsan`.
TEST(Concurrency, TodoManagerSharedAcrossThreads) {
    TodoManager manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&manager, t] {
            for (int i = 0; i < 200; ++i) {
                std::string content = "task " + std::to_string(t);
                // Each list has exactly one item in progress, and a thread updates before it
                // reads, so the checks hold whichever thread wrote last. They cannot ask for this
                // thread's own number, since another may have replaced the list in between.
                manager.update_todos(common::Json::array({{{"content", content}, {"status", "in_progress"}}}));
                EXPECT_NE(common::plain_text(manager.format_todos()).find("task "), std::string::npos);
                EXPECT_TRUE(manager.get_current_task().has_value());
                EXPECT_EQ(manager.get_todos()->size(), 1u);
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(TodoManager, RendererWithoutAConsoleDrawsTheManagersText) {
    is_tool_registered("todo_write");  // the tools core has started
    std::string out;
    // The gate's output is appended to a string, so the comparison covers the complete drawing
    // even if it arrives in several writes.
    ui::OutputGate gate{[&](std::string_view bytes) { out.append(bytes); }};
    ui::RichRenderer renderer(nullptr, gate);
    renderer.print_todo_list(parse(R"([{"content": "Ship", "status": "completed"}])"));
    const auto& p = ui::palette();
    std::string rule;
    // The rule is 58 characters wide and indented by two spaces, while the item line between the
    // two rules starts at the margin.
    for (int i = 0; i < 58; ++i) rule += "─";
    EXPECT_EQ(out, "\n  Task List:\n  " + rule + "\n" + p.SUCCESS.sgr() + "[✓]" + std::string("\x1b[0m") + " Ship\n  " +
                       rule + "\n\n");
}

}  // namespace
}  // namespace vantu::tools
