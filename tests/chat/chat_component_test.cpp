/*
 * Runs a MultiTurnChat node against a fake model server and checks it from four sides: the
 * returned end record, the callback events, the saved messages and the request bodies. One table
 * holds the conversation cases; a row queues server replies and user inputs, then drives prep,
 * exec and post in that order. A row states the final conversation once, and the expected requests
 * and saves are cut from it as slices. The remaining tests cover exact request bytes, odd reply
 * shapes, refusals in prep, a missing client and signals raised during a tool call.
 */
#include "chat/chat_component.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/chat_test_support.hpp"
#include "chat/recording_callbacks.hpp"
#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/whole_reply_cases.hpp"

namespace vantu::chat {
namespace {

using testing::calls_reply;
using testing::completion;
using testing::RecordingCallbacks;
using testing::text_reply;
using testing::tool_call;

// Repeats the node's default prompt word for word, so a change to that default has to be made here
// too. It is expected when the prompt passed in is nullopt and also when it is an empty string.
const std::string kSystem = "You are a helpful assistant that can use tools to help users.";

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }
// Content is an explicit null rather than a left-out key, because the JSON comparisons below treat
// the two as different.
Json assistant_calls(const Json& calls) {
    return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
}
// The content is a string even when it holds JSON, so key order and spacing inside it count when
// messages are compared.
Json tool(const std::string& id, const std::string& name, const std::string& content) {
    return Json{{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}};
}
// Text of the tool result the node writes itself for a call that threw, was refused or was not
// run. Here "error" comes before "success", while an executor's own failed map keeps the order it
// was built in.
std::string failure(const std::string& error) { return common::dumps(Json{{"error", error}, {"success", false}}); }

// Takes the error text from the parser itself, so the expectations do not hard-code the JSON
// library's wording. Text that parses yields an empty string, which would leave the expected error
// with its prefix alone.
std::string parser_message(const std::string& text) {
    try {
        common::parse_json(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The rows fill this struct by position, so a new field belongs at the end with a default, or the
// existing rows have to change. Rows without an error can stop after `turns`.
struct RunCase {
    std::string name;
    std::vector<fakes::Reply> replies;
    std::vector<std::string> inputs;
    // Null selects the node's built-in executor, which answers with a "Tool read called with args"
    // message.
    ToolExecutor executor = nullptr;
    // The limit counts model replies, not user inputs: with 2, two tool-call replies use it up
    // before the user is prompted. With 0 the task is still added, but no request is sent.
    long long max_turns = kDefaultMaxTurns;
    // Handed to the callbacks as the stored conversation. When it is not empty the node resumes
    // from it, and the task "Say hi" is not added.
    Json history = Json::array();
    Json messages;                  // the conversation at the end
    // {1, 3} means two requests: the first carries the user message, the second also the
    // assistant's tool call and the tool's answer. The length doubles as the expected number of
    // requests.
    std::vector<std::size_t> sent;  // messages of `messages` sent with each request
    std::vector<std::string> events;
    std::string status;
    // Failed and blank replies count as turns too: a 500 answer gives 1, three blank replies give
    // 3.
    int turns = 0;
    // nullopt demands that the end record has no "error" key, while "" demands a key with empty
    // text, as when input ends at the prompt.
    std::optional<std::string> error = std::nullopt;  // the end record's "error"; a prefix when it ends in "…"
};

const Json kCall1 = tool_call("call_1", "read", R"({"path": "a.txt"})");

// Blank replies are not added to the conversation, so a retry sends the same single message again,
// hence {1, 1, 1}. Two in a row are survived; the third ends the run in error. An input of "" is a
// real user message, whereas bye, exit, quit and done end the run, also when written Bye or QUIT,
// and stay out of the conversation.
std::vector<RunCase> run_cases() {
    // The bad call sits in the middle so that one row covers three outcomes: c1 runs, c2 fails to
    // parse and ends the run, c3 is answered without being run. Each call still gets its tool
    // message, so the conversation holds no unanswered call.
    const Json three = Json::array({tool_call("c1", "read", R"({"path": "a"})"), tool_call("c2", "read", "{bad"),
                                    tool_call("c3", "read", R"({"path": "c"})")});
    // Expected in three places: the tool message of c2, the error event and the end record. No
    // "tool start" event is expected for c2, since parsing fails first.
    const std::string invalid = "Invalid tool arguments for read: " + parser_message("{bad");
    // The argument map appears inside the message with single quotes, although the arguments
    // arrived as JSON with double quotes. That inner text is compared literally.
    const std::string builtin_c1 =
        common::dumps(Json{{"success", true}, {"message", "Tool read called with args: {'path': 'a.txt'}"}});
    // Bad arguments have two outcomes. Text that does not parse ends the run, while valid JSON
    // that is not an object, such as [1, 2], is refused without calling the executor and the model
    // gets another turn.
    return {
        {"text then bye",
         {text_reply("Hello!")},
         {"bye"},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant("Hello!")}),
         {1},
         {"assistant: Hello!", "input: Hello!", "end: completed_by_user 1"},
         "completed_by_user",
         1},
        {"tool call then text, built-in executor",
         {calls_reply(Json::array({kCall1})), text_reply("Done")},
         {"Bye"},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant_calls(Json::array({kCall1})), tool("call_1", "read", builtin_c1),
                      assistant("Done")}),
         {1, 3},
         {"tool start: read {\"path\": \"a.txt\"}", "tool done: read ✓", "assistant: Done", "input: Done",
          "end: completed_by_user 2"},
         "completed_by_user",
         2},
        {"executor returning text",
         {calls_reply(Json::array({kCall1})), text_reply("ok")},
         {"exit"},
         [](const std::string&, const Json& args) { return Json("text of " + args["path"].get<std::string>()); },
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant_calls(Json::array({kCall1})), tool("call_1", "read", "text of a.txt"),
                      assistant("ok")}),
         {1, 3},
         {"tool start: read {\"path\": \"a.txt\"}", "tool done: read ✓", "assistant: ok", "input: ok",
          "end: completed_by_user 2"},
         "completed_by_user",
         2},
        {"executor returning a failed map",
         {calls_reply(Json::array({kCall1})), text_reply("ok")},
         {"exit"},
         [](const std::string&, const Json&) {
             // A returned map with "success" false is marked ✗ but raises no "error:" event,
             // unlike a thrown exception. Its text reaches the model with "success" still ahead of
             // "error".
             return Json{{"success", false}, {"error", "nope"}};
         },
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant_calls(Json::array({kCall1})),
                      tool("call_1", "read", R"({"success": false, "error": "nope"})"), assistant("ok")}),
         {1, 3},
         {"tool start: read {\"path\": \"a.txt\"}", "tool done: read ✗", "assistant: ok", "input: ok",
          "end: completed_by_user 2"},
         "completed_by_user",
         2},
        {"executor throwing",
         {calls_reply(Json::array({kCall1})), text_reply("ok")},
         {"exit"},
         [](const std::string&, const Json&) -> Json { throw std::runtime_error("disk gone ü"); },
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant_calls(Json::array({kCall1})),
                      tool("call_1", "read", "{\"error\": \"disk gone \\u00fc\", \"success\": false}"),
                      assistant("ok")}),
         {1, 3},
         {"tool start: read {\"path\": \"a.txt\"}", "tool done: read ✗", "error: disk gone ü", "assistant: ok",
          "input: ok", "end: completed_by_user 2"},
         "completed_by_user",
         2},
        {"executor given an array",
         {calls_reply(Json::array({tool_call("c9", "grep", "[1, 2]")})), text_reply("ok")},
         {"exit"},
         [](const std::string&, const Json&) { return Json("never"); },
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant_calls(Json::array({tool_call("c9", "grep", "[1, 2]")})),
                      tool("c9", "grep", failure("Tool arguments must be a JSON object")), assistant("ok")}),
         {1, 3},
         {"tool start: grep [1, 2]", "tool done: grep ✗", "error: Tool arguments must be a JSON object",
          "assistant: ok", "input: ok", "end: completed_by_user 2"},
         "completed_by_user",
         2},
        {"invalid arguments in the second of three calls",
         {calls_reply(three)},
         {},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array(
             {user("Say hi"), assistant_calls(three),
              tool("c1", "read",
                   common::dumps(Json{{"success", true}, {"message", "Tool read called with args: {'path': 'a'}"}})),
              tool("c2", "read", failure(invalid)),
              tool("c3", "read", failure("Not run: the conversation ended before this call"))}),
         {1},
         {"tool start: read {\"path\": \"a\"}", "tool done: read ✓", "error: " + invalid, "end: error 1"},
         "error",
         1,
         invalid},
        {"resumed history",
         {text_reply("Sure")},
         {"QUIT"},
         nullptr,
         kDefaultMaxTurns,
         Json::array({user("earlier"), assistant("hi"), user("more")}),
         Json::array({user("earlier"), assistant("hi"), user("more"), assistant("Sure")}),
         {3},
         {"assistant: Sure", "input: Sure", "end: completed_by_user 1"},
         "completed_by_user",
         1},
        {"max_turns 0",
         {},
         {},
         nullptr,
         0,
         Json::array(),
         Json::array({user("Say hi")}),
         {},
         {"end: max_turns 0"},
         "max_turns",
         0},
        {"max_turns 2 with tool replies",
         {calls_reply(Json::array({kCall1})),
          calls_reply(Json::array({tool_call("call_2", "read", R"({"path": "b"})")}))},
         {},
         nullptr,
         2,
         Json::array(),
         Json::array(
             {user("Say hi"), assistant_calls(Json::array({kCall1})), tool("call_1", "read", builtin_c1),
              assistant_calls(Json::array({tool_call("call_2", "read", R"({"path": "b"})")})),
              tool("call_2", "read",
                   common::dumps(Json{{"success", true}, {"message", "Tool read called with args: {'path': 'b'}"}}))}),
         {1, 3},
         {"tool start: read {\"path\": \"a.txt\"}", "tool done: read ✓", "tool start: read {\"path\": \"b\"}",
          "tool done: read ✓", "end: max_turns 2"},
         "max_turns",
         2},
        {"a 500 answer",
         {fakes::openai::error_reply(500, "boom", "server_error")},
         {},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi")}),
         {1},
         {"error: LLM API error: Error code: 500 - …", "end: error 1"},
         "error",
         1,
         "LLM API error: Error code: 500 - …"},
        {"no choices",
         {fakes::Reply::json(200, Json{{"id", "x"}, {"choices", Json::array()}})},
         {},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi")}),
         {1},
         {"error: LLM API error: the reply has no choices", "end: error 1"},
         "error",
         1,
         "LLM API error: the reply has no choices"},
        {"blank replies twice then text",
         {text_reply(""), text_reply(" \n\t"), text_reply("Hi")},
         {"done"},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant("Hi")}),
         {1, 1, 1},
         {"error: Empty response from assistant", "error: Empty response from assistant", "assistant: Hi", "input: Hi",
          "end: completed_by_user 3"},
         "completed_by_user",
         3},
        {"blank replies three times",
         {text_reply(""), fakes::Reply::json(200, completion(nullptr)), text_reply("  ")},
         {},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi")}),
         {1, 1, 1},
         {"error: Empty response from assistant", "error: Empty response from assistant",
          "error: Empty response from assistant", "end: error 3"},
         "error",
         3,
         "Empty response from assistant"},
        {"surrounding spaces kept, empty input appended",
         {text_reply("  spaced  "), text_reply("ok")},
         {"", "bye"},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant("  spaced  "), user(""), assistant("ok")}),
         {1, 3},
         {"assistant:   spaced  ", "input:   spaced  ", "assistant: ok", "input: ok", "end: completed_by_user 2"},
         "completed_by_user",
         2},
        {"end of input at the prompt",
         {text_reply("Hello")},
         {},
         nullptr,
         kDefaultMaxTurns,
         Json::array(),
         Json::array({user("Say hi"), assistant("Hello")}),
         {1},
         {"assistant: Hello", "input: Hello", "error: ", "end: error 1"},
         "error",
         1,
         ""},
    };
}

// Compares whole strings, or only the start when the expected text ends in "…". With "LLM API
// error: Error code: 500 - …" the actual text must begin with everything before the ellipsis, and
// the rest is free.
bool matches(const std::string& actual, const std::string& expected) {
    const std::string ellipsis = "…";
    // The sizes are in bytes, and "…" takes more than one. The length check has to come first: for
    // an expected "" the subtraction would wrap around and compare would throw.
    if (expected.size() >= ellipsis.size() &&
        expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        return actual.rfind(expected.substr(0, expected.size() - ellipsis.size()), 0) == 0;
    }
    return actual == expected;
}

class ChatRun : public ::testing::TestWithParam<RunCase> {};

// The steps are called one by one instead of through run, because run returns just the action and
// the test also needs the end record from exec.
TEST_P(ChatRun, RequestsMessagesSavesDisplaysAndEnd) {
    const RunCase& c = GetParam();
    fakes::FakeModelServer server;
    for (const auto& reply : c.replies) server.push(reply);
    auto callbacks = std::make_shared<RecordingCallbacks>();
    // The list may be shorter than the conversation needs: asking for input beyond its end acts as
    // end of input, which the last row relies on.
    callbacks->inputs = c.inputs;
    callbacks->history = c.history;
    MultiTurnChat node("sk-test", server.base_url(), "fake-model", std::nullopt, c.max_turns, std::nullopt, callbacks,
                       c.executor);
    engine::SharedStore shared;
    shared.set("task", std::string("Say hi"));

    const engine::Value prep_res = node.prep(shared);
    const engine::Value exec_value = node.exec(prep_res);
    // The action is "done" for rows that end in error as well; success or failure shows only in
    // the end record.
    EXPECT_EQ(node.post(shared, prep_res, exec_value), engine::Action("done"));
    // This refers into exec_value rather than copying it, so exec_value has to stay alive and
    // unchanged while `end` is used.
    const Json& end = std::any_cast<const Json&>(exec_value);

    EXPECT_EQ(end["status"], c.status);
    EXPECT_EQ(end["turns"], c.turns);
    EXPECT_EQ(end["messages"], c.messages);
    if (c.error) {
        // Must stop the test here, because reading a missing key through a const Json is
        // undefined.
        ASSERT_TRUE(end.contains("error"));
        EXPECT_TRUE(matches(end["error"].get<std::string>(), *c.error)) << end["error"];
    } else {
        EXPECT_FALSE(end.contains("error"));
    }
    // A fatal check, since the loop below indexes both lists by the same counter.
    ASSERT_EQ(callbacks->events.size(), c.events.size()) << ::testing::PrintToString(callbacks->events);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        EXPECT_TRUE(matches(callbacks->events[i], c.events[i])) << callbacks->events[i];
    }
    // Everything appended in this run is saved, in order; a resumed history is not.
    Json appended = Json::array();
    // Starting at the history's size skips what was already stored. In the resumed row the history
    // has 3 messages and the end has 4, so only "Sure" is expected as saved.
    for (std::size_t i = c.history.size(); i < c.messages.size(); ++i) appended.push_back(c.messages[i]);
    EXPECT_EQ(callbacks->saved, appended);
    EXPECT_EQ(callbacks->end_messages, c.messages);

    ASSERT_EQ(server.request_count(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
        // The system message goes out with each request but is not part of the conversation, so it
        // is put in front here. For a `sent` entry of 3 the request therefore holds 4 messages.
        Json sent_messages = Json::array({{{"role", "system"}, {"content", kSystem}}});
        for (std::size_t m = 0; m < c.sent[i]; ++m) sent_messages.push_back(c.messages[m]);
        const Json body = server.request(i).json();
        EXPECT_EQ(body, (Json{{"model", "fake-model"},
                              {"messages", sent_messages},
                              {"tools", nullptr},
                              {"temperature", 0.7},
                              {"max_tokens", 4096}}))
            << "request " << i;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "a 500 answer"
// becomes a_500_answer. Row names must still differ after that replacement, or registration fails.
INSTANTIATE_TEST_SUITE_P(Table, ChatRun, ::testing::ValuesIn(run_cases()), [](const auto& info) {
    std::string name;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST(ChatRequest, BodyTextKeyOrderToolsAndAuthorization) {
    fakes::FakeModelServer server;
    server.push(text_reply("Hi"));
    server.push(text_reply("Hi"));
    const Json tools = Json::array(
        {{{"type", "function"},
          {"function", {{"name", "read"}, {"description", "Read ü"}, {"parameters", {{"type", "object"}}}}}}});
    auto callbacks = std::make_shared<RecordingCallbacks>();
    callbacks->inputs = {"bye"};
    MultiTurnChat keyless(std::nullopt, server.base_url(), "m1", tools, kDefaultMaxTurns, "Be brief.", callbacks);
    engine::SharedStore shared;
    shared.set("task", std::string("héllo"));
    EXPECT_EQ(keyless.run(shared), engine::Action("done"));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(
        server.request(0).body,
        "{\"model\": \"m1\", \"messages\": [{\"role\": \"system\", \"content\": \"Be brief.\"}, {\"role\": \"user\", "
        "\"content\": \"h\\u00e9llo\"}], \"tools\": [{\"type\": \"function\", \"function\": {\"name\": \"read\", "
        "\"description\": \"Read \\u00fc\", \"parameters\": {\"type\": \"object\"}}}], \"temperature\": 0.7, "
        "\"max_tokens\": 4096}");
    EXPECT_FALSE(server.request(0).header("authorization"));

    // The second node gets its own callbacks with an empty history, so it starts afresh from the
    // task still in the shared store.
    auto second = std::make_shared<RecordingCallbacks>();
    second->inputs = {"bye"};
    MultiTurnChat keyed("sk-abc", server.base_url(), "m1", std::nullopt, kDefaultMaxTurns, "", second);
    keyed.run(shared);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.request(1).header("authorization"), std::optional<std::string>("Bearer sk-abc"));
    EXPECT_EQ(server.request(1).json()["messages"][0]["content"], kSystem);  // empty prompt: the default
}

// Replies answered with success but without a usable message: those without one
// fail the turn under the node's own prefix; the others come back as sent.
TEST(ChatRequest, EveryReplyShapeAndTheBodyItAnswers) {
    fakes::FakeModelServer server;
    auto callbacks = std::make_shared<RecordingCallbacks>();
    MultiTurnChat node("k", server.base_url(), "m1", std::nullopt, kDefaultMaxTurns, std::nullopt, callbacks);
    // get_llm_response is called directly here, without prep or exec, so the test has to create
    // the client itself.
    node.initialize_client();
    const llm::Conversation conversation = {llm::ChatMessage::user("hi")};
    for (const fakes::WholeReplyCase& c : fakes::whole_reply_cases()) {
        SCOPED_TRACE(c.name);
        server.push(fakes::Reply::json(200, c.body));
        // The server keeps counting across the loop, so the count before the call is also the
        // index of the request this case is about to make.
        const std::size_t sent = server.request_count();
        if (fakes::holds_no_message(c.shape)) {
            try {
                node.get_llm_response(conversation, "Sys");
                // Reached only if nothing was thrown. ADD_FAILURE records that and lets the loop
                // go on to the remaining shapes.
                ADD_FAILURE() << "a reply without a message fails";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), fakes::holds_no_choices(c.shape)
                                               ? "LLM API error: the reply has no choices"
                                               : "LLM API error: the reply's first choice has no message");
            }
        } else {
            const llm::ChatMessage reply = node.get_llm_response(conversation, "Sys");
            // Content sent as a list of parts must come back as that list, not joined into text;
            // the other shapes in this branch yield null.
            EXPECT_EQ(reply.content,
                      c.shape == fakes::ReplyShape::ContentParts ? fakes::content_parts() : Json(nullptr));
            EXPECT_FALSE(reply.has_tool_calls());
        }
        // Exactly one more request per case shows that an unusable reply is not retried at this
        // level.
        ASSERT_EQ(server.request_count(), sent + 1);
        EXPECT_EQ(server.request(sent).body,
                  "{\"model\": \"m1\", \"messages\": [{\"role\": \"system\", \"content\": \"Sys\"}, {\"role\": "
                  "\"user\", \"content\": \"hi\"}], \"tools\": null, \"temperature\": 0.7, \"max_tokens\": 4096}");
    }
}

TEST(ChatPrep, RecordAndRefusals) {
    auto callbacks = std::make_shared<RecordingCallbacks>();
    MultiTurnChat node(std::nullopt, "http://127.0.0.1:9", "gpt-4", std::nullopt, kDefaultMaxTurns, std::nullopt,
                       callbacks);
    engine::SharedStore shared;
    // Caught by hand rather than with EXPECT_THROW so that the message can be checked too.
    try {
        node.prep(shared);
        FAIL() << "an empty task must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No initial task provided");
    }
    // The refusal has to come before anything is saved, or a failed start would leave a trace in
    // the stored conversation.
    EXPECT_TRUE(callbacks->saved.empty());

    // The surrounding spaces are deliberate: the task must reach the conversation untrimmed.
    shared.set("task", std::string("  do it "));
    const Json prep_res = std::any_cast<Json>(node.prep(shared));
    EXPECT_EQ(prep_res, (Json{{"messages", Json::array({user("  do it ")})},
                              {"system_prompt", kSystem},
                              {"is_resuming", false},
                              {"initial_task", "  do it "}}));

    // With a history present, the same store gives a resumed run: the task is neither added to the
    // messages nor saved again, so the saved count stays at 1.
    callbacks->history = Json::array({user("old")});
    const Json resumed = std::any_cast<Json>(node.prep(shared));
    EXPECT_EQ(resumed["is_resuming"], true);
    EXPECT_EQ(resumed["messages"], Json::array({user("old")}));
    EXPECT_EQ(callbacks->saved.size(), 1u);  // only the first run's task

    MultiTurnChat no_url;
    try {
        no_url.initialize_client();
        FAIL() << "a node without base_url has no endpoint";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "MultiTurnChat needs base_url: the address of an OpenAI-compatible endpoint");
    }
}

TEST(ChatExec, WithoutClientEndsInError) {
    auto callbacks = std::make_shared<RecordingCallbacks>();
    MultiTurnChat node(std::nullopt, std::nullopt, "gpt-4", std::nullopt, kDefaultMaxTurns, std::nullopt, callbacks);
    // Built by hand to bypass prep; these two keys are enough for exec on this path.
    const Json prep_res = {{"messages", Json::array({user("hi")})}, {"system_prompt", "s"}};
    // A missing client is reported through the record instead of an exception, and the attempt
    // still counts as one turn.
    const Json end = std::any_cast<Json>(node.exec(engine::Value(prep_res)));
    EXPECT_EQ(end, (Json{{"messages", Json::array({user("hi")})},
                         {"turns", 1},
                         {"status", "error"},
                         {"error", "LLM client not initialized"}}));
    // There is no "end:" event because post is not called here, and exec alone does not report the
    // end.
    EXPECT_EQ(callbacks->events, std::vector<std::string>{"error: LLM client not initialized"});
}

// Checks that an interrupted run still leaves one tool message per call, with different texts for
// the call that was running and the one not yet started, and that signal handling is put back
// afterwards.
TEST(ChatExec, SecondCtrlCDuringAToolAnswersEveryCall) {
    fakes::FakeModelServer server;
    const Json calls = Json::array(
        {tool_call("c1", "bash", R"({"command": "sleep 9"})"), tool_call("c2", "bash", R"({"command": "ls"})")});
    server.push(calls_reply(calls));
    auto callbacks = std::make_shared<RecordingCallbacks>();
    // The tool waits on its child like a real one: the second press ends that wait.
    auto executor = [](const std::string&, const Json&) -> Json {
        // raise returns only after the handler has run, so both presses are registered before the
        // next line. This relies on the node having its handler in place by now; the default
        // action would kill the test process.
        std::raise(SIGINT);
        std::raise(SIGINT);
        // Expected to throw after the second press, which is how control leaves the tool before
        // its return.
        common::check_interrupt();
        return Json("unreachable");
    };
    MultiTurnChat node(std::nullopt, server.base_url(), "m", std::nullopt, kDefaultMaxTurns, std::nullopt, callbacks,
                       executor);
    // The `struct` keyword is required because a function of the same name hides the type. Passing
    // a null new action only reads the current handler.
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    engine::SharedStore shared;
    shared.set("task", std::string("go"));
    node.run(shared);

    const Json expected =
        Json::array({user("go"), assistant_calls(calls),
                     tool("c1", "bash", failure("Interrupted: the conversation ended during this call")),
                     tool("c2", "bash", failure("Not run: the conversation ended before this call"))});
    EXPECT_EQ(callbacks->end_messages, expected);
    EXPECT_EQ(callbacks->saved, expected);
    EXPECT_EQ(callbacks->events.back(), "end: interrupted 1");
    // A flag left pending would interrupt whatever checks it next in this process, including later
    // tests.
    EXPECT_FALSE(common::interrupt_pending());
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace vantu::chat
