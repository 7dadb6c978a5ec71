// The typed whole-reply call of the chat-completions client: the request body it
// writes for what the caller sets, and the one rule that sorts a reply into an
// assistant message or an InvalidReply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/whole_reply_cases.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/service_error.hpp"

namespace vantu::llm {
namespace {

using fakes::FakeModelServer;
using fakes::Reply;
using fakes::ReplyShape;

// The expected bodies are written out as text and compared whole, so the order of members, the
// spacing and the escapes all count, not just the values.
TEST(CompletionRequestBody, SendsWhatIsSetInTheCallersOrder) {
    const Conversation two = {ChatMessage::system("Sys"), ChatMessage::user("h\u00e9")};
    const std::string head =
        "{\"model\": \"m\", \"messages\": [{\"role\": \"system\", \"content\": \"Sys\"}, {\"role\": \"user\", "
        "\"content\": \"h\\u00e9\"}]";
    // An empty optional means the member is left out of the body. For tools this differs from a
    // Json null, which is set and so is sent as "tools": null.
    struct Case {
        const char* name;
        std::optional<Json> tools;
        std::optional<double> temperature;
        std::optional<int> max_tokens;
        std::string rest;
    };
    // The order of the last two members depends on tools: when tools is set, even to null,
    // temperature comes before max_tokens; without it, max_tokens comes first. The first and third
    // cases pin the two orders.
    const std::vector<Case> cases = {
        {"tools null", Json(nullptr), 0.7, 4096, ", \"tools\": null, \"temperature\": 0.7, \"max_tokens\": 4096}"},
        {"tools listed", Json::array({Json{{"type", "function"}}}), 0.7, 4000,
         ", \"tools\": [{\"type\": \"function\"}], \"temperature\": 0.7, \"max_tokens\": 4000}"},
        {"no tools: limit first", std::nullopt, 0.3, 2000, ", \"max_tokens\": 2000, \"temperature\": 0.3}"},
        {"no temperature", std::nullopt, std::nullopt, 8192, ", \"max_tokens\": 8192}"},
        {"nothing optional", std::nullopt, std::nullopt, std::nullopt, "}"},
    };
    for (const Case& c : cases) {
        const CompletionRequest request{"m", two, c.tools, c.temperature, c.max_tokens};
        EXPECT_EQ(common::dumps(request.to_json()), head + c.rest) << c.name;
    }
}

// The record puts content before role, the reverse of a message built by ChatMessage::system or
// user, has a list as content and carries an extra member. Comparing the dumped text shows a
// change to any of these.
TEST(CompletionRequestBody, MessagesReadFromARecordTravelAsTheyWereRead) {
    const Json record = Json::parse(R"({"content": [{"type": "text", "text": "q"}], "role": "user", "x-extra": 1})");
    const CompletionRequest request{"m", {ChatMessage::from_json(record)}, std::nullopt, std::nullopt, 10};
    EXPECT_EQ(request.to_json()["messages"][0].dump(), record.dump());
}

TEST(WholeReplyRule, EachShapeIsAMessageOrAnInvalidReply) {
    for (const fakes::WholeReplyCase& c : fakes::whole_reply_cases()) {
        SCOPED_TRACE(c.name);
        // Shapes without a message must throw, and the kind and text of the error tell a reply
        // without choices from a first choice without a message. ADD_FAILURE records a failure
        // without throwing, so the handler below does not catch it.
        if (fakes::holds_no_message(c.shape)) {
            try {
                ChatCompletionsClient::reply_message(c.body);
                ADD_FAILURE() << "no message, no answer";
            } catch (const InvalidReply& invalid) {
                const bool no_choices = fakes::holds_no_choices(c.shape);
                EXPECT_EQ(invalid.kind(), no_choices ? InvalidReply::Kind::NoChoices : InvalidReply::Kind::NoMessage);
                EXPECT_STREQ(invalid.what(),
                             no_choices ? "the reply has no choices" : "the reply's first choice has no message");
            }
            continue;
        }
        const ChatMessage message = ChatCompletionsClient::reply_message(c.body);
        EXPECT_EQ(message.role, "assistant");
        EXPECT_FALSE(message.tool_calls);
        // Content given as parts stays a list and is not joined into text; for the other shapes
        // that hold a message, content is null.
        EXPECT_EQ(message.content, c.shape == ReplyShape::ContentParts ? fakes::content_parts() : Json(nullptr));
    }
    // A reply whose list holds something other than a record has no message either.
    EXPECT_THROW(ChatCompletionsClient::reply_message(Json{{"choices", Json::array({"text"})}}), InvalidReply);
    // Here the reply itself is a list, so there is no "choices" member to look up; the error must
    // still be InvalidReply, not one from the JSON library.
    EXPECT_THROW(ChatCompletionsClient::reply_message(Json::array()), InvalidReply);
}

TEST(WholeReplyRule, TextAndCallsComeAsSent) {
    const Json reply = Json::parse(R"({"choices": [{"message": {"role": "assistant", "content": "On it",
        "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{\"a\": 1}"}}]}}]})");
    const ChatMessage message = ChatCompletionsClient::reply_message(reply);
    EXPECT_EQ(message.content, "On it");
    ASSERT_TRUE(message.has_tool_calls());
    // The arguments stay a string of JSON and are not parsed into a record. The parentheses around
    // ToolCall keep the macro from splitting its braced list at the commas.
    EXPECT_EQ((*message.tool_calls)[0], (ToolCall{"c1", "function", {"read", "{\"a\": 1}"}}));
}

TEST(WholeReplyCall, SendsTheBodyAndSortsTheReplyOverTheWire) {
    FakeModelServer server;
    const ChatCompletionsClient client(server.base_url(), "k");
    const CompletionRequest request{"m", {ChatMessage::user("q")}, std::nullopt, std::nullopt, 5};

    // Each reply is queued before the call that is to receive it, and the same request is sent all
    // three times.
    server.push(Reply::json(200, fakes::one_choice(Json{{"message", {{"role", "assistant"}, {"content", "A"}}}})));
    EXPECT_EQ(client.create(request).content, "A");
    EXPECT_EQ(server.request(0).body,
              "{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"q\"}], \"max_tokens\": 5}");

    server.push(Reply::json(200, Json{{"choices", Json::array()}}));
    EXPECT_THROW(client.create(request), InvalidReply);

    // An error status is the service's failure, not a reply without a message.
    server.push(Reply::json(503, Json{{"error", {{"message", "busy"}}}}));
    // Handlers are tried in order, so an InvalidReply is reported as a failure before the
    // ServiceError handler is considered.
    try {
        client.create(request);
        ADD_FAILURE() << "an error status fails";
    } catch (const InvalidReply&) {
        ADD_FAILURE() << "an error status is no invalid reply";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.status_code(), 503);
    }
}

}  // namespace
}  // namespace vantu::llm
