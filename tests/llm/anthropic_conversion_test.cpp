// The conversions of the direct path into the Anthropic Messages format: orphan
// tool calls cleaned away, messages and blocks, compaction summaries, tools, and
// the malformed inputs that must fail before anything is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "common/json_text.hpp"
#include "llm/anthropic_conversion.hpp"

namespace vantu::llm {
namespace {

// Each test parses literal JSON with j, runs it through one conversion and compares the result
// with literal JSON, in most places as dumped text, so that key order counts as well as values.
// The first tests pin down the value conversions one at a time: cleaning, messages, tools and the
// reply back. The last test then takes those conversions as the measure for the writer that works
// straight from typed messages: both_forms runs one conversation through both and keeps each
// side's text, system prompt and failure. The tests share no state, and every one builds its own
// input.
Json j(const char* text) { return Json::parse(text); }

// Calls and results are matched by id. Call a has a result and stays, while b, c and d have none
// and go. The results for zzz and without an id answer no call, so they go too.
TEST(AnthropicConversion, CleansUnansweredCallsAndOrphanResults) {
    const Json input = j(R"([
        {"role": "user", "content": "go"},
        {"role": "assistant", "content": "two calls", "reasoning_content": "r", "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{}"}},
            {"id": "b", "type": "function", "function": {"name": "g", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "a", "content": "A"},
        {"role": "tool", "tool_call_id": "zzz", "content": "orphan"},
        {"role": "assistant", "content": "said something", "reasoning_content": "r",
         "tool_calls": [{"id": "c", "function": {"name": "h"}}]},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "d", "function": {"name": "h"}}]},
        {"role": "tool", "content": "no id"}
    ])");
    const Json copy = input;
    // The first assistant message keeps its reasoning_content because call a is left in it. The
    // second loses its calls and reasoning but keeps its text. The third had empty content and one
    // unanswered call, so nothing is left of it and the whole message goes.
    const Json expected = j(R"([
        {"role": "user", "content": "go"},
        {"role": "assistant", "content": "two calls", "reasoning_content": "r", "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "a", "content": "A"},
        {"role": "assistant", "content": "said something"}
    ])");
    EXPECT_EQ(clean_orphan_tool_calls(input).dump(), expected.dump());
    EXPECT_EQ(input, copy) << "the caller's list is unchanged";
}

// Matching does not depend on position: a result standing before its call still answers it, and a
// second result for the same id is not treated as an orphan. Nothing may be dropped here, so the
// output equals the input, null content included.
TEST(AnthropicConversion, ResultsMayComeFirstAndTwoResultsBothStay) {
    const Json input = j(R"([
        {"role": "tool", "tool_call_id": "a", "content": "1"},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "a", "function": {"name": "f"}}]},
        {"role": "tool", "tool_call_id": "a", "content": "2"}
    ])");
    EXPECT_EQ(clean_orphan_tool_calls(input), input);
}

// Seven answered calls cover the forms arguments can take. Arguments that are blank, not JSON, or
// JSON other than an object (7, an array, a quoted text) all become an empty input object, so a
// badly formed call still gives a valid block. The arguments of call 7 hold an escaped lone
// surrogate; the doubled backslash keeps it as plain characters through the outer parse, so it is
// first decoded when the arguments themselves are parsed.
TEST(AnthropicConversion, MessagesAndBlocks) {
    const Json input = j(R"([
        {"role": "system", "content": "first"},
        {"role": "user", "content": "q"},
        {"role": "system", "content": "last"},
        {"role": "assistant", "content": "calling", "tool_calls": [
            {"id": "1", "function": {"name": "a", "arguments": "{\"x\": [1, 2]}"}},
            {"id": "2", "function": {"name": "b", "arguments": "   "}},
            {"id": "3", "function": {"arguments": "not json"}}]},
        {"role": "tool", "tool_call_id": "1", "content": "r1", "name": "a"},
        {"role": "tool", "tool_call_id": "2"},
        {"role": "tool", "tool_call_id": "3", "content": "r3"},
        {"role": "user", "content": "next"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "4", "function": {"name": "c", "arguments": "7"}},
            {"id": "5", "function": {"name": "d", "arguments": "[{\"a\": 1}]"}},
            {"id": "6", "function": {"name": "e", "arguments": "\"text\""}},
            {"id": "7", "function": {"name": "f", "arguments": "{\"p\": \"a\\udc9bb\"}"}}]},
        {"role": "tool", "tool_call_id": "4", "content": "r4"},
        {"role": "tool", "tool_call_id": "5", "content": "r5"},
        {"role": "tool", "tool_call_id": "6", "content": "r6"},
        {"role": "tool", "tool_call_id": "7", "content": "r7"},
        {"role": "assistant", "content": "done"},
        {"role": "other", "content": "skipped"}
    ])");
    const auto [system, messages] = convert_messages_to_anthropic(input);
    // The first system message is handed back apart from the list; a later one stays in its place
    // as a user message, as "last" does below.
    EXPECT_EQ(system, "first");
    // Results that follow one another are gathered into a single user message: r1 to r3 share one,
    // r4 to r7 another. A missing name or result content becomes an empty string, empty assistant
    // content gives no text block, and the role "other" leaves no message.
    const Json expected = j(R"([
        {"role": "user", "content": "q"},
        {"role": "user", "content": "last"},
        {"role": "assistant", "content": [
            {"type": "text", "text": "calling"},
            {"type": "tool_use", "id": "1", "name": "a", "input": {"x": [1, 2]}},
            {"type": "tool_use", "id": "2", "name": "b", "input": {}},
            {"type": "tool_use", "id": "3", "name": "", "input": {}}]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "1", "content": "r1"},
            {"type": "tool_result", "tool_use_id": "2", "content": ""},
            {"type": "tool_result", "tool_use_id": "3", "content": "r3"}]},
        {"role": "user", "content": "next"},
        {"role": "assistant", "content": [{"type": "tool_use", "id": "4", "name": "c", "input": {}},
            {"type": "tool_use", "id": "5", "name": "d", "input": {}},
            {"type": "tool_use", "id": "6", "name": "e", "input": {}},
            {"type": "tool_use", "id": "7", "name": "f", "input": {"p": "a\ufffdb"}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "4", "content": "r4"},
            {"type": "tool_result", "tool_use_id": "5", "content": "r5"},
            {"type": "tool_result", "tool_use_id": "6", "content": "r6"},
            {"type": "tool_result", "tool_use_id": "7", "content": "r7"}]},
        {"role": "assistant", "content": "done"}
    ])");
    EXPECT_EQ(messages.dump(), expected.dump());
}

// After a compaction the summary is a second system message and the kept messages
// may open with the assistant's call.
TEST(AnthropicConversion, SummaryAfterThePromptAndAnAssistantOpening) {
    const Json compacted = j(R"([
        {"role": "system", "content": "P"},
        {"role": "system", "content": "S"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "t", "function": {"name": "ls", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "t", "content": "r"}
    ])");
    const auto [system, messages] = convert_messages_to_anthropic(compacted);
    EXPECT_EQ(system, "P");
    // The checks below index into the list, so a wrong size has to end the test here.
    ASSERT_EQ(messages.size(), 3u);
    // The summary, now a user message, opens the list before the assistant's call, so no
    // placeholder is put in front and the size is 3.
    EXPECT_EQ(messages[0], j(R"({"role": "user", "content": "S"})"));
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[2]["role"], "user");
    EXPECT_EQ(messages[2]["content"][0]["type"], "tool_result");

    // With no system message and an assistant opening, a placeholder user message is put in front,
    // so two messages become three. The missing prompt is null, not an empty string.
    const auto [no_system, opened] = convert_messages_to_anthropic(j(R"([{"role": "assistant", "content": "a"},
        {"role": "user", "content": "u"}])"));
    EXPECT_TRUE(no_system.is_null());
    EXPECT_EQ(opened.dump(), j(R"([{"role": "user", "content": "[Previous conversation truncated due to length.]"},
        {"role": "assistant", "content": "a"}, {"role": "user", "content": "u"}])")
                                 .dump());
}

TEST(AnthropicConversion, EmptyAndSystemless) {
    // An empty list stays empty: the placeholder is for a list that opens with the assistant. The
    // bindings are not const because std::tie assigns the second result to them.
    auto [system, messages] = convert_messages_to_anthropic(Json::array());
    EXPECT_TRUE(system.is_null());
    EXPECT_EQ(messages, Json::array());
    std::tie(system, messages) = convert_messages_to_anthropic(j(R"([{"role": "user", "content": "x"}])"));
    EXPECT_TRUE(system.is_null());
}

TEST(AnthropicConversion, MalformedInputsFail) {
    // In order: an entry that is no object, a call without an id, a null function, and arguments
    // given as an object instead of text. The last two calls have a result, so they are not
    // orphans that cleaning could remove before the fault is met.
    for (const char* bad : {
             R"(["not a record"])",
             R"([{"role": "assistant", "tool_calls": [{"function": {"name": "f"}}]}])",
             R"([{"role": "assistant", "tool_calls": [{"id": "1", "function": null}]},
                 {"role": "tool", "tool_call_id": "1"}])",
             R"([{"role": "assistant", "tool_calls": [{"id": "1", "function": {"arguments": {"a": 1}}}]},
                 {"role": "tool", "tool_call_id": "1"}])",
         }) {
        EXPECT_ANY_THROW(convert_messages_to_anthropic(j(bad))) << bad;
    }
    // A tool of type function needs both its function object and a name in it. The description and
    // the parameters may be missing, as the next test shows.
    EXPECT_ANY_THROW(convert_tools_to_anthropic(j(R"([{"type": "function"}])")));
    EXPECT_ANY_THROW(convert_tools_to_anthropic(j(R"([{"type": "function", "function": {"description": "d"}}])")));
}

// Tool a shows parameters carried over unchanged under the key input_schema. The retrieval entry
// is skipped without an error. Tool b has a name alone and gets an empty description and an object
// schema without properties.
TEST(AnthropicConversion, Tools) {
    const Json tools = j(R"([
        {"type": "function", "function": {"name": "a", "description": "A",
            "parameters": {"type": "object", "properties": {"p": {"type": "string"}}, "required": ["p"]}}},
        {"type": "retrieval", "function": {"name": "skip"}},
        {"type": "function", "function": {"name": "b"}}
    ])");
    const Json expected = j(R"([
        {"name": "a", "description": "A",
         "input_schema": {"type": "object", "properties": {"p": {"type": "string"}}, "required": ["p"]}},
        {"name": "b", "description": "", "input_schema": {"type": "object", "properties": {}}}
    ])");
    EXPECT_EQ(convert_tools_to_anthropic(tools).dump(), expected.dump());
}

// Thinking blocks and blocks without a type are left out; a call without input has "{}".
TEST(AnthropicConversion, WholeReplyBack) {
    // The expected side is compared as exact text. It has a content string even when the reply has
    // no usable blocks, and tool_calls appears only where a call was found. Content that is not a
    // list of blocks counts as empty and does not fail.
    const struct {
        const char* reply;
        const char* expected;
    } cases[] = {
        {R"({})", R"({"content":""})"},
        {R"({"content": "not blocks"})", R"({"content":""})"},
        {R"({"content": [{"text": "untyped"}, {"type": "thinking", "thinking": "t"}, {"type": "text", "text": "A"}]})",
         R"({"content":"A"})"},
        {R"({"content": [{"type": "tool_use", "id": "t1", "name": "ls"}]})",
         R"({"content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{}"}}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_reply_from_anthropic(j(c.reply)).dump(), c.expected) << c.reply;
    // A missing input is filled in, but a missing id is an error: a later result could not be
    // matched to the call.
    EXPECT_ANY_THROW(convert_reply_from_anthropic(j(R"({"content": [{"type": "tool_use", "name": "ls"}]})")));
}

// ---- the conversion written from typed messages ----

// What write_anthropic_messages gives next to what the value conversion of the
// same messages' record forms gives: the text and system prompt, or the failure.
struct BothForms {
    std::string written, converted;
    // These start as null and stay null when there is no system prompt or the conversion fails, so
    // two sides without a prompt compare equal.
    Json written_system, converted_system;
    std::string written_failure, converted_failure;
};

// Each way has its own try block, so a failure in the first does not keep the second from running
// and both failure texts can be compared. A failure text stays empty when nothing was thrown.
BothForms both_forms(const Conversation& messages) {
    BothForms forms;
    try {
        const Json* system = nullptr;
        // The text comes back from make, while the system prompt leaves the lambda through the
        // captured pointer, which stays null when there is none.
        forms.written =
            common::JsonText::make([&](common::JsonText& out) { system = write_anthropic_messages(out, messages); });
        // The prompt is copied, so the returned forms do not point into the conversation.
        if (system) forms.written_system = *system;
    } catch (const std::exception& failure) {
        forms.written_failure = failure.what();
    }
    try {
        // The record forms are made inside the try block, so a failure in to_json counts as a
        // failure of this side.
        auto [system, converted] = convert_messages_to_anthropic(to_json(messages));
        forms.converted = common::dumps(converted);
        forms.converted_system = std::move(system);
    } catch (const std::exception& failure) {
        forms.converted_failure = failure.what();
    }
    return forms;
}

// The arguments go through dumps as a JSON string, which adds the quotes and escapes: {"x": 1} is
// written as "{\"x\": 1}". The id is pasted in as it is, so it must hold nothing that needs
// escaping.
std::string arguments_call(const std::string& id, const std::string& arguments) {
    return R"({"id": ")" + id + R"(", "type": "function", "function": {"name": "f", "arguments": )" +
           common::dumps(Json(arguments)) + "}}";
}

// Records read as a session file gives them, each call answered.
Conversation calls_with_arguments(const std::vector<std::string>& arguments) {
    std::string calls, results;
    // Call i gets the id "c" plus i and one result with that id, so no call is dropped as
    // unanswered. The comma comes before every call but the first; each result starts with one
    // because it follows the assistant message.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string id = "c" + std::to_string(i);
        calls += (i ? ", " : "") + arguments_call(id, arguments[i]);
        results += R"(, {"role": "tool", "tool_call_id": ")" + id + R"(", "name": "f", "content": "ok"})";
    }
    return conversation_from_json(
        j((R"([{"role": "user", "content": "go"}, {"role": "assistant", "content": "", "tool_calls": [)" + calls +
           "]}" + results + "]")
              .c_str()));
}

// No expected output is spelled out here: the value conversion, checked by the tests above, is the
// measure. A new case needs just a name and a conversation.
TEST(AnthropicConversion, TypedMessagesAreWrittenAsTheirRecordFormsConvert) {
    std::vector<std::pair<std::string, Conversation>> cases;
    const auto records = [&](const char* name, const char* text) {
        cases.emplace_back(name, conversation_from_json(j(text)));
    };
    records("plain turns", R"([{"role": "system", "content": "You are vantu."}, {"role": "user", "content": "hi"},
        {"role": "assistant", "content": "Hello \u00e9 \ud83d\ude00"}, {"role": "user", "content": "bye"}])");
    records("an image", R"([{"role": "user", "content": [
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}},
        {"type": "text", "text": "what is it?"}]}])");
    // Calls b, d and e have no result and zzz has no call. With zzz and the emptied d message
    // gone, "A" and "A again" become neighbours, and the unknown role stands before the next
    // result, so both ways must agree on where a group of results begins and ends.
    records("calls cleaned and grouped", R"([
        {"role": "user", "content": "go"},
        {"role": "assistant", "content": "two calls", "reasoning_content": "r", "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{}"}},
            {"id": "b", "type": "function", "function": {"name": "g", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "a", "name": "f", "content": "A"},
        {"role": "tool", "tool_call_id": "zzz", "content": "orphan"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "d", "type": "function",
            "function": {"name": "h", "arguments": ""}}]},
        {"role": "tool", "tool_call_id": "a", "content": "A again"},
        {"role": "other", "content": "passed over"},
        {"role": "tool", "tool_call_id": "a", "content": "after the other"},
        {"role": "assistant", "content": "said something", "tool_calls": [{"id": "e", "type": "function",
            "function": {"name": "h", "arguments": "{}"}}]},
        {"role": "user", "content": "next"}])");
    // The result comes before its call and has no content, and the call's message has null
    // content, so missing and null both have to be handled alike.
    records("results first and no content", R"([
        {"role": "tool", "tool_call_id": "a"},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "a", "type": "function",
            "function": {"name": "f", "arguments": "{\"x\": 1}"}}]}])");
    records("a summary after the prompt, opening with the assistant", R"([
        {"role": "system", "content": "P"}, {"role": "system", "content": "S"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "t", "type": "function",
            "function": {"name": "ls", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "t", "content": "r"}])");
    // An empty prompt is not the same as no prompt: the writer's pointer tells them apart, and the
    // comparison of the system values fails if one side mixes them up.
    records("an empty prompt", R"([{"role": "system", "content": ""}, {"role": "user", "content": "x"}])");
    records("a prompt of parts", R"([{"role": "system", "content": [{"type": "text", "text": "P",
        "cache_control": {"type": "ephemeral"}}]}, {"role": "user", "content": "x", "cache_control": 1}])");
    // Ids and names may be numbers, a result's content may be an object, and unknown keys may be
    // present. The numeric id 7 has to match between call and result just as the text "8" does.
    records("calls as other programs store them", R"([
        {"role": "user", "content": "go", "extra": true},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": 7, "function": {"name": "bash", "arguments": "{\"command\": \"ls\"}"}, "index": 0},
            {"id": "8", "function": {"name": 9, "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": 7, "content": "one"},
        {"role": "tool", "tool_call_id": "8", "content": {"success": true}}])");
    records("no roles", R"([{"content": "x"}, {"role": 5, "content": "y"}, {"role": "user", "content": "z"}])");
    // These are the inputs where writing arguments directly could drift from parsing and dumping
    // them: number forms up to 18446744073709551615, the largest unsigned 64-bit value, and 1e400,
    // which no double can hold; keys repeated at the outer and inner level; lone surrogates; raw
    // and escaped characters; text after the closing brace; nesting 600 deep on its own and 300
    // deep inside an object; and loose whitespace.
    cases.emplace_back(
        "arguments of every kind",
        calls_with_arguments(
            {"{\"x\": [1, 2.5, -0, 1e300, 18446744073709551615, -3, true, null]}", "   ", "", "not json", "[1, 2]", "7",
             "\"text\"", "{} trailing", "{\"a\": 1, \"b\": {\"c\": 2, \"c\": 3}, \"a\": 4}", "{\"big\": 1e400}",
             "{\"p\": \"a\\udc9bb\\ud83d\"}", "{\"e\": \"\\u00e9\\n\\t\\\"\"}",
             "{\"raw\": \"\xc3\xa9\xf0\x9f\x98\x80\"}", std::string(600, '[') + std::string(600, ']'),
             "{\"deep\": " + std::string(300, '[') + std::string(300, ']') + "}", " \n{\"spaced\" :\t{ } } \n"}));

    // This conversation is put together with the message constructors instead of being read from
    // records, so it covers messages that had no JSON form beforehand.
    Conversation typed = {ChatMessage::system("prompt"), ChatMessage::user("run it")};
    typed.push_back(
        ChatMessage::assistant_calls("", {ToolCall{"t1", "function", {"bash", "{\"command\":\"ls\"}"}}}, "thinking"));
    typed.push_back(ChatMessage::tool("t1", "bash", ToolResult(j(R"({"success": true, "output": "a\nb"})"))));
    typed.push_back(ChatMessage::from_reply(j(R"({"role": "assistant", "content": "done"})")));
    cases.emplace_back("made here", typed);

    // Messages are read from records and then edited, so output still showing the old arguments or
    // content would differ from the other side. Index 0 is the user's message, 1 the call and 2
    // its result.
    Conversation changed = calls_with_arguments({"{\"old\": 1}"});
    changed[1].tool_calls->front().function.arguments = "{\"new\": 2}";
    changed[2] = changed[2].with_content(Json("changed"));
    // This is the id calls_with_arguments gives the first call, so the edited result still answers
    // it and the call is kept.
    changed[2].tool_call_id = "c0";
    cases.emplace_back("changed since read", changed);

    // The call is answered, so cleaning does not remove it and its numeric arguments reach the
    // conversion, where both ways must fail with the same words.
    cases.emplace_back("arguments that are not text",
                       conversation_from_json(j(R"([{"role": "assistant", "content": "", "tool_calls": [
                           {"id": "1", "type": "function", "function": {"name": "f", "arguments": 5}}]},
                           {"role": "tool", "tool_call_id": "1", "content": "r"}])")));
    cases.emplace_back("nothing", Conversation{});

    for (const auto& [name, conversation] : cases) {
        SCOPED_TRACE(name);
        const BothForms forms = both_forms(conversation);
        EXPECT_EQ(forms.written_failure, forms.converted_failure);
        // Two sides failing alike would leave two empty texts that compare equal, so the expected
        // failure is named: one case must fail with this message and the others must not fail.
        EXPECT_EQ(forms.written_failure,
                  name == "arguments that are not text" ? "tool call arguments are not text" : "");
        EXPECT_EQ(forms.written, forms.converted);
        EXPECT_EQ(forms.written_system, forms.converted_system);
    }
}
}  // namespace
}  // namespace vantu::llm
