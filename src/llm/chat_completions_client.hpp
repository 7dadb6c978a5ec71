#pragma once
// A client of the chat-completions protocol over libcurl: whole and streamed
// replies, explicit time-outs and no retries of its own, so a rate limit reaches
// the caller's retry logic as it happened.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "llm/chat_message.hpp"

namespace vantu::llm {

// The chunks of one streamed reply, pulled on the caller's thread.
// Destroying it closes the connection.
class ChatChunkStream {
public:
    explicit ChatChunkStream(std::unique_ptr<common::SseStream> stream);
    ~ChatChunkStream();
    // The next chunk's JSON object as received; false at the end of the reply.
    // `cut`, when given, receives the chunk's lone surrogate halves (decode_chat_event).
    // Throws ServiceError for a broken stream (ReplyTooLarge for a line or event
    // past kMaxReplyBytes), UserInterrupt when the user interrupts.
    bool next(Json& chunk, std::vector<common::LoneSurrogate>* cut = nullptr);
    // Whether the stream ended with its "[DONE]" marker rather than by closing.
    bool ended_by_marker() const { return ended_by_marker_; }

private:
    bool ended_by_marker_ = false;
    std::unique_ptr<common::SseStream> stream_;
    bool ended_ = false;
};

// One whole-reply request. What the caller leaves unset stays out of the body.
struct CompletionRequest {
    std::string model;
    Conversation messages;
    // Sent when set, null included: a null asks for no tools in so many words.
    std::optional<Json> tools;
    std::optional<double> temperature;
    std::optional<int> max_tokens;

    // The request body. A request that offers tools lists them, then its
    // temperature, then its token limit; a plain one names its token limit first.
    Json to_json() const;
    // The same body as the text dumps writes, made from the messages where they lie.
    std::string to_json_text() const;
};

// A reply the service answered with success that holds no assistant message:
// no `choices` (an error body among them), an empty list, or a first choice
// without a `message` object. Its text is the default one; callers with texts
// of their own tell the kinds apart.
class InvalidReply : public std::runtime_error {
public:
    enum class Kind { NoChoices, NoMessage };
    explicit InvalidReply(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class ChatCompletionsClient {
public:
    static constexpr double kConnectTimeout = 10.0;  // seconds
    // No limit on a whole reply (long answers take long); a silence this long ends it.
    static constexpr double kSilenceTimeout = 600.0;  // seconds

    // Sends nothing: the first request is made by create() or stream().
    ChatCompletionsClient(std::string base_url, std::string api_key);
    // A client for an endpoint that takes no key: no Authorization header is sent.
    static ChatCompletionsClient without_key(std::string base_url);

    const std::string& base_url() const { return base_url_; }

    // Sends `request` and answers the assistant message of the reply's first
    // choice as the service sent it: its content may be text, a list of parts or
    // null (a refusal, a reply of tool calls alone). Throws ServiceError for a
    // failed request, InvalidReply for a reply without a message; a user
    // interrupt passes through.
    ChatMessage create(const CompletionRequest& request) const;
    // The rule create() applies to a whole reply object.
    static ChatMessage reply_message(const Json& reply);
    // POSTs `body` unchanged and returns the whole reply object, for the clients
    // of this folder that read more of a reply than its message (the usage
    // counts) under rules of their own. Throws as create() does, bar InvalidReply.
    Json create_raw(const Json& body) const;
    // POSTs `body` (which asks for `stream`) and returns the open chunk stream once
    // the service has answered with a 2xx status. Throws ServiceError otherwise.
    std::unique_ptr<ChatChunkStream> stream(const Json& body) const;
    // The same for a body already written as JSON text.
    std::unique_ptr<ChatChunkStream> stream_text(std::string body) const;

private:
    std::string base_url_;
    std::string api_key_;
    bool send_key_ = true;
    common::HttpRequest request_for(std::string body) const;
};

}  // namespace vantu::llm
