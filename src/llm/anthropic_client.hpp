#pragma once
// A client of the Anthropic Messages API over libcurl: whole and streamed
// requests, no retries of its own. ANTHROPIC_BASE_URL, when set, replaces the
// default endpoint, as the usual clients of that API allow.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"

namespace vantu::llm {

// The events of one streamed Messages request, pulled on the caller's thread.
// Destroying it (or close()) closes the connection.
class AnthropicEventStream {
public:
    explicit AnthropicEventStream(std::unique_ptr<common::SseStream> stream);
    ~AnthropicEventStream();
    // The next event's data object; false at the end of the stream. Pings are skipped.
    // `cut`, when given, receives the event's lone surrogate halves (decode_anthropic_event).
    // Throws ServiceError for an "error" event or a broken stream (ReplyTooLarge
    // for a line or event past kMaxReplyBytes), UserInterrupt when the user interrupts.
    bool next(Json& event, std::vector<common::LoneSurrogate>* cut = nullptr);
    void close();

private:
    std::unique_ptr<common::SseStream> stream_;
};

class AnthropicClient {
public:
    static constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
    static constexpr const char* kApiVersion = "2023-06-01";
    static constexpr double kConnectTimeout = 10.0;
    // No limit on a whole reply (long answers take long); a silence this long ends it.
    static constexpr double kSilenceTimeout = 600.0;  // seconds

    // Sends nothing. The endpoint is ANTHROPIC_BASE_URL when set and non-empty.
    explicit AnthropicClient(std::string api_key);

    const std::string& base_url() const { return base_url_; }

    // One whole Messages request; returns the reply object. Throws ServiceError.
    Json create(const Json& body) const;
    // One streamed Messages request (`"stream": true` is added to `body`); returns
    // once the service answered with a 2xx status. Throws ServiceError otherwise.
    std::unique_ptr<AnthropicEventStream> stream(const Json& body) const;
    // The same for a body already written as JSON text that asks for `stream` itself.
    std::unique_ptr<AnthropicEventStream> stream_text(std::string body) const;

private:
    std::string base_url_;
    std::string api_key_;
    common::HttpRequest request_for(std::string body, const char* accept) const;
};

}  // namespace vantu::llm
