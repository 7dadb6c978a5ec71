#pragma once
// A client of the chat-completions protocol over libcurl: whole and streamed
// replies, explicit time-outs and no retries of its own, so a rate limit reaches
// the caller's retry logic as it happened.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace vantu::llm {

// The chunks of one streamed reply, pulled on the caller's thread.
// Destroying it closes the connection.
class ChatChunkStream {
public:
    explicit ChatChunkStream(std::unique_ptr<common::SseStream> stream);
    ~ChatChunkStream();
    // The next chunk's JSON object as received; false at the end of the reply.
    // `cut`, when given, receives the chunk's lone surrogate halves (decode_chat_event).
    // Throws ServiceError for a broken stream, UserInterrupt when the user interrupts.
    bool next(Json& chunk, std::vector<common::LoneSurrogate>* cut = nullptr);
    // Whether the stream ended with its "[DONE]" marker rather than by closing.
    bool ended_by_marker() const { return ended_by_marker_; }

private:
    bool ended_by_marker_ = false;
    std::unique_ptr<common::SseStream> stream_;
    bool ended_ = false;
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

    // POSTs `body` (model, messages, max_tokens, ...) unchanged and returns the whole
    // reply object. Throws ServiceError; a user interrupt passes through.
    Json create(const Json& body) const;
    // POSTs `body` (which asks for `stream`) and returns the open chunk stream once
    // the service has answered with a 2xx status. Throws ServiceError otherwise.
    std::unique_ptr<ChatChunkStream> stream(const Json& body) const;

private:
    std::string base_url_;
    std::string api_key_;
    bool send_key_ = true;
    common::HttpRequest request_for(const Json& body) const;
};

}  // namespace vantu::llm
