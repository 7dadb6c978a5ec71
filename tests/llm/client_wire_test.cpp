// The model client against fake services on 127.0.0.1 that speak the real wire
// formats: recorded streams replayed byte for byte, exact request bodies, error
// statuses, dropped and stalled connections, interrupts and the usage reports.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/scoped_env.hpp"
#include "llm/llm.hpp"
#include "llm/orchestrator_client.hpp"
#include "llm/service_error.hpp"
#include "telemetry/telemetry.hpp"

namespace vantu::llm {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::Reply;

Json j(const char* text) { return Json::parse(text); }

ModelSettings proxy_settings(const FakeModelServer& server) {
    ModelSettings s;
    s.use_ferrolt_proxy = true;
    s.orchestrator_base_url = server.base_url();
    s.orchestrator_model = "ferrolt-zid";
    s.swarm_base_url = server.base_url();
    s.swarm_model = "ferrolt-swarm";
    s.user_key = [] { return std::optional<std::string>("user-key"); };
    return s;
}

// Direct mode reaches the fake through ANTHROPIC_BASE_URL, as it would a gateway.
OrchestratorClient direct_client(const FakeModelServer& server) {
    const fakes::ScopedEnv base_url{"ANTHROPIC_BASE_URL", server.base_url()};
    ModelSettings s;
    s.use_ferrolt_proxy = false;
    s.orchestrator_model = "claude-test";
    s.orchestrator_api_key = "sk-ant-test";
    return OrchestratorClient(s);
}

std::vector<StreamEvent> drain(EventStream stream) {
    std::vector<StreamEvent> events;
    while (auto event = stream.next()) events.push_back(std::move(*event));
    return events;
}

std::vector<Json> telemetry_events(const std::string& name) {
    std::vector<Json> found;
    for (const Json& e : telemetry::queued_events_for_test()) {
        if (e["event"] == name) found.push_back(e["properties"]);
    }
    return found;
}

// The events the pure pipeline gives for the same bytes (checked by hand in the assembly tests).
std::vector<StreamEvent> offline_events(const std::string& bytes, bool anthropic) {
    common::SseParser parser;
    std::vector<common::SseEvent> sse = parser.feed(bytes);
    if (auto last = parser.finish()) sse.push_back(*last);
    ChatStreamAssembler chat;
    AnthropicStreamAssembler messages;
    std::vector<StreamEvent> out;
    try {
        for (const auto& event : sse) {
            Json payload;
            if (anthropic) {
                if (decode_anthropic_event(event, payload)) messages.feed(payload, out);
            } else {
                const ChunkKind kind = decode_chat_event(event, payload);
                if (kind == ChunkKind::End) {
                    chat.end_marker_seen();
                    break;
                }
                if (kind == ChunkKind::Chunk) chat.feed(payload, out);
            }
        }
        anthropic ? messages.require_complete() : chat.require_complete();
    } catch (const ServiceError& failure) {
        anthropic ? messages.fail(failure.what(), out) : chat.fail(failure.what(), out);
        return out;
    }
    anthropic ? messages.finish(out) : chat.finish(out);
    return out;
}

const Json kConversation = j(R"([
    {"role": "system", "content": "You are vantu."},
    {"role": "user", "content": "list files"},
    {"role": "assistant", "content": "", "reasoning_content": "think", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{\"command\": \"ls\"}"}},
        {"id": "c2", "type": "function", "function": {"name": "read", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c1", "name": "bash", "content": "{\"success\": true}"},
    {"role": "user", "content": "thanks"}
])");

const Json kTools = j(R"([
    {"type": "function", "function": {"name": "bash", "description": "Run",
     "parameters": {"type": "object", "properties": {"command": {"type": "string"}}, "required": ["command"]}}}
])");

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::install_signal_handlers();
        common::clear_interrupt();
        telemetry::clear_queue_for_test();
    }
};

// ---- recorded streams through the fakes ------------------------------------------

TEST_F(WireTest, EveryRecordedStreamGivesTheSameEventsOverTheWire) {
    for (const auto& entry : std::filesystem::directory_iterator(fakes::fixture_path(""))) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".sse") continue;
        SCOPED_TRACE(name);
        const bool anthropic = name.rfind("anthropic", 0) == 0;
        FakeModelServer server(anthropic ? ModelApi::Anthropic : ModelApi::OpenAI);
        server.push(Reply::sse(fakes::fixture_chunks(name)));
        const std::vector<StreamEvent> expected = offline_events(fakes::read_fixture(name), anthropic);
        const auto events =
            anthropic ? drain(direct_client(server).chat_completion_stream(kConversation, kTools))
                      : drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, kTools));
        EXPECT_EQ(events, expected);
        EXPECT_EQ(server.request_count(), 1u);
    }
}

// ---- chat-completions path --------------------------------------------------------

TEST_F(WireTest, ChatStreamRequestBodyAndHeaders) {
    FakeModelServer server;
    server.push(fakes::openai::Stream().role().text({"Hel", "lo"}).finish("stop").usage(12, 3).reply());
    server.push(fakes::openai::Stream().text({"x"}).reply());
    const OrchestratorClient client(proxy_settings(server));
    drain(client.chat_completion_stream(kConversation, kTools, 0.7, 16384));
    drain(client.chat_completion_stream(kConversation, Json::array(), 1.0, 100));

    const auto first = server.request(0);
    EXPECT_EQ(first.path, "/v1/chat/completions");
    EXPECT_EQ(first.header("authorization"), "Bearer user-key");
    const Json expected_messages = j(R"([
        {"role": "system", "content": "You are vantu."},
        {"role": "user", "content": "list files"},
        {"role": "assistant", "content": null, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{\"command\": \"ls\"}"}},
            {"id": "c2", "type": "function", "function": {"name": "read", "arguments": "{}"}}],
         "reasoning_content": "think"},
        {"role": "tool", "tool_call_id": "c1", "content": "{\"success\": true}"},
        {"role": "user", "content": "thanks"}
    ])");
    Json expected = {{"model", "ferrolt-zid"},
                     {"messages", expected_messages},
                     {"max_tokens", 16384},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}},
                     {"tools", kTools},
                     {"temperature", 0.7}};
    EXPECT_EQ(first.json().dump(), expected.dump());

    expected.erase("tools");
    expected.erase("temperature");
    expected["max_tokens"] = 100;
    EXPECT_EQ(server.request(1).json().dump(), expected.dump()) << "no tools or temperature at their defaults";
}

TEST_F(WireTest, ChatStreamEventsAndTheReportAfterDone) {
    FakeModelServer server;
    server.push(fakes::openai::Stream()
                    .role()
                    .reasoning({"Let me ", "look."})
                    .text({"Run", "ning"})
                    .tool_call(0, "call_a", "bash", {"{\"comm", "and\": \"ls\"}"})
                    .tool_call(1, "call_b", "read", {"{}"})
                    .finish("tool_calls")
                    .usage(120, 45)
                    .reply());
    EventStream stream = OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, kTools);
    std::vector<StreamEvent> events;
    while (events.empty() || events.back().type != StreamEventType::Done) events.push_back(*stream.next());
    const ToolCall a{"call_a", "function", "bash", "{\"command\": \"ls\"}"};
    const ToolCall b{"call_b", "function", "read", "{}"};
    const std::vector<StreamEvent> expected = {StreamEvent::thinking("Let me "),
                                               StreamEvent::thinking("look."),
                                               StreamEvent::text("Run"),
                                               StreamEvent::text("ning"),
                                               StreamEvent::call(a),
                                               StreamEvent::call(b),
                                               StreamEvent::done("Running", std::vector<ToolCall>{a, b})};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(telemetry_events("model_request").empty()) << "the report waits for the pull after done";

    EXPECT_FALSE(stream.next());
    const auto reports = telemetry_events("model_request");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["model"], "ferrolt-zid");
    EXPECT_EQ(reports[0]["input_tokens"], 120);
    EXPECT_EQ(reports[0]["output_tokens"], 45);
    EXPECT_EQ(reports[0]["success"], true);
    EXPECT_EQ(reports[0]["is_streaming"], true);
    EXPECT_TRUE(telemetry_events("api_error").empty());
    EXPECT_FALSE(stream.next()) << "an ended stream stays ended";
}

TEST_F(WireTest, ChatStreamWithoutUsageEstimatesOutputTokens) {
    FakeModelServer server;
    // Eight two-byte characters: two tokens by the four-characters rule, not four.
    server.push(fakes::openai::Stream().text({"\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9"}).reply());
    drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
    const auto reports = telemetry_events("model_request");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["output_tokens"], 2);
    EXPECT_EQ(reports[0]["input_tokens"], 0);
}

TEST_F(WireTest, ChatStreamErrorStatuses) {
    const Json recorded = j(fakes::read_fixture("openai-429-rate-limit-tpm.json").c_str());
    struct Case {
        Reply reply;
        long status;
        std::string type;
        bool rate_limited;
    };
    std::vector<Case> cases = {
        {Reply::json(429, recorded["body"]), 429, "RateLimitError", true},
        {fakes::openai::error_reply(401, "Incorrect API key provided", "invalid_request_error"), 401,
         "AuthenticationError", false},
        {Reply::text(500, "upstream exploded", "text/plain"), 500, "InternalServerError", false},
        // "rate" anywhere in the message counts, also inside another word.
        {fakes::openai::error_reply(400, "Invalid temperature: accurate values only", "invalid_request_error"), 400,
         "BadRequestError", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.type);
        telemetry::clear_queue_for_test();
        FakeModelServer server;
        server.push(c.reply);
        const auto events =
            drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].type, StreamEventType::Error);
        EXPECT_EQ(events[0].error.rfind("Error code: " + std::to_string(c.status), 0), 0u) << events[0].error;
        EXPECT_EQ(events[1], StreamEvent::failed_done("", events[0].error));
        const auto errors = telemetry_events("api_error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["provider"], "ferrolt");
        EXPECT_EQ(errors[0]["error_type"], c.type);
        EXPECT_EQ(errors[0]["status_code"], c.status);
        EXPECT_EQ(errors[0]["is_rate_limit"], c.rate_limited);
        const auto reports = telemetry_events("model_request");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0]["success"], false);
        EXPECT_EQ(reports[0]["error_type"], c.type);
    }
}

TEST_F(WireTest, ChatStreamRecordedRateLimitKeepsTheServiceMessage) {
    const Json recorded = j(fakes::read_fixture("openai-429-rate-limit-tpm.json").c_str());
    FakeModelServer server;
    server.push(Reply::json(429, recorded["body"]));
    const auto events =
        drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].error.find("Rate limit reached for gpt-4.1"), std::string::npos) << events[0].error;
}

TEST_F(WireTest, ChatStreamDroppedMidwayKeepsTheText) {
    FakeModelServer server;
    server.push(fakes::openai::Stream().role().text({"par", "tial", " more"}).finish("stop").reply().drop_after(3));
    const auto events =
        drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], StreamEvent::text("par"));
    EXPECT_EQ(events[1], StreamEvent::text("tial"));
    EXPECT_EQ(events[2].type, StreamEventType::Error);
    EXPECT_EQ(events[3], StreamEvent::failed_done("partial", events[2].error));
    ASSERT_EQ(telemetry_events("api_error").size(), 1u);
    EXPECT_EQ(telemetry_events("api_error")[0]["error_type"], "APIConnectionError");
}

TEST_F(WireTest, ChatStreamRefusesAbsurdToolCallIndexes) {
    FakeModelServer server;
    server.push(fakes::openai::Stream()
                    .text({"ok"})
                    .delta(j(R"({"tool_calls": [{"index": 4000000000, "id": "x", "function": {"name": "bash"}}]})"))
                    .reply()
                    .then_stall());
    const auto events =
        drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].type, StreamEventType::Error);
    EXPECT_NE(events[1].error.find("4000000000"), std::string::npos) << events[1].error;
    EXPECT_EQ(events[2], StreamEvent::failed_done("ok", events[1].error));
    EXPECT_TRUE(server.wait_for_client_close()) << "the connection is closed at the failure";
}

// A body that ends cleanly but without its end marker is a reply cut short: the text
// shown stands, the calls assembled so far are dropped (their arguments may be half).
struct CutCase {
    const char* name;
    ModelApi api;
    std::vector<std::string> chunks;
    std::string text;
    bool accepted;
};

std::vector<CutCase> cut_cases() {
    using fakes::anthropic::Stream;
    namespace oa = fakes::openai;
    // The chat builder ends its chunks with [DONE]: left out, the body just stops.
    auto without_done = [](const oa::Stream& stream) {
        std::vector<std::string> chunks = stream.chunks();
        chunks.pop_back();
        return chunks;
    };
    std::vector<CutCase> cases;
    cases.push_back(
        {"chat text", ModelApi::OpenAI, without_done(oa::Stream().role().text({"Hel", "lo"})), "Hello", false});
    auto chat_call = oa::Stream().role().tool_call(0, "c1", "write", {"{\"file_path\": \"a.txt\",", " \"content\""});
    cases.push_back({"chat inside arguments", ModelApi::OpenAI, without_done(chat_call), "", false});
    // A finish_reason alone completes the reply.
    cases.push_back({"chat finish_reason without DONE", ModelApi::OpenAI,
                     without_done(oa::Stream().role().text({"Done."}).finish("stop")), "Done.", true});
    cases.push_back({"anthropic text", ModelApi::Anthropic, Stream().message_start().text_block({"Hel", "lo"}).chunks(),
                     "Hello", false});
    auto open_block = Stream().message_start().text_block({"Hi"}).block_start(
        {{"type", "tool_use"}, {"id", "t1"}, {"name", "write"}, {"input", Json::object()}});
    open_block.block_delta({{"type", "input_json_delta"}, {"partial_json", "{\"file_path\": \"a"}});
    cases.push_back({"anthropic inside arguments", ModelApi::Anthropic, open_block.chunks(), "Hi", false});
    cases.push_back({"anthropic without message_stop", ModelApi::Anthropic,
                     Stream().message_start().text_block({"Hi"}).message_delta("end_turn", 3).chunks(), "Hi", false});
    return cases;
}

TEST_F(WireTest, AReplyCutShortIsAFailure) {
    for (const CutCase& c : cut_cases()) {
        SCOPED_TRACE(c.name);
        FakeModelServer server(c.api);
        server.push(Reply::sse(c.chunks));
        const auto events =
            drain(c.api == ModelApi::OpenAI
                      ? OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr)
                      : direct_client(server).chat_completion_stream(kConversation, nullptr));
        ASSERT_FALSE(events.empty());
        for (const StreamEvent& e : events)
            EXPECT_NE(e.type, StreamEventType::ToolCall) << "no half call is handed out";
        if (c.accepted) {
            EXPECT_EQ(events.back().to_json(), StreamEvent::done(c.text, std::nullopt).to_json());
            continue;
        }
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].to_json(), StreamEvent::failure(kReplyCutShort).to_json());
        EXPECT_EQ(events.back().to_json(), StreamEvent::failed_done(c.text, kReplyCutShort).to_json());
    }
}

TEST_F(WireTest, TheFakesCleanEndDropsTheEndMarker) {
    FakeModelServer server;
    server.push(fakes::openai::Stream().role().text({"a", "b", "c"}).finish("stop").reply().end_cleanly_after(3));
    const auto events =
        drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], StreamEvent::failure(kReplyCutShort));
    EXPECT_EQ(events[3], StreamEvent::failed_done("ab", kReplyCutShort));
}

TEST_F(WireTest, TwoHundredCallsInOneReply) {
    FakeModelServer server;
    fakes::openai::Stream stream;
    stream.role();
    // Sent in reverse index order: they come out in index order.
    for (int i = 199; i >= 0; --i) stream.tool_call(i, "c" + std::to_string(i), "read", {"{}"});
    server.push(stream.finish("tool_calls").reply());
    const auto events =
        drain(OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)].tool_call.id, "c" + std::to_string(i));
    EXPECT_EQ(events.back().tool_calls->size(), 200u);
}

TEST_F(WireTest, NoConnectionIsAnErrorEvent) {
    ModelSettings s;
    s.use_self_hosted = true;
    s.use_ferrolt_proxy = false;
    {
        FakeModelServer gone;
        s.orchestrator_base_url = gone.base_url();
    }
    const auto events = drain(OrchestratorClient(s).chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, StreamEventType::Error);
    EXPECT_TRUE(events[1].had_error);
    EXPECT_EQ(telemetry_events("api_error")[0]["error_type"], "APIConnectionError");
}

TEST_F(WireTest, ConversionFailureSendsNothing) {
    FakeModelServer server;
    EventStream stream = OrchestratorClient(proxy_settings(server)).chat_completion_stream(j(R"(["bad"])"), nullptr);
    auto error = stream.next();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, StreamEventType::Error);
    EXPECT_EQ(error->error.rfind("Message conversion error: ", 0), 0u);
    EXPECT_EQ(*stream.next(), StreamEvent::done("", std::vector<ToolCall>{}));
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(server.request_count(), 0u);
    const auto reports = telemetry_events("model_request");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["error_type"], "ConversionError");
    EXPECT_EQ(reports[0]["success"], false);
}

TEST_F(WireTest, DroppingTheStreamClosesTheConnectionAndReportsNothing) {
    FakeModelServer server;
    server.push(Reply::stall(fakes::openai::Stream().text({"a", "b"}).chunks()));
    {
        EventStream stream = OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr);
        EXPECT_EQ(*stream.next(), StreamEvent::text("a"));
    }
    EXPECT_TRUE(server.wait_for_client_close());
    EXPECT_TRUE(telemetry_events("model_request").empty());
}

// Ctrl+C while the service stalls: the pull ends with UserInterrupt, the fake sees
// the connection close, and nothing is reported as a successful request.
TEST_F(WireTest, InterruptDuringAStalledStream) {
    for (const bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "chat");
        telemetry::clear_queue_for_test();
        FakeModelServer server(anthropic ? ModelApi::Anthropic : ModelApi::OpenAI);
        server.push(Reply::stall(anthropic
                                     ? fakes::anthropic::Stream().message_start().text_block({"Hi"}).chunks()
                                     : std::vector<std::string>{fakes::openai::Stream().text({"Hi"}).chunks()[0]}));
        EventStream stream =
            anthropic ? direct_client(server).chat_completion_stream(kConversation, nullptr)
                      : OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr);
        EXPECT_EQ(*stream.next(), StreamEvent::text("Hi"));
        std::thread user([] { std::raise(SIGINT); });
        bool interrupted = false;
        try {
            while (stream.next()) {}
        } catch (const common::UserInterrupt&) {
            interrupted = true;
        }
        user.join();
        EXPECT_TRUE(interrupted);
        EXPECT_TRUE(server.wait_for_client_close());
        EXPECT_FALSE(stream.next()) << "an interrupted stream is over";
        EXPECT_TRUE(telemetry_events("model_request").empty());
        EXPECT_TRUE(telemetry_events("api_error").empty());
    }
}

// ---- outside JSON nested past the depth bound, replies past their size bound ----

// A chunk nested 100,000 deep, in either protocol, is refused before any value is
// built, as text that is no JSON is: a stream error after the text that came.
TEST_F(WireTest, AChunkNestedTooDeepIsAStreamError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "chat");
        FakeModelServer server(anthropic ? ModelApi::Anthropic : ModelApi::OpenAI);
        if (anthropic) {
            server.push(fakes::anthropic::Stream()
                            .message_start()
                            .text_block({"Hi"})
                            .raw("event: content_block_delta\ndata: {\"type\": \"content_block_delta\", \"delta\": " +
                                 deep + "}\n\n")
                            .message_stop()
                            .reply());
        } else {
            server.push(fakes::openai::Stream()
                            .text({"Hi"})
                            .raw("data: {\"choices\": [{\"index\": 0, \"delta\": " + deep + "}]}\n\n")
                            .finish("stop")
                            .reply());
        }
        const auto events = drain(
            anthropic ? direct_client(server).chat_completion_stream(kConversation, nullptr)
                      : OrchestratorClient(proxy_settings(server)).chat_completion_stream(kConversation, nullptr));
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0], StreamEvent::text("Hi"));
        EXPECT_EQ(events[1].type, StreamEventType::Error);
        EXPECT_EQ(events[1].error.rfind("Stream payload nests deeper than 512 levels: ", 0), 0u) << events[1].error;
        EXPECT_EQ(events[2], StreamEvent::failed_done("Hi", events[1].error));
    }
}

// Every way a reply can grow without end stops at the bound of one reply: text,
// reasoning and arguments counted together, one line or event that never ends, a
// whole reply, an error answer. It is raised at once, never an error event (which
// would be retried), the connection is closed and no second request is made.
TEST_F(WireTest, AReplyPastItsBoundIsRaisedAtOnce) {
    std::string words;
    while (words.size() < 16 * 1024) words += "words without end ";
    namespace oa = fakes::openai;
    namespace an = fakes::anthropic;
    const Json text_delta = {{"choices", Json::array({{{"index", 0}, {"delta", {{"content", words}}}}})}};
    const Json reasoning_and_arguments = {
        {"choices",
         Json::array({{{"index", 0},
                       {"delta",
                        {{"reasoning_content", words},
                         {"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", words}}}}})}}}}})}};
    // The chat builder ends its chunks with [DONE]: a reply without end has none.
    const auto opening = [](const oa::Stream& stream) {
        std::vector<std::string> chunks = stream.chunks();
        chunks.pop_back();
        return chunks;
    };
    const auto joined = [](const std::vector<std::string>& chunks) {
        std::string all;
        for (const std::string& chunk : chunks) all += chunk;
        return all;
    };
    const std::string thinking_and_input =
        joined(an::Stream()
                   .thinking_block({words})
                   .block_start({{"type", "tool_use"}, {"id", "t"}, {"name", "bash"}, {"input", Json::object()}})
                   .block_delta({{"type", "input_json_delta"}, {"partial_json", words}})
                   .block_stop()
                   .chunks());
    const std::vector<std::string> anthropic_head =
        an::Stream().message_start().block_start({{"type", "text"}, {"text", ""}}).chunks();
    const auto endless_body = [&](int status, const std::string& first) {
        Reply reply = Reply::sse({first}).then_repeat(words);
        reply.status = status;
        reply.content_type = "application/json";
        return reply;
    };
    struct Case {
        const char* name;
        ModelApi api;
        Reply reply;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"chat text deltas", ModelApi::OpenAI,
         Reply::sse(opening(oa::Stream().role())).then_repeat(oa::data_chunk(text_delta)), false},
        {"chat reasoning and arguments together", ModelApi::OpenAI,
         Reply::sse(opening(oa::Stream().role().tool_call_start(0, "c1", "bash")))
             .then_repeat(oa::data_chunk(reasoning_and_arguments)),
         false},
        {"chat one line", ModelApi::OpenAI,
         Reply::sse({"data: {\"choices\": [{\"delta\": {\"content\": \""}).then_repeat(words), false},
        {"chat event of many lines", ModelApi::OpenAI,
         Reply::sse({"data: {\"a\": 1,\n"}).then_repeat("data: " + words + "\n"), false},
        {"chat error answer", ModelApi::OpenAI, endless_body(500, "{\"error\": {\"message\": \""), false},
        {"chat whole reply", ModelApi::OpenAI, endless_body(200, "{\"choices\": [{\"message\": {\"content\": \""),
         true},
        {"messages text deltas", ModelApi::Anthropic,
         Reply::sse(anthropic_head)
             .then_repeat(
                 an::event_chunk("content_block_delta", {{"type", "content_block_delta"},
                                                         {"index", 0},
                                                         {"delta", {{"type", "text_delta"}, {"text", words}}}})),
         false},
        {"messages thinking and input together", ModelApi::Anthropic,
         Reply::sse(an::Stream().message_start().chunks()).then_repeat(thinking_and_input), false},
        {"messages one line", ModelApi::Anthropic,
         Reply::sse({"event: content_block_delta\ndata: {\"type\": \"content_block_delta\", \"delta\": {\"text\": \""})
             .then_repeat(words),
         false},
        {"messages error answer", ModelApi::Anthropic, endless_body(529, "{\"type\": \"error\", \"error\": \""), false},
        {"messages whole reply", ModelApi::Anthropic,
         endless_body(200, "{\"content\": [{\"type\": \"text\", \"text\": \""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        telemetry::clear_queue_for_test();
        FakeModelServer server(c.api);
        server.push(c.reply);
        const OrchestratorClient client =
            c.api == ModelApi::Anthropic ? direct_client(server) : OrchestratorClient(proxy_settings(server));
        std::string message;
        try {
            if (c.whole) {
                client.chat_completion(kConversation, nullptr);
            } else {
                EventStream stream = client.chat_completion_stream(kConversation, nullptr);
                while (auto event = stream.next()) {
                    ASSERT_NE(event->type, StreamEventType::Error) << event->error;
                    ASSERT_NE(event->type, StreamEventType::Done);
                    // Three times the bound sent without an end is a bound that does not hold.
                    ASSERT_LT(server.chunks_sent(), 3 * kMaxReplyBytes / words.size()) << "no bound";
                }
                ADD_FAILURE() << "the stream ended without an error";
            }
        } catch (const ReplyTooLarge& failure) {
            message = failure.what();
            EXPECT_EQ(failure.type_name(), "ReplyTooLargeError");
            EXPECT_FALSE(is_rate_limited(message, failure.status_code()));
        }
        EXPECT_EQ(message,
                  "The reply passed the limit of 32 MiB for one reply (its text, reasoning and tool-call "
                  "arguments together) and was dropped");
        EXPECT_TRUE(server.wait_for_client_close());
        EXPECT_EQ(server.request_count(), 1u);
        if (c.api == ModelApi::OpenAI && !c.whole) {
            ASSERT_EQ(telemetry_events("api_error").size(), 1u);
            EXPECT_EQ(telemetry_events("api_error")[0]["error_type"], "ReplyTooLargeError");
            ASSERT_EQ(telemetry_events("model_request").size(), 1u);
            EXPECT_EQ(telemetry_events("model_request")[0]["success"], false);
        }
    }
}

TEST_F(WireTest, WholeReplyAndItsReport) {
    FakeModelServer server;
    server.push(Reply::json(200, j(R"({"id": "x", "choices": [{"index": 0, "message": {"role": "assistant",
        "content": null, "tool_calls": [{"id": "t1", "type": "ignored", "function": {"name": "bash",
        "arguments": "{\"command\": \"pwd\"}"}}]}}], "usage": {"prompt_tokens": 7, "completion_tokens": null}})")));
    server.push(Reply::json(200, j(R"({"choices": [], "usage": null})")));
    const OrchestratorClient client(proxy_settings(server));
    EXPECT_EQ(
        client.chat_completion(kConversation, kTools, 0.5, 10).dump(),
        R"({"content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"bash","arguments":"{\"command\": \"pwd\"}"}}]})");
    EXPECT_EQ(client.chat_completion(kConversation, nullptr).dump(), R"({"content":""})");

    Json body = server.request(0).json();
    EXPECT_EQ(body["max_tokens"], 10);
    EXPECT_EQ(body["temperature"], 0.5);
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(body.begin().key(), "model");
    const auto reports = telemetry_events("model_request");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["input_tokens"], 7);
    EXPECT_EQ(reports[0]["output_tokens"], 0);
    EXPECT_EQ(reports[0]["is_streaming"], false);
    EXPECT_EQ(reports[1]["success"], true);
}

TEST_F(WireTest, WholeReplyFailurePassesOnAfterItsReports) {
    FakeModelServer server;
    server.push(fakes::openai::error_reply(429, "Too many requests", "requests", "rate_limit_exceeded"));
    try {
        OrchestratorClient(proxy_settings(server)).chat_completion(kConversation, nullptr);
        FAIL() << "the failure reaches the caller";
    } catch (const ServiceError& failure) {
        EXPECT_EQ(failure.status_code(), 429);
        EXPECT_EQ(failure.type_name(), "RateLimitError");
        EXPECT_NE(std::string(failure.what()).find("429"), std::string::npos);
    }
    EXPECT_EQ(telemetry_events("api_error")[0]["is_rate_limit"], true);
    EXPECT_EQ(telemetry_events("model_request")[0]["success"], false);
}

// ---- one-shot swarm completion -------------------------------------------------------

TEST_F(WireTest, SwarmCompletion) {
    FakeModelServer server;
    server.push(Reply::json(200, j(R"({"choices": [{"message": {"content": "answer"}}],
                                        "usage": {"prompt_tokens": 3, "completion_tokens": 4}})")));
    server.push(Reply::json(200, j(R"({"choices": [{"message": {"content": null}}]})")));
    server.push(Reply::json(200, j(R"({"choices": []})")));
    const ModelSettings s = proxy_settings(server);
    EXPECT_EQ(call_swarm_k2(s, "question", "be brief"), "answer");
    EXPECT_EQ(call_swarm_k2(s, "", ""), std::nullopt);
    EXPECT_THROW(call_swarm_k2(s, "q"), std::out_of_range);

    EXPECT_EQ(server.request(0).body,
              R"({"model": "ferrolt-swarm", "messages": [{"role": "system", "content": "be brief"}, )"
              R"({"role": "user", "content": "question"}], "temperature": 1.0, "max_tokens": 32000})");
    EXPECT_EQ(server.request(1).json()["messages"].size(), 1u);
    EXPECT_EQ(server.request(0).header("authorization"), "Bearer user-key");
    const auto reports = telemetry_events("model_request");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["model"], "ferrolt-swarm");
    EXPECT_EQ(reports[0]["output_tokens"], 4);
    EXPECT_EQ(reports[1]["success"], true);
    EXPECT_EQ(reports[2]["success"], false);
    EXPECT_EQ(reports[2]["error_type"], "IndexError");
}

TEST_F(WireTest, SwarmCompletionKeys) {
    FakeModelServer server;
    ModelSettings s = proxy_settings(server);
    s.user_key = [] { return std::optional<std::string>(); };
    try {
        call_swarm_k2(s, "q");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Not authenticated. Run 'vantu login' first.");
    }
    EXPECT_TRUE(telemetry_events("model_request").empty());
    s.use_self_hosted = true;
    server.push(Reply::json(200, j(R"({"choices": [{"message": {"content": "ok"}}]})")));
    EXPECT_EQ(call_swarm_k2(s, "q"), "ok");
    EXPECT_EQ(server.request(0).header("authorization"), "Bearer ual-mqtxnr");
}

TEST_F(WireTest, InterruptedWholeRequestIsNotASuccess) {
    FakeModelServer server;
    server.push(Reply::stall());
    std::thread user([&] {
        server.wait_for_requests(1);
        std::raise(SIGINT);
    });
    EXPECT_THROW(call_swarm_k2(proxy_settings(server), "q"), common::UserInterrupt);
    user.join();
    EXPECT_TRUE(server.wait_for_client_close());
    const auto reports = telemetry_events("model_request");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["success"], false);
    EXPECT_EQ(reports[0]["error_type"], "UserInterrupt");
    EXPECT_TRUE(telemetry_events("api_error").empty());
}

// ---- Anthropic Messages path ------------------------------------------------------------

TEST_F(WireTest, AnthropicStreamRequestAndEvents) {
    FakeModelServer server(ModelApi::Anthropic);
    server.push(fakes::anthropic::Stream()
                    .message_start()
                    .thinking_block({"Hmm"})
                    .text_block({"Sure", "."})
                    .ping()
                    .tool_use_block("toolu_1", "bash", {"{\"command\"", ": \"ls\"}"})
                    .message_delta("tool_use", 20)
                    .message_stop()
                    .reply());
    server.push(fakes::anthropic::Stream().message_start().text_block({"x"}).message_stop().reply());
    const OrchestratorClient client = direct_client(server);
    const auto events = drain(client.chat_completion_stream(kConversation, kTools, 0.7, 2048));
    const ToolCall call{"toolu_1", "function", "bash", "{\"command\": \"ls\"}"};
    const std::vector<StreamEvent> expected = {StreamEvent::thinking("Hmm"), StreamEvent::text("Sure"),
                                               StreamEvent::text("."), StreamEvent::call(call),
                                               StreamEvent::done("Sure.", std::vector<ToolCall>{call})};
    EXPECT_EQ(events, expected);

    const auto request = server.request(0);
    EXPECT_EQ(request.path, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(request.header("authorization"));
    // The call c2 has no result: cleaned away before sending.
    const Json expected_body = {
        {"model", "claude-test"},
        {"max_tokens", 2048},
        {"messages", j(R"([
            {"role": "user", "content": "list files"},
            {"role": "assistant", "content": [
                {"type": "tool_use", "id": "c1", "name": "bash", "input": {"command": "ls"}}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "{\"success\": true}"}]},
            {"role": "user", "content": "thanks"}])")},
        {"system", "You are vantu."},
        {"tools", j(R"([{"name": "bash", "description": "Run", "input_schema": {"type": "object",
            "properties": {"command": {"type": "string"}}, "required": ["command"]}}])")},
        {"temperature", 0.7},
        {"stream", true}};
    EXPECT_EQ(request.json().dump(), expected_body.dump());

    drain(client.chat_completion_stream(j(R"([{"role": "user", "content": "hi"}])"), Json::array(), 1.0, 5));
    EXPECT_EQ(server.request(1).json().dump(),
              R"({"model":"claude-test","max_tokens":5,"messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_TRUE(telemetry::queued_events_for_test().empty()) << "the direct path reports nothing";
}

// The agent's typed conversation goes out as the same bytes its record forms do,
// and a conversation that cannot be converted is the first event, nothing sent.
TEST_F(WireTest, AnthropicRequestFromTypedMessagesIsTheSameText) {
    FakeModelServer server(ModelApi::Anthropic);
    for (int i = 0; i < 4; ++i) server.push_sse(fakes::anthropic::text_reply("ok"));
    const OrchestratorClient client = direct_client(server);
    const Conversation typed = conversation_from_json(kConversation);
    drain(client.chat_completion_stream(typed, kTools, 0.7, 2048));
    drain(client.chat_completion_stream(kConversation, kTools, 0.7, 2048));
    drain(client.chat_completion_stream(typed, nullptr, 1.0, 5));
    drain(client.chat_completion_stream(kConversation, nullptr, 1.0, 5));
    ASSERT_EQ(server.request_count(), 4u);
    EXPECT_EQ(server.request(0).body, server.request(1).body);
    EXPECT_EQ(server.request(2).body, server.request(3).body);
    EXPECT_NE(server.request(0).body.find("\"temperature\": 0.7, \"stream\": true}"), std::string::npos);

    const Conversation unconvertible = conversation_from_json(j(R"([{"role": "assistant", "content": "",
        "tool_calls": [{"id": "1", "type": "function", "function": {"name": "f", "arguments": 5}}]},
        {"role": "tool", "tool_call_id": "1", "content": "r"}])"));
    const auto events = drain(client.chat_completion_stream(unconvertible, nullptr));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].error, "Message conversion error: tool call arguments are not text");
    EXPECT_EQ(events[1], StreamEvent::done("", std::vector<ToolCall>{}));
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(WireTest, AnthropicErrors) {
    const Json overloaded = j(fakes::read_fixture("anthropic-529-overloaded.json").c_str());
    FakeModelServer server(ModelApi::Anthropic);
    server.push(Reply::text(529, overloaded["body_raw"], "application/json"));
    server.push(
        Reply::sse(fakes::anthropic::Stream().message_start().text_block({"Hel", "lo"}).chunks()).drop_after(3));
    const OrchestratorClient client = direct_client(server);

    auto events = drain(client.chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].error,
              "Error code: 529 - {'type': 'error', 'error': {'type': 'overloaded_error', "
              "'message': 'Overloaded'}}");
    EXPECT_EQ(events[1], StreamEvent::failed_done("", events[0].error));

    // Dropped after the first text delta: that text stands and reaches "done".
    events = drain(client.chat_completion_stream(kConversation, nullptr));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], StreamEvent::text("Hel"));
    EXPECT_EQ(events[1].type, StreamEventType::Error);
    EXPECT_EQ(events[2], StreamEvent::failed_done("Hel", events[1].error));

    EventStream bad =
        client.chat_completion_stream(j(R"([{"role": "assistant", "tool_calls": [{"function": {}}]}])"), nullptr);
    events = drain(std::move(bad));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].error.rfind("Message conversion error: ", 0), 0u);
    EXPECT_EQ(events[1], StreamEvent::done("", std::vector<ToolCall>{}));
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(WireTest, AnthropicWholeReply) {
    FakeModelServer server(ModelApi::Anthropic);
    server.push(Reply::json(200, j(R"({"type": "message", "content": [
        {"type": "thinking", "thinking": "t"}, {"type": "text", "text": "A"}, {"type": "text", "text": "B"},
        {"type": "tool_use", "id": "tu", "name": "write", "input": {"path": "caf\u00e9", "n": 1}},
        {"type": "tool_use", "id": "tv", "name": "noop", "input": {}}]})")));
    server.push(fakes::anthropic::error_reply(429, "rate_limit_error", "Number of request tokens has exceeded"));
    const OrchestratorClient client = direct_client(server);
    EXPECT_EQ(client.chat_completion(kConversation, nullptr).dump(),
              R"({"content":"AB","tool_calls":[{"id":"tu","type":"function","function":{"name":"write",)"
              R"("arguments":"{\"path\": \"caf\\u00e9\", \"n\": 1}"}},{"id":"tv","type":"function",)"
              R"("function":{"name":"noop","arguments":"{}"}}]})");
    EXPECT_FALSE(server.request(0).json().contains("stream"));
    try {
        client.chat_completion(kConversation, nullptr);
        FAIL();
    } catch (const ServiceError& failure) {
        EXPECT_EQ(failure.status_code(), 429);
    }
}

// ---- bytes that are no UTF-8 ------------------------------------------------------

// The builders write JSON, which holds no undecodable byte: a marker stands in for
// one and is swapped for the raw byte 0xFF (and a cut-short "\xE2\x82") on the wire.
std::string with_bad_bytes(std::string text) {
    for (auto [marker, bytes] : {std::pair<std::string, std::string>{"<FF>", "\xFF"}, {"<CUT>", "\xE2\x82"}}) {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + bytes.size())) {
            text.replace(at, marker.size(), bytes);
        }
    }
    return text;
}

std::vector<std::string> with_bad_bytes(std::vector<std::string> chunks) {
    for (auto& chunk : chunks) chunk = with_bad_bytes(chunk);
    return chunks;
}

// Each bad sequence in a text delta, a tool call's arguments or a whole reply
// becomes one U+FFFD; the rest of the reply stands and no second request is made.
TEST_F(WireTest, UndecodableBytesInARepliesCostOnlyTheirCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string text = "caf" + fffd + " au lait " + fffd + "!";
    const std::string arguments = "{\"command\": \"echo " + fffd + "\"}";
    const std::string wire_text = "caf<FF> au lait <CUT>!";
    const std::string wire_arguments = "{\"command\": \"echo <FF>\"}";
    struct Case {
        const char* name;
        ModelApi api;
        Reply reply;
        bool streamed;
    };
    const std::vector<Case> cases = {
        {"chat-completions stream", ModelApi::OpenAI,
         Reply::sse(with_bad_bytes(fakes::openai::Stream()
                                       .role()
                                       .text({"caf<FF> au", " lait <CUT>!"})
                                       .tool_call(0, "c1", "bash", {"{\"command\": ", "\"echo <FF>\"}"})
                                       .finish("tool_calls")
                                       .chunks())),
         true},
        {"Messages stream", ModelApi::Anthropic,
         Reply::sse(with_bad_bytes(fakes::anthropic::Stream()
                                       .message_start()
                                       .text_block({"caf<FF> au", " lait <CUT>!"})
                                       .tool_use_block("c1", "bash", {"{\"command\": ", "\"echo <FF>\"}"})
                                       .message_delta("tool_use", 5)
                                       .message_stop()
                                       .chunks())),
         true},
        {"chat-completions whole reply", ModelApi::OpenAI,
         Reply::text(200,
                     with_bad_bytes(common::dumps(Json{
                         {"choices",
                          Json::array({Json{
                              {"message",
                               Json{{"content", wire_text},
                                    {"tool_calls",
                                     Json::array({Json{{"id", "c1"},
                                                       {"type", "function"},
                                                       {"function", Json{{"name", "bash"},
                                                                         {"arguments", wire_arguments}}}}})}}}}})}})),
                     "application/json"),
         false},
        {"Messages whole reply", ModelApi::Anthropic,
         Reply::text(
             200,
             with_bad_bytes(
                 R"({"type": "message", "content": [{"type": "text", "text": ")" + wire_text +
                 R"("}, {"type": "tool_use", "id": "c1", "name": "bash", "input": {"command": "echo <FF>"}}]})"),
             "application/json"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server(c.api);
        server.push(c.reply);
        const OrchestratorClient client =
            c.api == ModelApi::Anthropic ? direct_client(server) : OrchestratorClient(proxy_settings(server));
        if (c.streamed) {
            const auto events = drain(client.chat_completion_stream(kConversation, kTools));
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(),
                      StreamEvent::done(text, std::vector<ToolCall>{{"c1", "function", "bash", arguments}}));
            for (const StreamEvent& event : events) EXPECT_NE(event.type, StreamEventType::Error) << event.error;
        } else {
            const Json reply = client.chat_completion(kConversation, kTools);
            EXPECT_EQ(reply["content"], text);
            EXPECT_EQ(Json::parse(reply["tool_calls"][0]["function"]["arguments"].get<std::string>()),
                      Json::parse(arguments));
        }
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(ReplyJson, BadBytesOutsideAStringStillMakeNoJson) {
    bool ok = true;
    parse_reply_json(with_bad_bytes("{\"a\": 1<FF>}"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(parse_reply_json(with_bad_bytes("{\"a\": \"<FF><FF>\"}"), &ok),
              Json({{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
    EXPECT_TRUE(ok);
}

TEST(ReplyJson, LoneSurrogateHalvesAreReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    bool ok = false;
    CutHalves cut;
    EXPECT_EQ(parse_reply_json(R"({"a": "x\ud83d", "b": "\ud83d\ude00", "c": ["\ude00y"]})", &ok, &cut),
              Json({{"a", "x" + fffd}, {"b", "\xF0\x9F\x98\x80"}, {"c", {fffd + "y"}}}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(cut, (CutHalves{{"/a", 0xD83D}, {"/c/0", 0xDE00}}));
    // With a byte that is no UTF-8 beside it, both are repaired.
    EXPECT_EQ(parse_reply_json(with_bad_bytes(R"({"a": "<FF>\ud83d"})"), &ok, &cut), Json({{"a", fffd + fffd}}));
    EXPECT_TRUE(ok);
    // Text that is no JSON for another reason stays refused and reports no halves.
    parse_reply_json(R"({"a": "x\ud83d", )", &ok, &cut);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(cut.empty());
}

// A whole reply holding a lone half costs that character only, through either service.
TEST_F(WireTest, WholeRepliesWithLoneSurrogateHalvesAreRead) {
    const std::string expected = "Smile \xF0\x9F\x98\x80 and \xEF\xBF\xBD";
    const std::string wire = R"(Smile \ud83d\ude00 and \ud83d)";
    for (const bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "Messages" : "chat-completions");
        FakeModelServer server(anthropic ? ModelApi::Anthropic : ModelApi::OpenAI);
        server.push(Reply::text(200,
                                anthropic
                                    ? R"({"type": "message", "content": [{"type": "text", "text": ")" + wire + R"("}]})"
                                    : R"({"choices": [{"message": {"content": ")" + wire + R"("}}]})",
                                "application/json"));
        const OrchestratorClient client =
            anthropic ? direct_client(server) : OrchestratorClient(proxy_settings(server));
        EXPECT_EQ(client.chat_completion(kConversation, nullptr)["content"], expected);
        EXPECT_EQ(server.request_count(), 1u);
    }
}

}  // namespace
}  // namespace vantu::llm
