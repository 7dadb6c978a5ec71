/*
 * Checks what happens to messages between the model, the stored history and the screen: argument
 * text is parsed, calls are gathered into a message, results are serialised, unmatched calls are
 * cleaned out, and summaries and thinking text are prepared for display. Several tests run a table
 * of inputs against exact expected output and name the failing case. Where printing is tested, a
 * callback collects the lines in place of a terminal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/messages.hpp"
#include "agent/thinking_viewer.hpp"
#include "agent/tool_summaries.hpp"
#include "common/json.hpp"
#include "ui/style.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {
namespace {

// Missing, blank and unparseable text all give an empty object, while valid JSON of another kind,
// such as [1, 2] or 7, comes back as it is; args_as_object is the step that turns an array into an
// empty object.
TEST(ParseToolArgs, TextsGiveTheirValueOrAnEmptyObject) {
    struct Case {
        std::optional<std::string> raw;
        Json expected;
    };
    // Text cut off in the middle is not partly rescued: {"a": 1, "b": [ gives an empty object, not
    // {"a": 1}.
    const std::vector<Case> cases = {
        {std::nullopt, Json::object()},
        {"", Json::object()},
        {"  \n\t", Json::object()},
        {"{\"a\": 1}", Json{{"a", 1}}},
        {"{\"a\": 1, \"b\": [", Json::object()},
        {"not json", Json::object()},
        {"[1, 2]", Json::array({1, 2})},
        {"7", Json(7)},
        // Lone surrogate halves read as U+FFFD; a whole pair stays its character.
        {R"({"file_path": "a\udc9bb.txt"})", Json{{"file_path",
                                                   "a\xEF\xBF\xBD"
                                                   "b.txt"}}},
        {R"({"t": "\ud83d", "u": "\ud83d\ude00"})", Json{{"t", "\xEF\xBF\xBD"}, {"u", "\xF0\x9F\x98\x80"}}},
        // Broken for another reason as well: still no arguments.
        {R"({"file_path": "a\udc9bb.txt")", Json::object()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_tool_args(c.raw), c.expected) << c.raw.value_or("<none>");
    }
    // Members keep the order of the text: "b" comes first here, where a container sorted by key
    // would begin with "a".
    const Json ordered = parse_tool_args(std::optional<std::string>("{\"b\": 1, \"a\": 2}"));
    EXPECT_EQ(ordered.begin().key(), "b");
    EXPECT_EQ(args_as_object(Json::array({1})), Json::object());
}

// The calls as the stream delivers them, from their record form.
std::vector<llm::ToolCall> calls_of(const Json& records) { return llm::tool_calls_from_json(records); }

Json tool_call_record(const llm::ToolCall& call) { return call.to_json(); }

TEST(BuildMessage, CopiesCallsInOrderAndRejectsIncompleteOnes) {
    // No calls leaves the member unset, which is not the same as an empty list.
    EXPECT_FALSE(build_message("hi", calls_of(Json::array())).tool_calls.has_value());
    const Json calls = Json::array(
        {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{\"command\": \"ls\"}"}}}},
         {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", ""}}}}});
    const Message message = build_message("", calls_of(calls));
    ASSERT_TRUE(message.has_tool_calls());
    ASSERT_EQ(message.tool_calls->size(), 2u);
    EXPECT_EQ((*message.tool_calls)[0].id, "c1");
    EXPECT_EQ((*message.tool_calls)[0].function.arguments, "{\"command\": \"ls\"}");
    EXPECT_EQ((*message.tool_calls)[1].function.name, "read");
    // Writing the call out again must give the record it was read from, with the arguments still
    // as text and not parsed.
    EXPECT_EQ(tool_call_record((*message.tool_calls)[0]), calls[0]);
    // The record has no function member. Both the reading and the building happen inside the
    // macro, so a throw from either one satisfies the test.
    EXPECT_THROW(build_message("", calls_of(Json::array({{{"id", "x"}, {"type", "function"}}}))), std::exception);
}

TEST(ToolMessage, ContentIsOneLineAsciiJson) {
    const Json message =
        llm::ChatMessage::tool("c1", "read", llm::ToolResult(Json{{"success", true}, {"text", "caf\u00e9 \U0001F600"}}))
            .to_json();
    EXPECT_EQ(message["content"], "{\"success\": true, \"text\": \"caf\\u00e9 \\ud83d\\ude00\"}");
    EXPECT_EQ(message.begin().key(), "role");
}

// One assistant message carrying a bash call for each id, in the order given.
Json assistant_with(std::vector<std::string> ids) {
    Json calls = Json::array();
    for (const auto& id : ids) {
        calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{}"}}}});
    }
    return {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}

Json result_for(const std::string& id) {
    return {{"role", "tool"}, {"tool_call_id", id}, {"name", "bash"}, {"content", "{}"}};
}

// An assistant message stays only if every one of its calls is answered by the results directly
// after it, in whatever order. One missing answer removes the whole message, and the results it
// did get then count as orphans.
TEST(CleanIncompleteToolCalls, RemovesUnansweredCallsAndOrphanedResults) {
    const Json user = {{"role", "user"}, {"content", "go"}};
    struct Case {
        const char* name;
        Json input;
        Json expected;
        // The exact lines reported, in order; empty when nothing had to be removed.
        std::vector<std::string> printed;
    };
    // The count of remaining messages is taken before orphans go. In "two calls, one result" b has
    // no answer, so the assistant message is dropped and 2 messages remain, the user's and the
    // result for a; the second step then removes that result and leaves only the user's.
    const std::vector<Case> cases = {
        {"empty", Json::array(), Json::array(), {}},
        {"complete exchange kept",
         Json::array({user, assistant_with({"a", "b"}), result_for("b"), result_for("a")}),
         Json::array({user, assistant_with({"a", "b"}), result_for("b"), result_for("a")}),
         {}},
        {"two calls, one result",
         Json::array({user, assistant_with({"a", "b"}), result_for("a")}),
         Json::array({user}),
         {"\n[SESSION CLEANUP] Removing incomplete tool calls: ['a', 'b']",
          "   Cleaned 1 incomplete messages, 2 messages remain\n", "   Removed 1 orphaned tool results\n"}},
        {"calls last in the list",
         Json::array({user, assistant_with({"a"})}),
         Json::array({user}),
         {"\n[SESSION CLEANUP] Removing incomplete tool calls: ['a']",
          "   Cleaned 1 incomplete messages, 1 messages remain\n"}},
        {"an id holding controls shows them",
         Json::array({user, assistant_with({"a\x1b]0;t\x07"})}),
         Json::array({user}),
         {"\n[SESSION CLEANUP] Removing incomplete tool calls: ['a^[]0;t^G']",
          "   Cleaned 1 incomplete messages, 1 messages remain\n"}},
        {"result of an unknown call",
         Json::array({user, result_for("zz")}),
         Json::array({user}),
         {"   Removed 1 orphaned tool results\n"}},
        {"results not right after the call",
         Json::array({assistant_with({"a"}), user, result_for("a")}),
         Json::array({user}),
         {"\n[SESSION CLEANUP] Removing incomplete tool calls: ['a']",
          "   Cleaned 1 incomplete messages, 2 messages remain\n", "   Removed 1 orphaned tool results\n"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> printed;
        const Json output = llm::to_json(clean_incomplete_tool_calls(
            llm::conversation_from_json(c.input), [&](const std::string& line) { printed.push_back(line); }));
        EXPECT_EQ(output, c.expected) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
    }
    // A call without an id cannot be matched to a result, so it is an error and not something to
    // clean away.
    Json without_id = Json::array({{{"role", "assistant"}, {"tool_calls", Json::array({Json::object()})}}});
    EXPECT_THROW(clean_incomplete_tool_calls(llm::conversation_from_json(without_id), [](const std::string&) {}),
                 std::exception);
}

TEST(ToolCallSummary, RulesPerTool) {
    // Both lengths lie above the cuts they test: a web_search query is cut at 80 characters and a
    // grep pattern at 50, while glob shows all 60.
    const std::string hundred(100, 'q');
    const std::string sixty(60, 'p');
    struct Case {
        std::string tool;
        Json args;
        std::string expected;
    };
    // A swarm task is labelled by its description, else its task_id, else "Task"; a description
    // that is present but empty still wins. Only three tasks are listed, so five end in "+2 more".
    // A tool without a rule of its own, as multi_edit here, shows its first two arguments with
    // text cut at 30 characters: 45 x's become 30, true reads True, and c is left out.
    const std::vector<Case> cases = {
        {"bash", {{"command", "ls\npwd"}}, "ls\npwd"},
        {"bash", Json::object(), ""},
        {"read", {{"file_path", "/tmp/a.txt"}}, "/tmp/a.txt"},
        {"web_search", {{"query", hundred}}, "\"" + hundred.substr(0, 80) + "\""},
        {"grep", {{"pattern", sixty}}, "\"" + sixty.substr(0, 50) + "\""},
        {"glob", {{"pattern", sixty}}, "\"" + sixty + "\""},
        {"todo_write", {{"todos", Json::array({1, 2, 3})}}, "(3 tasks)"},
        {"todo_write", Json::object(), "(0 tasks)"},
        {"todo_write", {{"todos", 5}}, "(0 tasks)"},
        {"skill", {{"skill_name", "pdf"}}, "/pdf"},
        {"delegate_to_swarm",
         {{"tasks", Json::array({{{"description", "one"}}, {{"task_id", "t2"}}, Json::object(), "plain", "five"})}},
         "→ swarm Swarm (5 tasks)\n  - one\n  - t2\n  - Task\n  - ... +2 more"},
        {"delegate_to_swarm", {{"tasks", Json::array({{{"description", ""}}})}}, "→ swarm Swarm (1 tasks)\n  - "},
        {"delegate_to_swarm", {{"tasks", "not json"}}, "→ swarm Swarm (0 tasks)\n"},
        {"multi_edit", {{"a", std::string(45, 'x')}, {"b", true}, {"c", 3}}, "a=" + std::string(30, 'x') + ", b=True"},
        {"memory_list", Json::object(), ""},
        {"browser_click", Json::array({1}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tool_call_summary(c.tool, c.args), c.expected) << c.tool << c.args.dump();
}

// Values shown within the tool line show their line breaks as a mark; only a
// command and the swarm's list keep theirs (the renderer adds the gutter).
TEST(ToolCallSummary, LineBreaksInValuesShowAsAMark) {
    // Holds the three line breaks under test: a newline, U+2028 and U+2029. The literal is split
    // because a hex escape takes in every hex digit that follows, so the letters c and d would be
    // read as part of it.
    const std::string breaks =
        "a\nb\xe2\x80\xa8"
        "c\xe2\x80\xa9"
        "d";
    const std::string marked =
        "a\xe2\x86\xb5"
        "b\xe2\x86\xb5"
        "c\xe2\x86\xb5"
        "d";
    struct Case {
        std::string tool;
        Json args;
        std::string expected;
    };
    // The bash command keeps its newline, but U+2028 and U+2029 become marks there too, and ESC
    // and BEL show as ^[ and ^G. In the memory_read case the argument's name is marked as well as
    // its value.
    const std::vector<Case> cases = {
        {"read",
         {{"file_path", "notes.txt\n    \xe2\x97\x8f bash  ls -la"}},
         "notes.txt\xe2\x86\xb5    \xe2\x97\x8f bash  ls -la"},
        {"write", {{"file_path", breaks}}, marked},
        {"grep", {{"pattern", breaks}}, "\"" + marked + "\""},
        {"glob", {{"pattern", breaks}}, "\"" + marked + "\""},
        {"web_search", {{"query", breaks}}, "\"" + marked + "\""},
        {"skill", {{"skill_name", breaks}}, "/" + marked},
        {"memory_read", {{breaks, breaks}}, marked + "=" + marked},
        {"bash",
         {{"command", breaks + "\x1b]0;t\x07"}},
         "a\nb\xe2\x86\xb5"
         "c\xe2\x86\xb5"
         "d^[]0;t^G"},
        {"delegate_to_swarm",
         {{"tasks", Json::array({{{"description", breaks}}})}},
         "\xe2\x86\x92 swarm Swarm (1 tasks)\n  - " + marked},
    };
    for (const Case& c : cases) EXPECT_EQ(tool_call_summary(c.tool, c.args), c.expected) << c.tool << c.args.dump();
    // A tool name without a theme colour still has its line break marked.
    EXPECT_EQ(format_tool_name("x\ny"), (common::Span{"x\xe2\x86\xb5y", {}}));
}

TEST(FormatToolName, UsesTheThemeColourOrNone) {
    const ui::Palette& theme = ui::palette();
    const ui::Style* bash = theme.tool_color("bash");
    // Must stop the test when null, because the next line dereferences the pointer.
    ASSERT_NE(bash, nullptr);
    EXPECT_EQ(format_tool_name("bash"), (*bash)("bash"));
    EXPECT_EQ(format_tool_name("no_such_tool"), (common::Span{"no_such_tool", {}}));
}

TEST(ThinkingViewer, ShowsTheLatestThinkingIndented) {
    const ui::Palette& theme = ui::palette();
    std::vector<std::string> printed;
    const ThinkingViewer::StyledPrintFn capture = [&](const common::StyledText& line) {
        printed.push_back(common::encode_styled(line));
    };
    const std::string muted = theme.MUTED.sgr(), reset = "\x1b[0m";
    ThinkingViewer viewer;
    // With nothing stored yet, show prints a single notice instead of the framed text.
    viewer.show(capture);
    EXPECT_EQ(printed, (std::vector<std::string>{"\n  " + muted + "No thinking content available for this response" +
                                                 reset + "\n"}));
    printed.clear();
    // Toggling first sets is_expanded, so the false expected below proves that storing new
    // thinking collapses the viewer again.
    viewer.toggle();
    viewer.store("a\n\nb\n");
    EXPECT_FALSE(viewer.is_expanded);
    viewer.show(capture);
    ASSERT_EQ(printed.size(), 5u);
    EXPECT_EQ(printed[1], muted + "  thinking (expanded):" + reset);
    // Each line is indented by two spaces, blank ones too. The stored text ends in a newline,
    // which leaves an empty last line, and that is indented as well.
    EXPECT_EQ(printed[3], muted + "  a\n  \n  b\n  " + reset);
    EXPECT_EQ(printed[4], "  " + muted + ui::repeat("─", 60) + reset + "\n");
    // toggle returns the new state: collapsed by store, so now expanded.
    EXPECT_TRUE(viewer.toggle());
}

TEST(ThinkingViewer, TheModelsControlsShowAndTheStoredTextStaysWhole) {
    ThinkingViewer viewer;
    // The bytes C2 9B are U+009B, the single-character form of ESC followed by "[", which is why
    // it shows as ^[[ below. The literal is split so that the 6 is not read as part of the escape.
    viewer.store(
        "a\x1b]0;t\x07\nb\xc2\x9b"
        "6n");
    std::string shown;
    viewer.show([&](const common::StyledText& line) { shown += common::encode_styled(line) + "\n"; });
    EXPECT_NE(shown.find("  a^[]0;t^G\n  b^[[6n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b]"), std::string::npos);
    // Controls are replaced only in what is shown; the stored text keeps the model's own bytes.
    EXPECT_EQ(viewer.thinking_content,
              "a\x1b]0;t\x07\nb\xc2\x9b"
              "6n");
}

}  // namespace
}  // namespace vantu::agent
