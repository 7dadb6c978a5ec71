// Parsing and event assembly of a long streamed reply, fed in network-sized
// pieces: events per second and bytes per second, to compare later changes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/http.hpp"
#include "common/json_text.hpp"
#include "llm/stream_events.hpp"

namespace {

using vantu::Json;

// Builds two synthetic event-stream replies in memory, one per protocol, and times turning them
// back into stream events. Each reply is made before the timed loop. Every iteration then cuts it
// into reads, passes them through a fresh SseParser, decodes each SSE event into Json and feeds
// the accepted ones to an assembler, which appends to one vector. finish comes last, once all the
// bytes have been fed. That vector's length and the reply's size become the published rates.
constexpr int kChunks = 20000;
constexpr std::size_t kReadSize = 1400;  // about one TCP segment per read

// A chat-completions reply: reasoning, then text, then a tool call in pieces, as services send it.
std::string chat_reply() {
    std::string bytes;
    for (int i = 0; i < kChunks; ++i) {
        Json delta;
        // With 20000 chunks, i runs from 0 to 4999 for reasoning, 5000 to 14999 for text and 15000
        // to 19999 for the tool call.
        if (i < kChunks / 4) {
            delta = {{"content", nullptr}, {"reasoning_content", "thinking step " + std::to_string(i) + " "}};
        } else if (i < kChunks * 3 / 4) {
            delta = {{"content", "word" + std::to_string(i) + " \u00e9 "}};
        } else {
            Json piece = {{"index", 0}, {"function", {{"arguments", "\"k" + std::to_string(i) + "\": 1, "}}}};
            // Only the first piece, at i = 15000, carries the id and the name; the later ones are
            // tied to it by index 0 alone.
            if (i == kChunks * 3 / 4)
                piece = {{"index", 0}, {"id", "call_1"}, {"function", {{"name", "write"}, {"arguments", "{"}}}};
            delta = {{"tool_calls", Json::array({piece})}};
        }
        Json chunk = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"model", "m"},
                      {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
        bytes += "data: " + chunk.dump() + "\n\n";
    }
    // The usage chunk has an empty choices array and [DONE] is not JSON, so the decoder meets both
    // besides ordinary deltas.
    bytes += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20000}}\n\ndata: [DONE]\n\n";
    return bytes;
}

// One text block, all under index 0: a start, 20000 deltas and a stop. The event name is repeated
// in the data's type field.
std::string anthropic_reply() {
    std::string bytes =
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    for (int i = 0; i < kChunks; ++i) {
        Json event = {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", "word" + std::to_string(i) + " "}}}};
        bytes += "event: content_block_delta\ndata: " + event.dump() + "\n\n";
    }
    bytes += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
    return bytes;
}

// kIsRate divides by the time of the whole run, so the figures for one reply are first multiplied
// by the iterations: 3 replies of 100 events count as 300.
void report(benchmark::State& state, std::size_t bytes, std::size_t events) {
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(bytes) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ChatStream20000Chunks(benchmark::State& state) {
    const std::string bytes = chat_reply();
    std::size_t events_per_reply = 0;
    for (auto _ : state) {
        // New objects for each reply keep state from carrying over; building them and growing the
        // vector are part of the measured time.
        vantu::common::SseParser parser;
        vantu::llm::ChatStreamAssembler assembler;
        std::vector<vantu::llm::StreamEvent> events;
        Json chunk;
        for (std::size_t at = 0; at < bytes.size(); at += kReadSize) {
            // Reads ignore event borders, so the parser has to keep an unfinished tail for the
            // next feed. substr shortens the last read to what is left.
            for (const auto& sse : parser.feed(std::string_view(bytes).substr(at, kReadSize))) {
                if (vantu::llm::decode_chat_event(sse, chunk) == vantu::llm::ChunkKind::Chunk) {
                    assembler.feed(chunk, events);
                }
            }
        }
        assembler.finish(events);
        events_per_reply = events.size();
        benchmark::DoNotOptimize(events.data());
    }
    report(state, bytes.size(), events_per_reply);
}
BENCHMARK(BM_ChatStream20000Chunks)->Unit(benchmark::kMillisecond);

void BM_AnthropicStream20000Deltas(benchmark::State& state) {
    const std::string bytes = anthropic_reply();
    std::size_t events_per_reply = 0;
    for (auto _ : state) {
        vantu::common::SseParser parser;
        vantu::llm::AnthropicStreamAssembler assembler;
        std::vector<vantu::llm::StreamEvent> events;
        Json data;
        for (std::size_t at = 0; at < bytes.size(); at += kReadSize) {
            for (const auto& sse : parser.feed(std::string_view(bytes).substr(at, kReadSize))) {
                if (vantu::llm::decode_anthropic_event(sse, data)) assembler.feed(data, events);
            }
        }
        assembler.finish(events);
        events_per_reply = events.size();
        benchmark::DoNotOptimize(events.data());
    }
    report(state, bytes.size(), events_per_reply);
}
BENCHMARK(BM_AnthropicStream20000Deltas)->Unit(benchmark::kMillisecond);

}  // namespace
