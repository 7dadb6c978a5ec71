// Replays recorded streams through SSE parsing and event assembly, whole and cut
// at every boundary: the events must not depend on how the bytes arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "common/http.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {
namespace {

std::string fixture(const std::string& name) {
    // Binary mode keeps the bytes as recorded, which matters for tests about line ends and cuts.
    std::ifstream in(std::string(VANTU_FIXTURES_DIR) + "/sse/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // A missing file reads as no bytes and is reported here by name. The helper still returns,
    // since the fatal ASSERT form cannot be used in a function that returns a value.
    EXPECT_FALSE(buffer.str().empty()) << name;
    return buffer.str();
}

// Selects the decoder and the assembler used in replay(). In the chat protocol a marker event ends
// the stream, while the other one ends with an ordinary message_stop payload.
enum class Protocol { Chat, Anthropic };

// Parses `pieces` in order and assembles the events, as the clients do on the wire.
std::vector<StreamEvent> replay(Protocol protocol, const std::vector<std::string_view>& pieces) {
    // One parser serves all the pieces, because a line or an event cut between two of them has to
    // be held from one feed() to the next. Both assemblers are made, but a replay feeds just the
    // one of its protocol.
    common::SseParser parser;
    ChatStreamAssembler chat;
    AnthropicStreamAssembler anthropic;
    std::vector<StreamEvent> out;
    bool ended = false;
    auto take = [&](const common::SseEvent& sse) {
        // Whatever follows the end marker is ignored, including events that the parser returned
        // from the same piece.
        if (ended) return;
        Json payload;
        // The decoder records surrogate halves here, and feed() takes them together with the
        // payload they belong to. Both are new for each event, so one event's halves are not
        // applied to another's text.
        CutHalves cut;
        if (protocol == Protocol::Chat) {
            switch (decode_chat_event(sse, payload, &cut)) {
                case ChunkKind::Chunk:
                    chat.feed(payload, out, cut);
                    break;
                case ChunkKind::Skip:
                    break;
                case ChunkKind::End:
                    ended = true;
                    chat.end_marker_seen();
                    break;
            }
        } else if (decode_anthropic_event(sse, payload, &cut)) {
            // Reached when the decoder returns true; a ping returns false and leaves the assembler
            // untouched.
            anthropic.feed(payload, out, cut);
        }
    };
    try {
        for (std::string_view piece : pieces) {
            for (const auto& sse : parser.feed(piece)) take(sse);
        }
        // Input may end without the blank line that closes an event. finish() hands over what the
        // parser still holds, and this has to happen before completeness is judged, since that
        // event may be the end marker.
        if (auto last = parser.finish()) take(*last);
        // Throws ServiceError when the stream stopped without its end. It belongs inside the try
        // block, so that a reply cut short takes the same path as an error sent by the server.
        protocol == Protocol::Chat ? chat.require_complete() : anthropic.require_complete();
    } catch (const ServiceError& failure) {
        // fail() adds the error and the closing done event itself. The early return keeps finish()
        // from adding a second done.
        protocol == Protocol::Chat ? chat.fail(failure.what(), out) : anthropic.fail(failure.what(), out);
        return out;
    }
    protocol == Protocol::Chat ? chat.finish(out) : anthropic.finish(out);
    return out;
}

// The pieces are views into the caller's bytes, which must outlive them. size must be above zero
// or the loop would not advance. The last piece may be shorter: ten bytes in pieces of 3 give 3,
// 3, 3 and 1.
std::vector<std::string_view> in_pieces(std::string_view bytes, std::size_t size) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < bytes.size(); i += size) pieces.push_back(bytes.substr(i, size));
    return pieces;
}

// One recording and what replaying it must give. Events are counted as well as joined, so merging
// two deltas into one event fails a test even if the text is right.
struct Expected {
    std::string file;
    Protocol protocol;
    int text_events;
    int thinking_events;
    std::string text;             // the whole reply text ("done" content)
    std::vector<ToolCall> calls;  // "tool_call" events, also listed in "done"
    std::string error;            // a part of the "error" text, empty when none
};

const std::vector<Expected>& expectations() {
    // Built on the first call and kept, so the returned reference stays valid for the parameter
    // generator and for the coverage test, which read the same rows.
    static const std::vector<Expected> table = {
        {"openai-chat-text.sse",
         Protocol::Chat,
         30,
         0,
         "I'm unable to provide real-time weather updates. To get the current weather in San Francisco, I "
         "recommend checking a reliable weather website or a weather app.",
         {},
         ""},
        {"openai-chat-length-truncated.sse", Protocol::Chat, 1, 0, "{\"", {}, ""},
        {"openai-chat-refusal.sse", Protocol::Chat, 0, 0, "", {}, ""},
        // Chunks of choices 1 and 2 interleave with choice 0; only choice 0 is the reply.
        {"openai-chat-n3-choices.sse",
         Protocol::Chat,
         14,
         0,
         "{\"city\":\"San Francisco\",\"temperature\":65,\"units\":\"f\"}",
         {},
         ""},
        {"openai-chat-tool-call-single.sse",
         Protocol::Chat,
         0,
         0,
         "",
         {{"call_4XzlGBLtUe9dy3GVNV4jhq7h", "function", "get_weather", "{\"city\":\"New York City\"}"}},
         ""},
        {"openai-chat-parallel-tool-calls.sse",
         Protocol::Chat,
         0,
         0,
         "",
         {{"call_JMW1whyEaYG438VE1OIflxA2", "function", "GetWeatherArgs",
           "{\"city\": \"Edinburgh\", \"country\": \"GB\", \"units\": \"c\"}"},
          {"call_DNYTawLBoN8fj3KN6qU9N1Ou", "function", "get_stock_price",
           "{\"ticker\": \"AAPL\", \"exchange\": \"NASDAQ\"}"}},
         ""},
        {"deepseek-reasoning-text.sse",
         Protocol::Chat,
         13,
         205,
         "The word \"strawberry\" contains three \"r\"s.",
         {},
         ""},
        {"deepseek-reasoning-length-cutoff.sse", Protocol::Chat, 0, 2, "", {}, ""},
        {"deepseek-reasoning-tool-call.sse",
         Protocol::Chat,
         0,
         39,
         "",
         {{"call_00_ioIn7yN9p1ZOMNpDLwd4MgAF", "function", "weather", "{\"location\": \"San Francisco\"}"}},
         ""},
        {"xai-reasoning-text.sse", Protocol::Chat, 1, 5, "Hello", {}, ""},
        {"xai-reasoning-tool-call.sse",
         Protocol::Chat,
         0,
         5,
         "",
         {{"call_55117580", "function", "weather", "{\"location\":\"San Francisco\"}"}},
         ""},
        {"anthropic-text.sse", Protocol::Anthropic, 3, 0, "Hello there!", {}, ""},
        {"anthropic-text-2.sse",
         Protocol::Anthropic,
         6,
         0,
         "Hello! I'm doing well, thank you for asking. How are you doing today? Is there anything I can help you "
         "with?",
         {},
         ""},
        {"anthropic-thinking-text.sse", Protocol::Anthropic, 3, 10, "925 \xC3\xB7 5 = 185", {}, ""},
        {"anthropic-docs-thinking.sse", Protocol::Anthropic, 1, 6, "27 * 453 = 12,231", {}, ""},
        {"anthropic-tool-use.sse",
         Protocol::Anthropic,
         2,
         0,
         "I'll check the current weather in Paris for you.",
         {{"toolu_01NRLabsLyVHZPKxbKvkfSMn", "function", "get_weather", "{\"location\": \"Paris\"}"}},
         ""},
        {"anthropic-tool-use-no-args.sse",
         Protocol::Anthropic,
         2,
         0,
         "I'll update the issue list for you.",
         {{"toolu_01QE1WLsSVp5hy5Q3GmGTmjP", "function", "updateIssueList", ""}},
         ""},
        {"anthropic-docs-tool-use.sse",
         Protocol::Anthropic,
         13,
         0,
         "Okay, let's check the weather for San Francisco, CA:",
         {{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "function", "get_weather",
           "{\"location\": \"San Francisco, CA\", \"unit\": \"fahrenheit\"}"}},
         ""},
        // The tool input is cut off by the token limit and its block never closes:
        // the half call is not handed out.
        {"anthropic-tool-use-max-tokens-padded.sse",
         Protocol::Anthropic,
         5,
         0,
         "I'll create a comprehensive tax guide for someone with multiple W2s and save it in a file called "
         "taxes.txt. Let me do that for you now.",
         {},
         ""},
        {"anthropic-error-event.sse", Protocol::Anthropic, 0, 0, "", {}, "overloaded_error"},
        {"anthropic-error-midstream.sse", Protocol::Anthropic, 1, 0, "Hello", {}, "Overloaded"},
    };
    return table;
}

void check_events(const Expected& expected, const std::vector<StreamEvent>& events) {
    // An ASSERT leaves just this function, and the caller goes on. The check must come first: with
    // no events, back() below would be undefined.
    ASSERT_FALSE(events.empty());
    int texts = 0, thinking = 0;
    std::string joined;
    std::vector<ToolCall> calls;
    // Stops one short of the end, because the last event has to be done and is examined separately
    // after the loop.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const StreamEvent& e = events[i];
        if (e.type == StreamEventType::Text) ++texts, joined += e.content;
        if (e.type == StreamEventType::Thinking) ++thinking;
        if (e.type == StreamEventType::ToolCall) calls.push_back(e.tool_call);
        if (e.type == StreamEventType::Error) {
            // The error must be the last event but one. For text, error, done, the error has i = 1
            // and there are 3 events, so 1 + 2 matches.
            EXPECT_EQ(i + 2, events.size()) << "an error is followed directly by done";
            // For a row that expects no error this search succeeds on any text. An unexpected
            // error is then caught below, where had_error must be false.
            EXPECT_NE(e.error.find(expected.error), std::string::npos) << e.error;
        }
        ASSERT_NE(e.type, StreamEventType::Done) << "done comes last, once";
    }
    const StreamEvent& done = events.back();
    ASSERT_EQ(done.type, StreamEventType::Done);
    EXPECT_EQ(texts, expected.text_events);
    EXPECT_EQ(thinking, expected.thinking_events);
    EXPECT_EQ(joined, expected.text);
    // The text is checked twice, because a caller may use the deltas or the final event and both
    // must give the same reply.
    EXPECT_EQ(done.content, expected.text);
    EXPECT_EQ(calls, expected.calls);
    if (!expected.error.empty()) {
        EXPECT_TRUE(done.had_error);
        EXPECT_NE(done.error_detail.find(expected.error), std::string::npos);
        // The list of calls is optional. After a failure it is present and empty, whereas a good
        // reply without calls has no list at all. The record form shows this difference, so the
        // two must not be merged.
        EXPECT_EQ(done.tool_calls, std::vector<ToolCall>{});
    } else {
        EXPECT_FALSE(done.had_error);
        if (expected.calls.empty()) {
            EXPECT_FALSE(done.tool_calls.has_value()) << "no tool_calls key without calls";
        } else {
            EXPECT_EQ(done.tool_calls, expected.calls);
        }
    }
}

class RecordedStreams : public ::testing::TestWithParam<Expected> {};

TEST_P(RecordedStreams, GiveTheSameEventsHoweverTheBytesAreCut) {
    const Expected& expected = GetParam();
    const std::string bytes = fixture(expected.file);
    const std::vector<StreamEvent> whole = replay(expected.protocol, {bytes});
    // The uncut replay is checked against the table first. The cut replays below are compared with
    // it in full, which also covers the order and the exact split of the events that the table
    // leaves out.
    check_events(expected, whole);

    // One byte at a time cuts every boundary at once; odd sizes cut across lines and escapes.
    for (std::size_t size : {1u, 2u, 3u, 7u, 13u, 64u, 1000u}) {
        EXPECT_EQ(replay(expected.protocol, in_pieces(bytes, size)), whole) << "pieces of " << size;
    }
    // Two-piece cuts: everywhere in small files; in larger ones inside and after every
    // blank line (where a parser that splits on chunk boundaries goes wrong); in the
    // largest at a hundred places.
    const std::string_view view(bytes);
    std::vector<std::size_t> cuts;
    // Starting at 1 and stopping before the size keeps both pieces of a cut non-empty.
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        // True for a cut between the two newlines and for one just after them. In "a\n\nb" these
        // are positions 2 and 3; position 1 lies before the first newline and does not count.
        const bool in_blank_line = bytes[at - 1] == '\n' && (bytes[at] == '\n' || (at >= 2 && bytes[at - 2] == '\n'));
        const bool small = bytes.size() <= 3000;
        const bool medium = bytes.size() <= 20000;
        // The order of the tests matters: for a file under 100 bytes the division gives 0, and the
        // modulus is avoided because small is already true. For a file of 50000 bytes the step is
        // 500, which gives cuts at 500, 1000 and so on up to 49500.
        if (small || (medium && in_blank_line) || at % (bytes.size() / 100) == 0) cuts.push_back(at);
    }
    for (std::size_t cut : cuts) {
        // ASSERT ends the test at the first bad cut, as one fault would otherwise be reported for
        // a great many positions.
        ASSERT_EQ(replay(expected.protocol, {view.substr(0, cut), view.substr(cut)}), whole) << "cut at " << cut;
    }
}

TEST_P(RecordedStreams, SurviveCarriageReturnLineEnds) {
    const Expected& expected = GetParam();
    std::string bytes = fixture(expected.file);
    std::string crlf;
    // Each newline becomes a CR LF pair. A piece of 5 bytes can end between the two, and the
    // parser must not then take the LF for another, blank line, which would end the event too
    // early.
    for (char c : bytes) c == '\n' ? crlf += "\r\n" : crlf += c;
    EXPECT_EQ(replay(expected.protocol, in_pieces(crlf, 5)), replay(expected.protocol, {bytes}));
}

// Test names may hold only letters, digits and underscores, so "openai-chat-text.sse" becomes
// "openai_chat_text_sse". Names must also stay unique, so two files may not differ in punctuation
// alone.
INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedStreams, ::testing::ValuesIn(expectations()), [](const auto& info) {
    std::string name = info.param.file;
    for (char& c : name) {
        // The cast is needed because isalnum has undefined behaviour for a negative char.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

// Guards the direction the table cannot: a recording added to the folder without a row fails here,
// while a row without its file fails in fixture().
TEST(RecordedStreams, EveryFixtureIsCovered) {
    std::set<std::string> covered;
    for (const auto& e : expectations()) covered.insert(e.file);
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VANTU_FIXTURES_DIR) + "/sse")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".sse") continue;
        EXPECT_TRUE(covered.count(name)) << name;
    }
}

// ---- UTF-16 surrogate halves cut between pieces -----------------------------------

const std::string kEmoji = "\xF0\x9F\x98\x80";    // U+1F600, "\ud83d\ude00" in JSON
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string chat_data(const std::string& delta, const std::string& finish = "null") {
    return R"(data: {"choices": [{"index": 0, "delta": )" + delta + R"(, "finish_reason": )" + finish + "}]}\n\n";
}

// payload continues an object that already has its type, so it must begin with a comma or be
// empty. The type is written twice, as the event name and inside the data.
std::string anthropic_data(const std::string& type, const std::string& payload) {
    return "event: " + type + "\ndata: {\"type\": \"" + type + "\"" + payload + "}\n\n";
}

std::string anthropic_delta(const std::string& delta) {
    // The index stays 0 even for deltas of the later blocks below. The expected events still come
    // out right, so the assembler goes by the block that is open and not by this number.
    return anthropic_data("content_block_delta", R"(, "index": 0, "delta": )" + delta);
}

// A server whose strings are UTF-16 cuts "😀" as "\ud83d" | "\ude00" between two
// deltas of one text, of one reasoning and of one call's arguments. The halves are
// joined into the character however the bytes arrive; a half without its partner
// (never completed, completed by something else, or a low half first) is U+FFFD.
TEST(SurrogateHalves, JoinedAcrossDeltasHoweverTheBytesAreCut) {
    const std::string chat_stream =
        chat_data(R"({"role": "assistant", "content": "x\ud83d"})") +
        chat_data(R"({"content": "\ude00y", "reasoning_content": "r\uD83D"})") +
        chat_data(R"({"reasoning_content": "\uDE00!"})") +
        chat_data(
            R"({"tool_calls": [{"index": 0, "id": "c1", "function": {"name": "bash", "arguments": "{\"command\": \"echo \ud83d"}}]})") +
        chat_data(R"({"content": "a\ud83d"})") +
        chat_data(R"({"tool_calls": [{"index": 0, "function": {"arguments": "\ude00\"}"}}]})") +
        chat_data(R"({"content": "b"})") + chat_data(R"({"content": "\ude00c"})") +
        chat_data(R"({"content": "\ud83d"})") + chat_data(R"({"content": "\ud83d"})") +
        chat_data(R"({"content": "end\ud83d"})", R"("tool_calls")") + "data: [DONE]\n\n";
    // Here the blocks follow one another, each closed before the next opens. The noop call ends on
    // a high half, so closing its block must complete the arguments with U+FFFD before the call is
    // handed out.
    const std::string anthropic_stream =
        anthropic_data("content_block_start",
                       R"(, "index": 0, "content_block": {"type": "thinking", "thinking": ""})") +
        anthropic_delta(R"({"type": "thinking_delta", "thinking": "r\ud83d"})") +
        anthropic_delta(R"({"type": "thinking_delta", "thinking": "\ude00!"})") +
        anthropic_data("content_block_stop", R"(, "index": 0)") +
        anthropic_data("content_block_start", R"(, "index": 1, "content_block": {"type": "text", "text": ""})") +
        anthropic_delta(R"({"type": "text_delta", "text": "x\ud83d"})") +
        anthropic_delta(R"({"type": "text_delta", "text": "\ude00y"})") +
        anthropic_data("content_block_stop", R"(, "index": 1)") +
        anthropic_data(
            "content_block_start",
            R"(, "index": 2, "content_block": {"type": "tool_use", "id": "c1", "name": "bash", "input": {}})") +
        anthropic_delta(R"({"type": "input_json_delta", "partial_json": "{\"command\": \"echo \ud83d"})") +
        anthropic_delta(R"({"type": "input_json_delta", "partial_json": "\ude00\"}"})") +
        anthropic_data("content_block_stop", R"(, "index": 2)") +
        anthropic_data(
            "content_block_start",
            R"(, "index": 3, "content_block": {"type": "tool_use", "id": "c2", "name": "noop", "input": {}})") +
        anthropic_delta(R"({"type": "input_json_delta", "partial_json": "{}\ud83d"})") +
        anthropic_data("content_block_stop", R"(, "index": 3)") +
        anthropic_data("content_block_start", R"(, "index": 4, "content_block": {"type": "text", "text": ""})") +
        anthropic_delta(R"({"type": "text_delta", "text": "a\ud83d"})") +
        anthropic_delta(R"({"type": "text_delta", "text": "b"})") +
        anthropic_delta(R"({"type": "text_delta", "text": "\ude00c"})") +
        anthropic_delta(R"({"type": "text_delta", "text": "end\ud83d"})") +
        anthropic_data("content_block_stop", R"(, "index": 4)") + anthropic_data("message_stop", "");

    const ToolCall echo{"c1", "function", {"bash", "{\"command\": \"echo " + kEmoji + "\"}"}};
    const ToolCall noop{"c2", "function", {"noop", "{}" + kReplacement}};
    const std::string r = kReplacement;
    // Calls come after the last text in this protocol, since a call is complete only when the
    // reply is. The done text joins the text events and leaves the reasoning out.
    const std::vector<StreamEvent> chat_expected = {
        StreamEvent::text("x"),
        StreamEvent::text(kEmoji + "y"),
        StreamEvent::thinking("r"),
        StreamEvent::thinking(kEmoji + "!"),
        StreamEvent::text("a"),
        StreamEvent::text(r + "b"),
        StreamEvent::text(r + "c"),
        StreamEvent::text(r),  // the second lone high half ends the first one
        StreamEvent::text(r + "end"),
        StreamEvent::text(r),  // the reply ended on a high half
        StreamEvent::call(echo),
        StreamEvent::done("x" + kEmoji + "ya" + r + "b" + r + "c" + r + r + "end" + r, std::vector<ToolCall>{echo}),
    };
    // Calls are handed out when their block closes, so both stand before the texts of block 4,
    // unlike in the chat list above.
    const std::vector<StreamEvent> anthropic_expected = {
        StreamEvent::thinking("r"),
        StreamEvent::thinking(kEmoji + "!"),
        StreamEvent::text("x"),
        StreamEvent::text(kEmoji + "y"),
        StreamEvent::call(echo),
        StreamEvent::call(noop),
        StreamEvent::text("a"),
        StreamEvent::text(r + "b"),
        StreamEvent::text(r + "c"),
        StreamEvent::text("end"),
        StreamEvent::text(r),
        StreamEvent::done("x" + kEmoji + "ya" + r + "b" + r + "cend" + r, std::vector<ToolCall>{echo, noop}),
    };
    for (const auto& [protocol, bytes, expected] :
         {std::tuple{Protocol::Chat, chat_stream, chat_expected},
          std::tuple{Protocol::Anthropic, anthropic_stream, anthropic_expected}}) {
        SCOPED_TRACE(protocol == Protocol::Chat ? "chat-completions" : "Messages");
        EXPECT_EQ(replay(protocol, {bytes}), expected);
        // Every byte position is tried, including those inside an escape, where the parser has to
        // put the JSON text together again before any half can be seen.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            const std::string_view all = bytes;
            ASSERT_EQ(replay(protocol, {all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
        }
    }
}

// A failed reply keeps what it had: a half still held counts as U+FFFD there too.
TEST(SurrogateHalves, AFailedReplyKeepsTheHeldHalfAsReplacement) {
    // The one chunk has no finish reason and no marker follows, so replay() ends in fail(). The
    // temporary string behind the view lives until the end of this statement, which is long enough
    // because the events are returned by value.
    const auto events = replay(Protocol::Chat, {chat_data(R"({"content": "cut \ud83d"})")});
    // The four are the text "cut ", the held half as U+FFFD, the error and the failed done. The
    // half has to come before the error, as an error is followed directly by done.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], StreamEvent::text(kReplacement));
    EXPECT_EQ(events[3], StreamEvent::failed_done("cut " + kReplacement, kReplyCutShort));
}

// A chunk may hold many tool-call pieces: each finds its own halves among the
// chunk's without looking through all of them, so halves in every piece cost no
// more than a multiple of the same pieces without them.
TEST(SurrogateHalves, ManyPiecesOfOneChunkEachFindTheirOwn) {
    // Large enough that a search whose cost grows with the square of the pieces stands out from
    // ordinary parsing time.
    constexpr int kPieces = 20000;
    // Builds two chunks: one opens every call with "x" and first_end as its arguments, the other
    // adds second_start and "y" to each. A character split over both arguments thus has to be
    // joined 20000 times, each time for another call.
    const auto stream = [](const std::string& first_end, const std::string& second_start) {
        std::string opening, closing;
        for (int i = 0; i < kPieces; ++i) {
            const std::string index = std::to_string(i);
            opening += std::string(i ? "," : "") + R"({"index": )" + index + R"(, "id": "c)" + index +
                       R"(", "function": {"name": "n", "arguments": "x)" + first_end + R"("}})";
            closing += std::string(i ? "," : "") + R"({"index": )" + index + R"(, "function": {"arguments": ")" +
                       second_start + R"(y"}})";
        }
        return chat_data(R"({"tool_calls": [)" + opening + "]}") +
               chat_data(R"({"tool_calls": [)" + closing + "]}", R"("tool_calls")") + "data: [DONE]\n\n";
    };
    const auto timed = [](const std::string& bytes, const std::string& arguments) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<StreamEvent> events = replay(Protocol::Chat, {bytes});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // One event per call and the closing done.
        EXPECT_EQ(events.size(), kPieces + 1u);
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            if (events[i].tool_call.function.arguments != arguments) {
                ADD_FAILURE() << "call " << i << ": " << events[i].tool_call.function.arguments;
                // One wrong call is enough to fail, and stopping here keeps the report from
                // repeating the message for thousands of others.
                break;
            }
        }
        return seconds;
    };
    // The plain run sets the pace of the machine, so that the limit below is relative to it. Its
    // pieces have no halves and give "x" + "a" + "b" + "y".
    const double plain = timed(stream("a", "b"), "xaby");
    // The doubled backslashes put the escape itself into the JSON text, not the character.
    const double halves = timed(stream("\\ud83d", "\\ude00"), "x" + kEmoji + "y");
    // Looking through every half for every piece took some 40 times the plain stream's time here.
    EXPECT_LT(halves, 8 * plain + 1.0) << "plain " << plain << " s";
}

// ---- the chat-completions state machine, fed chunks directly ----------------------

Json chunk_with_delta(Json delta) {
    // The chunk carries no finish reason, so a reply made of such chunks counts as complete only
    // after end_marker_seen().
    return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}}})}};
}

// Pass keep to look at the assembler's state after the run, such as its token counts; without it a
// local one is used and dropped.
std::vector<StreamEvent> assemble(const std::vector<Json>& chunks, ChatStreamAssembler* keep = nullptr) {
    ChatStreamAssembler local;
    ChatStreamAssembler& assembler = keep ? *keep : local;
    std::vector<StreamEvent> out;
    for (const Json& chunk : chunks) assembler.feed(chunk, out);
    // Must come before require_complete(), which would throw for chunks without a finish reason.
    assembler.end_marker_seen();
    assembler.require_complete();
    assembler.finish(out);
    return out;
}

// The record form carries each kind's name and only the fields that kind has.
TEST(StreamEventRecord, EachKindWithItsOwnFields) {
    const ToolCall call{"c1", "function", {"bash", "{}"}};
    // The dumped text fixes the order of the members too. A done event omits tool_calls, had_error
    // and error_detail when they do not apply, while a failed one writes all three, with an empty
    // list.
    const struct {
        StreamEvent event;
        const char* record;
    } cases[] = {
        {StreamEvent::text("Hi"), R"({"type":"text","content":"Hi"})"},
        {StreamEvent::thinking("hmm"), R"({"type":"thinking","content":"hmm"})"},
        {StreamEvent::call(call),
         R"({"type":"tool_call","tool_call":{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}})"},
        {StreamEvent::failure("down"), R"({"type":"error","error":"down"})"},
        {StreamEvent::done("all", std::nullopt), R"({"type":"done","content":"all"})"},
        {StreamEvent::failed_done("pa", "cut"),
         R"({"type":"done","content":"pa","tool_calls":[],"had_error":true,"error_detail":"cut"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.to_json().dump(), c.record);
}

TEST(ChatStreamAssembler, TextComesBeforeThinkingOfTheSameChunk) {
    const auto events = assemble({chunk_with_delta({{"content", "Hi"}, {"reasoning_content", "hmm"}})});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], StreamEvent::text("Hi"));
    EXPECT_EQ(events[1], StreamEvent::thinking("hmm"));
    // The reasoning is not part of the final content, which is made of the text alone.
    EXPECT_EQ(events[2], StreamEvent::done("Hi", std::nullopt));
}

TEST(ChatStreamAssembler, AssemblesCallsFromPiecesInIndexOrder) {
    // The calls arrive as index 1, then a piece without an index, which joins call 0. Arguments
    // are appended: {"x" and ": 1}" give {"x": 1}. A name is replaced, so "second" becomes
    // "renamed".
    const auto events = assemble({
        chunk_with_delta({{"tool_calls", {{{"index", 1}, {"id", "b"}, {"function", {{"name", "second"}}}}}}}),
        chunk_with_delta({{"tool_calls", {{{"id", "a"}, {"function", {{"name", "first"}, {"arguments", "{\"x\""}}}}}}}),
        chunk_with_delta({{"tool_calls",
                           {{{"index", 0}, {"function", {{"arguments", ": 1}"}}}},
                            {{"index", 1}, {"function", {{"name", "renamed"}}}}}}}),
        chunk_with_delta({{"tool_calls", {{{"index", 2}, {"id", "c"}}}}}),  // an id but never a name
    });
    const ToolCall a{"a", "function", {"first", "{\"x\": 1}"}};
    const ToolCall b{"b", "function", {"renamed", ""}};
    const ToolCall c{"c", "function", {"", ""}};
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], StreamEvent::call(a));
    // Two call events and the done make three: a call without a name gets no event of its own but
    // is still listed in done.
    EXPECT_EQ(events[1], StreamEvent::call(b));
    EXPECT_EQ(events[2], StreamEvent::done("", std::vector<ToolCall>{a, b, c}));
}

TEST(ChatStreamAssembler, BlankEntriesBelowAnIndexAreNotListed) {
    const auto events = assemble({chunk_with_delta({{"tool_calls", {{{"index", 1}}}}})});
    ASSERT_EQ(events.size(), 1u);
    // The piece had an index but neither id nor name, so there is nothing to list. The list is
    // still present, though empty, because the reply did open an entry; a reply without any call
    // piece has none.
    EXPECT_EQ(events[0], StreamEvent::done("", std::vector<ToolCall>{}));
    EXPECT_EQ(events[0].to_json().dump(), R"({"type":"done","content":"","tool_calls":[]})");
}

TEST(ChatStreamAssembler, ToolCallIndexIsCapped) {
    ChatStreamAssembler assembler;
    std::vector<StreamEvent> out;
    // The highest accepted index. Entries are stored by index, so this one does not fill a million
    // places below it.
    assembler.feed(chunk_with_delta({{"tool_calls", {{{"index", 1000000}, {"id", "last"}}}}}), out);
    assembler.feed(chunk_with_delta({{"tool_calls", {{{"index", 3}, {"id", "third"}}}}}), out);
    ASSERT_EQ(assembler.calls().size(), 2u) << "a sparse index costs one entry";
    // Entries are ordered by index, not by arrival, so index 3 comes first although it was fed
    // second.
    EXPECT_EQ(assembler.calls().begin()->second.id, "third");
    // One past the limit, a value too large for 32 bits, and a negative one. The middle value
    // makes sure that the range is tested before any narrowing of the number.
    for (long long index : {1000001LL, 1000000000000LL, -1LL}) {
        try {
            assembler.feed(chunk_with_delta({{"tool_calls", {{{"index", index}}}}}), out);
            ADD_FAILURE() << index << " was accepted";
        } catch (const ServiceError& error) {
            EXPECT_NE(std::string(error.what()).find("(0 to 1000000)"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(assembler.calls().size(), 2u) << "a refused index allocates nothing";
}

// ---- the reply bound counts what the calls hold ----

// The `n`th call of a reply that opens new calls without end: its id and name end
// in `label`; with no label the chat-completions piece has neither (an entry all
// the same) and the Messages block has empty ones.
Json new_call(Protocol protocol, std::size_t n, const std::string& label) {
    if (protocol == Protocol::Chat) {
        // The modulus keeps the chat index between 0 and 999999, inside the range the assembler
        // accepts, so that the failure looked for is the size bound and not a refused index.
        Json piece = {{"index", n % 1000000}};
        if (!label.empty()) piece.update({{"id", std::to_string(n) + label}, {"function", {{"name", label}}}});
        return chunk_with_delta({{"tool_calls", Json::array({piece})}});
    }
    const std::string id = label.empty() ? "" : std::to_string(n) + label;
    return {{"type", "content_block_start"},
            {"index", n},
            {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", label}, {"input", Json::object()}}}};
}

TEST(ReplyBound, NewCallsWithoutEndReachTheBound) {
    const Json block_stop = {{"type", "content_block_stop"}};
    for (const Protocol protocol : {Protocol::Chat, Protocol::Anthropic}) {
        // The first round has calls with no text at all, so just the fixed charge per call can
        // reach the bound. The second gives id and name 64 KiB each.
        for (const std::size_t label_bytes : {std::size_t{0}, std::size_t{64} << 10}) {
            SCOPED_TRACE(std::to_string(label_bytes) + (protocol == Protocol::Chat ? " chat" : " messages"));
            const std::string label(label_bytes, 'n');
            ChatStreamAssembler chat;
            AnthropicStreamAssembler messages;
            std::vector<StreamEvent> out;
            // The charge expected for one call: a fixed part and the label twice, once in the id
            // and once in the name. The digits in front of the id are left out here.
            const std::size_t per_call = kReplyCallBytes + 2 * label_bytes;
            // Twice the calls the bound allows: a reply that holds more has passed it.
            const std::size_t enough = 2 * (kMaxReplyBytes / per_call) + 2;
            std::size_t fed = 0;
            try {
                for (; fed < enough; ++fed) {
                    if (protocol == Protocol::Chat) {
                        chat.feed(new_call(protocol, fed, label), out);
                    } else {
                        messages.feed(new_call(protocol, fed, label), out);
                        // Closes the block, so that the calls count as finished ones and still
                        // weigh on the bound.
                        messages.feed(block_stop, out);
                    }
                }
                ADD_FAILURE() << fed << " calls passed";
            } catch (const ReplyTooLarge&) {
                // fed is the number of calls taken in before the one that threw, because the
                // exception skips the increment.
                EXPECT_LE(fed, kMaxReplyBytes / per_call + 1);
                // The 16 extra bytes leave room for the digits in the id, which bring the bound a
                // little nearer. The check also catches a charge that is too high and would refuse
                // replies of permitted size.
                EXPECT_GE(fed, kMaxReplyBytes / (per_call + 16) - 1);
            }
        }
    }
}

// Arguments of 20 MB in deltas of 64 bytes count as their 20 MB: their wire form,
// many times that, is no part of the bound.
TEST(ReplyBound, ALargeCallInSmallDeltasPasses) {
    const std::string arguments(20000000, 'a');
    ChatStreamAssembler chat;
    AnthropicStreamAssembler messages;
    std::vector<StreamEvent> chat_out, messages_out;
    messages.feed({{"type", "content_block_start"},
                   {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write"}}}},
                  messages_out);
    // 20000000 bytes in steps of 64 make 312500 deltas for each protocol.
    for (std::size_t at = 0; at < arguments.size(); at += 64) {
        const std::string piece = arguments.substr(at, 64);
        // The id, type and name are repeated in each chunk. They set the same fields again and
        // must not add up over the reply.
        chat.feed(chunk_with_delta({{"tool_calls",
                                     {{{"index", 0},
                                       {"id", "call_1"},
                                       {"type", "function"},
                                       {"function", {{"name", "write"}, {"arguments", piece}}}}}}}),
                  chat_out);
        messages.feed(
            {{"type", "content_block_delta"}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}},
            messages_out);
    }
    messages.feed({{"type", "content_block_stop"}}, messages_out);
    // finish() does not itself ask for an end marker; replay() does that through
    // require_complete(). This is why both assemblers can be closed here without one.
    chat.finish(chat_out);
    messages.finish(messages_out);
    // One call and the done event, so the deltas gave no events of their own.
    ASSERT_EQ(chat_out.size(), 2u);
    EXPECT_EQ(chat_out[0].tool_call.function.arguments.size(), arguments.size());
    ASSERT_EQ(messages_out.size(), 2u);
    EXPECT_EQ(messages_out[0].tool_call.function.arguments.size(), arguments.size());
}

TEST(StreamCompleteness, EndMarkers) {
    ChatStreamAssembler bare;
    std::vector<StreamEvent> out;
    bare.feed(chunk_with_delta({{"content", "x"}}), out);
    // Text alone does not make a reply complete. Either the end marker or a finish reason does,
    // and the next two checks try them separately.
    EXPECT_THROW(bare.require_complete(), ServiceError);
    bare.end_marker_seen();
    EXPECT_NO_THROW(bare.require_complete());

    ChatStreamAssembler finished;
    // The reason "length" counts as an end as well: a reply stopped by the token limit is complete
    // as a stream, not a failure.
    finished.feed(
        Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "length"}}})}},
        out);
    EXPECT_NO_THROW(finished.require_complete());

    AnthropicStreamAssembler messages;
    // message_delta may be near the end but does not finish the reply; message_stop has to follow.
    messages.feed(Json{{"type", "message_delta"}}, out);
    EXPECT_THROW(messages.require_complete(), ServiceError);
    messages.feed(Json{{"type", "message_stop"}}, out);
    EXPECT_NO_THROW(messages.require_complete());
}

TEST(ChatStreamAssembler, UsageFromAnyChunkAndTheLastWins) {
    ChatStreamAssembler assembler;
    // Usage is read even from chunks whose choices are empty or null. The later report replaces
    // the earlier one as a whole: its null count becomes 0 and does not leave the earlier 7
    // standing.
    assemble({Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}}}},
              Json{{"choices", nullptr}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", nullptr}}}}},
             &assembler);
    EXPECT_EQ(assembler.input_tokens(), 9);
    EXPECT_EQ(assembler.output_tokens(), 0);
}

TEST(ChatStreamAssembler, FailureKeepsTheTextAndDropsTheCalls) {
    ChatStreamAssembler assembler;
    std::vector<StreamEvent> out;
    // The text goes out at once, but the call waits for the end of the reply, which is why failing
    // now can still drop it without a call event having been sent.
    assembler.feed(
        chunk_with_delta({{"content", "partial"}, {"tool_calls", {{{"id", "x"}, {"function", {{"name", "n"}}}}}}}),
        out);
    assembler.fail("boom", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], StreamEvent::failure("boom"));
    EXPECT_EQ(out[2].to_json().dump(),
              R"({"type":"done","content":"partial","tool_calls":[],"had_error":true,"error_detail":"boom"})");
}

TEST(ChatStreamAssembler, IgnoresChunksWithoutUsableDelta) {
    // Four chunks that must pass without an event: no choices, a null delta, a null content with
    // blank reasoning, and a blank content. An empty text event would reach the caller as a piece
    // of the reply.
    const auto events = assemble({Json::object(), Json{{"choices", Json::array({Json{{"delta", nullptr}}})}},
                                  chunk_with_delta({{"content", nullptr}, {"reasoning_content", ""}}),
                                  chunk_with_delta({{"content", ""}})});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], StreamEvent::done("", std::nullopt));
}

TEST(ChatStreamDecoding, ErrorObjectsAndBadJsonAreFailures) {
    Json chunk;
    // The first member is the event name and the second the data. The marker is not JSON, so it
    // has to be recognised before the data is parsed.
    EXPECT_EQ(decode_chat_event({"", "[DONE]", ""}, chunk), ChunkKind::End);
    EXPECT_EQ(decode_chat_event({"", "", ""}, chunk), ChunkKind::Skip);
    EXPECT_THROW(decode_chat_event({"", "{not json", ""}, chunk), ServiceError);
    try {
        decode_chat_event({"", R"({"error": {"message": "Rate limit reached", "type": "tokens"}})", ""}, chunk);
        FAIL() << "an error object is a failure";
    } catch (const ServiceError& failure) {
        // The server's own message becomes the exception text, without the type beside it.
        EXPECT_STREQ(failure.what(), "Rate limit reached");
    }
}

// ---- the Anthropic state machine ------------------------------------------------

TEST(AnthropicStreamAssembler, BlockRules) {
    AnthropicStreamAssembler assembler;
    std::vector<StreamEvent> out;
    auto feed = [&](const char* text) { assembler.feed(Json::parse(text), out); };
    // No block is open yet, so these arguments belong to no call and are dropped without an error.
    feed(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{ignored"}})");
    feed(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"first","name":"a"}})");
    // A new block replaces one that is still open. The call "first" is lost, since its block did
    // not close, and the pieces that follow go to "second" as {"k": and 2}.
    feed(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"second","name":"b"}})");
    feed(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"k\":"}})");
    feed(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"2}"}})");
    // An unknown kind of delta is ignored and leaves the open call as it is.
    feed(R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"x"}})");
    feed(R"({"type":"content_block_stop"})");
    // With nothing open, a second stop has no effect; in particular it does not hand out the same
    // call again.
    feed(R"({"type":"content_block_stop"})");
    feed(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})");
    assembler.finish(out);
    const ToolCall second{"second", "function", {"b", "{\"k\":2}"}};
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], StreamEvent::call(second));
    EXPECT_EQ(out[1], StreamEvent::done("", std::vector<ToolCall>{second}));
}

TEST(AnthropicStreamAssembler, MalformedBlockEventsAreFailures) {
    AnthropicStreamAssembler assembler;
    std::vector<StreamEvent> out;
    // A known event type without the member it needs is a failure, whereas the last line shows
    // that data without a type is ignored.
    EXPECT_THROW(assembler.feed(Json::parse(R"({"type":"content_block_start"})"), out), ServiceError);
    EXPECT_THROW(assembler.feed(Json::parse(R"({"type":"content_block_delta","delta":{"type":"text_delta"}})"), out),
                 ServiceError);
    EXPECT_NO_THROW(assembler.feed(Json::parse(R"({"no_type":1})"), out));
}

TEST(AnthropicStreamDecoding, PingsSkippedErrorsThrown) {
    Json data;
    EXPECT_FALSE(decode_anthropic_event({"ping", R"({"type": "ping"})", ""}, data));
    EXPECT_TRUE(decode_anthropic_event({"message_stop", R"({"type":"message_stop"})", ""}, data));
    // The event name is blank here, so the error is recognised by the type in its data.
    EXPECT_THROW(decode_anthropic_event({"", R"({"type":"error","error":{"message":"x"}})", ""}, data), ServiceError);
}

}  // namespace
}  // namespace vantu::llm
