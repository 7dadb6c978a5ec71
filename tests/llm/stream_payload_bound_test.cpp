// The bound on the values of one stream payload, in both protocols: a payload
// past it is refused before any of it is read, so it costs no tree; payloads
// within it, however long their strings or however many their values, are read
// as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json_read.hpp"
#include "fakes/peak_memory.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {
namespace {

enum class Protocol { Chat, Anthropic };

const char* name_of(Protocol protocol) { return protocol == Protocol::Chat ? "chat completions" : "messages"; }

// One text delta carrying "hi", then (as a member the readers do not look at)
// an array of `zeros` numbers: 7 + `zeros` values in all, in either protocol.
std::string with_numbers(Protocol protocol, std::size_t zeros) {
    std::string numbers = "[";
    numbers.reserve(2 * zeros + 1);
    for (std::size_t i = 0; i < zeros; ++i) numbers += i ? ",0" : "0";
    numbers += "]";
    if (protocol == Protocol::Chat) return R"({"choices":[{"index":0,"delta":{"content":"hi"}}],"x":)" + numbers + "}";
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"},"x":)" + numbers + "}";
}

// The event that carries `data` in the protocol's stream.
common::SseEvent event_of(Protocol protocol, std::string data) {
    return {protocol == Protocol::Chat ? "" : "content_block_delta", std::move(data), ""};
}

// The events of one stream event as its client reads them, fed to a fresh
// assembler and finished; a failure's error event and "done" when it is refused.
std::vector<StreamEvent> read_event(Protocol protocol, const common::SseEvent& event) {
    std::vector<StreamEvent> out;
    Json payload;
    CutHalves cut;
    if (protocol == Protocol::Chat) {
        ChatStreamAssembler chat;
        try {
            if (decode_chat_event(event, payload, &cut) == ChunkKind::Chunk) chat.feed(payload, out, cut);
            chat.finish(out);
        } catch (const ServiceError& failure) {
            chat.fail(failure.what(), out);
        }
        return out;
    }
    AnthropicStreamAssembler messages;
    try {
        if (decode_anthropic_event(event, payload, &cut)) messages.feed(payload, out, cut);
        messages.finish(out);
    } catch (const ServiceError& failure) {
        messages.fail(failure.what(), out);
    }
    return out;
}

const std::string kRefusal = "Stream payload holds more than " + std::to_string(kMaxStreamPayloadValues) + " values: ";

// At the bound a payload is read; one value more and it is refused, with the
// start of its text, as text that is no JSON is.
TEST(StreamPayloadBound, APayloadAtTheBoundIsReadAndOneValueMoreIsRefused) {
    for (const Protocol protocol : {Protocol::Chat, Protocol::Anthropic}) {
        SCOPED_TRACE(name_of(protocol));
        const std::vector<StreamEvent> read =
            read_event(protocol, event_of(protocol, with_numbers(protocol, kMaxStreamPayloadValues - 7)));
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[0], StreamEvent::text("hi"));
        EXPECT_EQ(read[1], StreamEvent::done("hi", std::nullopt));

        const std::string past = with_numbers(protocol, kMaxStreamPayloadValues - 6);
        const std::vector<StreamEvent> refused = read_event(protocol, event_of(protocol, past));
        ASSERT_EQ(refused.size(), 2u);
        EXPECT_EQ(refused[0], StreamEvent::failure(kRefusal + past.substr(0, 200)));
        EXPECT_EQ(refused[1], StreamEvent::failed_done("", kRefusal + past.substr(0, 200)));
        Json payload;
        try {
            protocol == Protocol::Chat ? void(decode_chat_event({"", past, ""}, payload))
                                       : void(decode_anthropic_event({"", past, ""}, payload));
            ADD_FAILURE() << "a payload past the bound was read";
        } catch (const ServiceError& failure) {
            EXPECT_EQ(failure.type_name(), "JSONDecodeError");
        }
    }
}

// What a service really sends stays within the bound: a delta whose one string
// is 8 MB long, and a chunk of 40,000 tool-call pieces (160,000 values) whose
// arguments each end in half a character, which the next chunk completes.
TEST(StreamPayloadBound, LongStringsAndManyPiecesWithinItAreRead) {
    const std::string long_text(8u << 20, 'a');
    for (const Protocol protocol : {Protocol::Chat, Protocol::Anthropic}) {
        SCOPED_TRACE(name_of(protocol));
        const std::string data =
            protocol == Protocol::Chat
                ? R"({"choices":[{"index":0,"delta":{"content":")" + long_text + R"("}}]})"
                : R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + long_text +
                      R"("}})";
        const std::vector<StreamEvent> read = read_event(protocol, event_of(protocol, data));
        ASSERT_EQ(read.size(), 2u);
        EXPECT_TRUE(read[0] == StreamEvent::text(long_text));
        EXPECT_EQ(read[1].content.size(), long_text.size());
    }

    constexpr std::size_t kPieces = 40000;
    const auto chunk = [](const std::string& each) {
        std::string pieces;
        for (std::size_t i = 0; i < kPieces; ++i) {
            pieces += std::string(i ? "," : "") + R"({"index":)" + std::to_string(i) + R"(,"function":{"arguments":")" +
                      each + R"("}})";
        }
        return R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + pieces + "]}}]}";
    };
    ChatStreamAssembler assembler;
    std::vector<StreamEvent> out;
    for (const std::string& data : {chunk("a\\ud83d"), chunk("\\ude00b")}) {
        ASSERT_TRUE(common::holds_more_values_than(data, 4 * kPieces));  // many, yet within the bound
        Json payload;
        CutHalves cut;
        ASSERT_EQ(decode_chat_event({"", data, ""}, payload, &cut), ChunkKind::Chunk);
        assembler.feed(payload, out, cut);
    }
    ASSERT_EQ(assembler.calls().size(), kPieces);
    for (const auto& [index, call] : assembler.calls()) {
        if (call.function.arguments !=
            "a\xF0\x9F\x98\x80"
            "b") {
            ADD_FAILURE() << "call " << index << ": " << call.function.arguments;
            break;
        }
    }
}

// One payload of 16 MB of tiny values, as one event of a stream may be: read
// whole it would take some 200 MB; refused on its count it takes nothing.
TEST(StreamPayloadBound, APayloadOfManyTinyValuesIsRefusedWithoutReadingIt) {
    constexpr std::size_t kBytes = 16u << 20;
    const std::string piece = R"({"index":0,"function":{"arguments":"a\ud83d"}},)";
    std::string pieces;
    pieces.reserve(kBytes + piece.size());
    while (pieces.size() < kBytes) pieces += piece;
    pieces.pop_back();
    const struct {
        Protocol protocol;
        common::SseEvent event;
    } cases[] = {
        {Protocol::Chat,
         event_of(Protocol::Chat, R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + pieces + "]}}]}")},
        {Protocol::Anthropic, event_of(Protocol::Anthropic, with_numbers(Protocol::Anthropic, kBytes / 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.protocol));
        const fakes::ChildRun run = fakes::run_measuring_memory([&] {
            const std::vector<StreamEvent> events = read_event(c.protocol, c.event);
            return events.empty() ? std::string() : events.front().error;
        });
        EXPECT_EQ(run.text, kRefusal + c.event.data.substr(0, 200));
        EXPECT_LT(run.peak_kib - run.start_kib, 16u * 1024) << "peak resident KiB " << run.peak_kib;
    }
}

}  // namespace
}  // namespace vantu::llm
