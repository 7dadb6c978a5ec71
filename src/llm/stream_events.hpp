#pragma once
// The events of one streamed model reply, and the pure state machines that turn
// the payloads of a chat-completions or Anthropic Messages stream into them.
// Nothing here touches the network, so the same bytes can be replayed cut anywhere.
#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "llm/chat_message.hpp"

namespace vantu::llm {

// The kinds of stream events; their names appear only in the record form.
enum class StreamEventType { Text, Thinking, ToolCall, Error, Done };

// "text", "thinking", "tool_call", "error" or "done".
const char* stream_event_type_name(StreamEventType type);

struct StreamEvent {
    StreamEventType type = StreamEventType::Done;
    std::string content;  // Text, Thinking and Done
    ToolCall tool_call;   // ToolCall
    std::string error;    // Error
    // Done: present when the reply assembled calls, and (empty) after a failure.
    std::optional<std::vector<ToolCall>> tool_calls;
    bool had_error = false;    // Done after a failed request or stream
    std::string error_detail;  // Done after a failed request or stream

    static StreamEvent text(std::string content);
    static StreamEvent thinking(std::string content);
    static StreamEvent call(ToolCall call);
    static StreamEvent failure(std::string error);
    static StreamEvent done(std::string content, std::optional<std::vector<ToolCall>> calls);
    static StreamEvent failed_done(std::string content, const std::string& detail);

    // The record form: only the keys its type carries, in the order above.
    Json to_json() const;
    bool operator==(const StreamEvent&) const = default;
};

// The highest tool-call index a reply may use. Calls are kept by index, so a
// sparse or absurd index costs one entry, never a list grown to its size.
inline constexpr long long kMaxToolCallIndex = 1000000;

// The failure of a reply whose stream ended without its end marker.
inline constexpr const char* kReplyCutShort = "The reply ended before it was complete: the connection closed";

// Joins the halves of a character that a server cut between two pieces of one
// text: a piece's closing high half is held back and joined to the opening low
// half of the next piece of the same text. A half without its partner is U+FFFD.
class SurrogateJoiner {
public:
    // `piece` as read (its lone halves already U+FFFD, see parse_reply_json), given
    // the lone halves of the payload it came in and the piece's own JSON pointer.
    std::string take(std::string piece, const std::vector<common::LoneSurrogate>& cut, std::string_view pointer);
    // The half still held, as U+FFFD; "" when none is. The text ended there.
    std::string flush();

private:
    char16_t held_ = 0;
};

// The lone halves at the edges of a stream payload's strings; none for a payload that had none.
using CutHalves = std::vector<common::LoneSurrogate>;

// What holding one tool call costs besides its texts: its records in the
// assembler and in the caller's list, and those lists' slack. Charged for every
// call a reply opens, so that calls without texts also reach the bound.
inline constexpr std::size_t kReplyCallBytes = 512;

// What one reply holds so far: the bytes of its text, reasoning, tool-call ids,
// names and arguments, and kReplyCallBytes for each call.
class ReplySize {
public:
    // Throws ReplyTooLarge once the total passes kMaxReplyBytes.
    void add(std::size_t bytes);
    void add_call() { add(kReplyCallBytes); }
    // Replaces `held` (an id or a name) by `incoming`, counting it when it differs.
    void replace(std::string& held, const std::string& incoming);

private:
    std::size_t total_ = 0;
};

// Chat-completions chunks in, events out. Text and thinking come as their chunk
// is fed; tool calls are assembled from their pieces and handed out by finish().
class ChatStreamAssembler {
public:
    // Throws ServiceError for a tool-call index outside 0..kMaxToolCallIndex, and
    // ReplyTooLarge once the reply passes kMaxReplyBytes.
    // `cut`: the chunk's lone surrogate halves, as decode_chat_event found them.
    void feed(const Json& chunk, std::vector<StreamEvent>& out, const CutHalves& cut = {});
    // The stream's "[DONE]" marker arrived.
    void end_marker_seen() { end_marker_ = true; }
    // Throws ServiceError (kReplyCutShort) unless a finish_reason or "[DONE]" arrived:
    // a stream that merely stops may have lost text and half of a call's arguments.
    void require_complete() const;
    // After the last chunk: one "tool_call" per complete call, then "done".
    void finish(std::vector<StreamEvent>& out);
    // After a failure of the request or the stream: "error", then "done".
    void fail(const std::string& message, std::vector<StreamEvent>& out);

    const std::string& full_text() const { return full_text_; }
    long long input_tokens() const { return input_tokens_; }
    long long output_tokens() const { return output_tokens_; }
    // The assembled calls in index order.
    const std::map<long long, ToolCall>& calls() const { return calls_; }

private:
    std::string full_text_;
    std::map<long long, ToolCall> calls_;
    bool finish_reason_ = false;
    bool end_marker_ = false;
    long long input_tokens_ = 0;
    long long output_tokens_ = 0;
    ReplySize size_;
    SurrogateJoiner text_halves_;
    SurrogateJoiner reasoning_halves_;
    std::map<long long, SurrogateJoiner> argument_halves_;  // by call index
    void take_usage(const Json& chunk);
    void take_tool_piece(const Json& piece, const CutHalves& cut, const std::string& pointer);
    // Halves still held when the reply ends become U+FFFD in their text.
    void flush_halves(std::vector<StreamEvent>& out);
};

// Anthropic Messages stream events (the data objects) in, events out.
class AnthropicStreamAssembler {
public:
    // Throws for a malformed event (a block event without its block or delta), and
    // ReplyTooLarge once the reply passes kMaxReplyBytes.
    // `cut`: the event's lone surrogate halves, as decode_anthropic_event found them.
    void feed(const Json& event, std::vector<StreamEvent>& out, const CutHalves& cut = {});
    // Throws ServiceError (kReplyCutShort) unless "message_stop" arrived.
    void require_complete() const;
    void finish(std::vector<StreamEvent>& out);
    void fail(const std::string& message, std::vector<StreamEvent>& out);
    const std::string& full_text() const { return full_text_; }

private:
    std::string full_text_;
    bool stopped_ = false;
    std::vector<ToolCall> calls_;
    std::optional<ToolCall> current_;
    std::string current_input_;
    ReplySize size_;
    SurrogateJoiner text_halves_;
    SurrogateJoiner thinking_halves_;
    SurrogateJoiner input_halves_;  // of the current tool_use block
    void start_block(const Json& event);
    void take_delta(const Json& event, std::vector<StreamEvent>& out, const CutHalves& cut);
    void stop_block(std::vector<StreamEvent>& out);
    void flush_halves(std::vector<StreamEvent>& out);
};

// The most values one stream payload may hold; a payload with more is refused
// as one that is no JSON is. A service sends a handful in each (a delta, a
// tool-call piece, a few log probabilities), though one of them, a string, may
// be long. The tree read from a payload costs up to a hundred bytes or so for
// each value however short its text, so without the bound one payload of tiny
// values within the reply's bound would take over a dozen times its bytes.
inline constexpr std::size_t kMaxStreamPayloadValues = 200000;

enum class ChunkKind { Chunk, Skip, End };

// One server-sent event of a chat-completions stream: a chunk (parsed into `chunk`),
// nothing to use, or the "[DONE]" marker. Throws ServiceError for text that is not
// JSON (or nests past kMaxJsonDepth, or holds more than kMaxStreamPayloadValues
// values) and for an error object the service sends in place of a chunk. `cut`, when
// given, receives the chunk's lone surrogate halves for the assembler.
ChunkKind decode_chat_event(const common::SseEvent& event, Json& chunk, CutHalves* cut = nullptr);

// One server-sent event of an Anthropic Messages stream: true with the event's data
// object in `data`, false for pings and empty events. Throws ServiceError for an
// "error" event and for data that is not JSON (or past the same bounds). `cut` as
// for decode_chat_event.
bool decode_anthropic_event(const common::SseEvent& event, Json& data, CutHalves* cut = nullptr);

}  // namespace vantu::llm
