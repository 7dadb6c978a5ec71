/*
 * Builds the address, headers and time limits of a request in one place for whole and streamed
 * calls alike. A whole call returns the parsed reply; a streamed call returns an
 * AnthropicEventStream, which owns the connection and decodes server-sent events as the caller
 * pulls them. When the stream ends or the transport fails, the connection is let go and later
 * pulls report the end.
 */
#include "llm/anthropic_client.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/version.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

AnthropicEventStream::AnthropicEventStream(std::unique_ptr<common::SseStream> stream) : stream_(std::move(stream)) {}

AnthropicEventStream::~AnthropicEventStream() = default;

void AnthropicEventStream::close() { stream_.reset(); }

bool AnthropicEventStream::next(Json& event, std::vector<common::LoneSurrogate>* cut) {
    while (stream_) {
        std::optional<common::SseEvent> sse = stream_->next();
        if (!sse) {
            // Both facts are copied out before close(), which destroys the stream they come from.
            const std::string error = stream_->error();
            const bool too_large = stream_->body_too_large();
            close();
            // Tested ahead of the general error so that an oversized reply gets its own exception
            // type.
            if (too_large) throw ReplyTooLarge();
            if (!error.empty()) throw transport_error(error);
            return false;
        }
        // An event that yields nothing for the caller makes the loop pull the next one.
        if (decode_anthropic_event(*sse, event, cut)) return true;
    }
    return false;
}

namespace {

std::string endpoint_from_environment() {
    const char* value = std::getenv("ANTHROPIC_BASE_URL");
    // Trailing slashes go because request_for appends "/v1/messages", which would otherwise follow
    // a double slash.
    std::string url = value && *value ? value : AnthropicClient::kDefaultBaseUrl;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

AnthropicClient::AnthropicClient(std::string api_key)
    : base_url_(endpoint_from_environment()), api_key_(std::move(api_key)) {}

common::HttpRequest AnthropicClient::request_for(std::string body, const char* accept) const {
    common::HttpRequest request = common::json_post(base_url_ + "/v1/messages", std::move(body),
                                                    {{"x-api-key", api_key_},
                                                     {"anthropic-version", kApiVersion},
                                                     {"Accept", accept},
                                                     {"User-Agent", std::string("vantu/") + vantu::kVersion}});
    request.connect_timeout = kConnectTimeout;
    request.timeout = 0;
    request.read_timeout = kSilenceTimeout;
    request.max_body_bytes = kMaxReplyBytes;
    return request;
}

Json AnthropicClient::create(const Json& body) const {
    return json_reply(request_for(common::dumps(body), "application/json"));
}

std::unique_ptr<AnthropicEventStream> AnthropicClient::stream(const Json& body) const {
    // Works on a copy, as the caller's body must stay without the added member.
    Json streamed = body;
    streamed["stream"] = true;
    return stream_text(common::dumps(streamed));
}

std::unique_ptr<AnthropicEventStream> AnthropicClient::stream_text(std::string body) const {
    return std::make_unique<AnthropicEventStream>(open_event_stream(request_for(std::move(body), "text/event-stream")));
}

}  // namespace vantu::llm
