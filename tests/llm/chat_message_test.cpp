#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "llm/chat_message.hpp"

namespace vantu::llm {
namespace {

std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Session lines as the store writes them, with members the message type does not know.
TEST(ChatMessageRecord, StoredLinesComeBackByteForByteWithUnknownMembersInPlace) {
    const std::vector<std::string> lines = {
        R"({"role": "user", "content": "hi", "timestamp": "2026-12-16T04:27:11.123456"})",
        R"({"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{\"command\": \"ls\"}"}}], "timestamp": "2026-12-16T04:27:12"})",
        R"({"role": "tool", "timestamp": "2026-12-16T04:27:13", "tool_call_id": "c1", "name": "bash", "content": "{\"success\": true}", "origin": {"b": 1, "a": [2, null]}})",
        R"({"timestamp": "x", "role": "system", "content": null, "tool_calls": null})",
        R"({"role": "assistant", "content": "caf\u00e9", "tool_calls": [{"id": 7, "type": "function", "function": {"name": "read", "arguments": "", "extra": true}, "index": 0}]})",
        R"({"content": "no role at all", "seen": false})",
        R"({"role": "assistant", "content": "", "reasoning_content": "read with the record", "timestamp": "t"})",
    };
    for (const std::string& line : lines) {
        const Json record = Json::parse(line);
        const ChatMessage message = ChatMessage::from_json(record);
        EXPECT_EQ(common::dumps(message.to_stored_json()), line);
        EXPECT_EQ(common::dumps(message.to_json()), line);
    }
}

TEST(ChatMessageRecord, AChangedMemberIsWrittenInItsPlaceBesideTheUnknownOnes) {
    const Json record = Json::parse(
        R"({"role": "assistant", "timestamp": "t", "content": "old", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{}"}, "index": 3}]})");
    ChatMessage message = ChatMessage::from_json(record);
    message.content = "new";
    message.reasoning_content = "thought";
    EXPECT_EQ(
        common::dumps(message.to_stored_json()),
        R"({"role": "assistant", "timestamp": "t", "content": "new", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{}"}, "index": 3}]})");
    EXPECT_EQ(keys_of(message.to_json()),
              (std::vector<std::string>{"role", "timestamp", "content", "tool_calls", "reasoning_content"}));

    message.tool_calls->front().function.arguments = "{\"a\": 1}";
    EXPECT_EQ(
        message.to_json()["tool_calls"][0],
        Json::parse(R"({"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{\"a\": 1}"}})"));
    message.tool_calls.reset();
    EXPECT_EQ(keys_of(message.to_stored_json()), (std::vector<std::string>{"role", "timestamp", "content"}));
}

TEST(ChatMessageRecord, ContentThatIsAListOfPartsSurvives) {
    const Json parts = Json::parse(
        R"([{"type": "text", "text": "What is this?"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,aGk="}}])");
    ChatMessage made;
    made.role = "user";
    made.content = parts;
    EXPECT_EQ(made.to_json(), Json({{"role", "user"}, {"content", parts}}));
    EXPECT_EQ(made.text(), "");

    const ChatMessage read = ChatMessage::from_json(made.to_json());
    EXPECT_EQ(read.content, parts);
    EXPECT_EQ(read, made);
    EXPECT_EQ(to_json(conversation_from_json(Json::array({made.to_json()}))), Json::array({made.to_json()}));
}

TEST(ChatMessageShapes, KeysComeInTheOrderOfEachShape) {
    const ToolCall call{"c1", "function", {"bash", "{\"command\": \"ls\"}"}};
    struct Case {
        const char* shape;
        ChatMessage message;
        std::vector<std::string> keys;
        std::vector<std::string> stored_keys;
    };
    const std::vector<Case> cases = {
        {"user", ChatMessage::user("hi"), {"role", "content"}, {"role", "content"}},
        {"answer", ChatMessage::assistant("done"), {"role", "content"}, {"role", "content"}},
        {"summary", ChatMessage::system("earlier"), {"role", "content"}, {"role", "content"}},
        {"calls",
         ChatMessage::assistant_calls("", {call}, "Executing tool call."),
         {"role", "content", "tool_calls", "reasoning_content"},
         {"role", "content", "tool_calls"}},
        {"tool",
         ChatMessage::tool("c1", "bash", ToolResult(Json{{"success", true}})),
         {"role", "tool_call_id", "name", "content"},
         {"role", "tool_call_id", "name", "content"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keys_of(c.message.to_json()), c.keys) << c.shape;
        EXPECT_EQ(keys_of(c.message.to_stored_json()), c.stored_keys) << c.shape;
        EXPECT_EQ(ChatMessage::from_json(c.message.to_json()), c.message) << c.shape;
    }
    EXPECT_EQ(cases[3].message.to_json()["tool_calls"][0], call.to_json());
    EXPECT_EQ(ToolCall::from_json(call.to_json()), call);
}

// Messages are equal when their members are, the unknown ones of a message read
// from a record included, whatever order the record kept them in.
TEST(ChatMessageEquality, ComparesEveryMemberTheUnknownOnesIncluded) {
    const auto read = [](const char* text) { return ChatMessage::from_json(Json::parse(text)); };
    struct Case {
        const char* name;
        ChatMessage a;
        ChatMessage b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"read and made alike", read(R"({"role": "user", "content": "hi"})"), ChatMessage::user("hi"), true},
        {"members in another order", read(R"({"content": "hi", "x": 1, "role": "user", "y": [2]})"),
         read(R"({"y": [2], "role": "user", "x": 1, "content": "hi"})"), true},
        {"an unknown member differs", read(R"({"role": "user", "content": "hi", "x": 1})"),
         read(R"({"role": "user", "content": "hi", "x": 2})"), false},
        {"an unknown member only on one side", read(R"({"role": "user", "content": "hi", "x": 1})"),
         ChatMessage::user("hi"), false},
        {"other unknown members, as many", read(R"({"role": "user", "content": "hi", "x": 1})"),
         read(R"({"role": "user", "content": "hi", "y": 1})"), false},
        {"content differs", ChatMessage::user("hi"), ChatMessage::user("ho"), false},
        {"role differs", ChatMessage::user("hi"), ChatMessage::assistant("hi"), false},
        {"reasoning differs", ChatMessage::assistant_calls("t", {}, "a"), ChatMessage::assistant_calls("t", {}, "b"),
         false},
        {"calls differ", ChatMessage::assistant_calls("t", {ToolCall{"c1", "function", {"read", "{}"}}}, ""),
         ChatMessage::assistant_calls("t", {ToolCall{"c2", "function", {"read", "{}"}}}, ""), false},
        {"tool answers alike", ChatMessage::tool("c1", "read", "out"),
         read(R"({"role": "tool", "tool_call_id": "c1", "name": "read", "content": "out"})"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
    // A member changed after reading makes the message differ from the one read.
    ChatMessage changed = read(R"({"role": "user", "content": "hi", "x": 1})");
    const ChatMessage original = changed;
    EXPECT_EQ(changed, original);
    changed.content = "ho";
    EXPECT_NE(changed, original);
}

TEST(ToolCallRecord, IncompleteRecordsAreRefusedAndOtherValuesPrinted) {
    EXPECT_THROW(ToolCall::from_json(Json{{"id", "x"}, {"type", "function"}}), std::exception);
    EXPECT_THROW(ToolCall::from_json(Json{{"id", "x"}, {"type", "function"}, {"function", {{"name", "a"}}}}),
                 std::exception);
    EXPECT_THROW(ChatMessage::from_json(Json::array()), std::exception);
    const ToolCall printed = ToolCall::from_json(
        Json{{"id", 7}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", nullptr}}}});
    EXPECT_EQ(printed.id, "7");
    EXPECT_EQ(printed.function.arguments, "None");
}

TEST(ToolResultRecord, KeepsTheToolsOwnFieldsInOrderAsOneAsciiLine) {
    const ToolResult result(Json::parse(R"({"success": true, "path": "caf\u00e9", "lines": 3, "hint": "h"})"));
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.to_text(), R"({"success": true, "path": "caf\u00e9", "lines": 3, "hint": "h"})");
    EXPECT_EQ(result.field("lines"), 3);
    EXPECT_TRUE(result.field("missing").is_null());

    const ToolResult failed = ToolResult::failure("Unknown tool: x");
    EXPECT_FALSE(failed.success());
    EXPECT_EQ(failed.to_text(), R"({"success": false, "error": "Unknown tool: x"})");
    EXPECT_FALSE(ToolResult(Json{{"success", 1}}).success());
    EXPECT_FALSE(ToolResult(Json::array()).success());
}

}  // namespace
}  // namespace vantu::llm
