#include "llm/chat_completions_client.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/version.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

ChatChunkStream::ChatChunkStream(std::unique_ptr<common::SseStream> stream)
    : stream_(std::move(stream)) {}

ChatChunkStream::~ChatChunkStream() = default;

bool ChatChunkStream::next(Json& chunk) {
    while (!ended_) {
        std::optional<common::SseEvent> event = stream_->next();
        if (!event) {
            ended_ = true;
            if (!stream_->error().empty()) throw transport_error(stream_->error());
            return false;
        }
        switch (decode_chat_event(*event, chunk)) {
            case ChunkKind::Chunk: return true;
            case ChunkKind::Skip: break;
            case ChunkKind::End: ended_ = true; return false;
        }
    }
    return false;
}

namespace {

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

ChatCompletionsClient::ChatCompletionsClient(std::string base_url, std::string api_key)
    : base_url_(trim_trailing_slashes(std::move(base_url))), api_key_(std::move(api_key)) {}

common::HttpRequest ChatCompletionsClient::request_for(const Json& body) const {
    common::HttpRequest request = common::json_post(
        base_url_ + "/chat/completions", common::dumps(body),
        {{"Authorization", "Bearer " + api_key_},
         {"Accept", "application/json"},
         {"User-Agent", std::string("vantu/") + vantu::VERSION}});
    request.connect_timeout = kConnectTimeout;
    request.timeout = 0;
    request.read_timeout = kSilenceTimeout;
    return request;
}

Json ChatCompletionsClient::create(const Json& body) const {
    const common::HttpResponse response = common::http_request(request_for(body));
    if (!response.error.empty()) throw transport_error(response.error);
    if (response.status < 200 || response.status >= 300) throw status_error(response.status, response.body);
    bool ok = false;
    Json reply = common::try_parse_json(response.body, &ok);
    if (!ok || !reply.is_object()) {
        throw ServiceError("APIResponseValidationError", "The reply is not a JSON object", response.status);
    }
    return reply;
}

std::unique_ptr<ChatChunkStream> ChatCompletionsClient::stream(const Json& body) const {
    common::HttpRequest request = request_for(body);
    for (auto& header : request.headers) {
        if (header.first == "Accept") header.second = "text/event-stream";
    }
    std::unique_ptr<common::SseStream> sse = common::SseStream::open(request);
    const long status = sse->status();
    if (status == 0) throw transport_error(sse->error().empty() ? "no response" : sse->error());
    if (status < 200 || status >= 300) throw status_error(status, sse->read_rest());
    return std::make_unique<ChatChunkStream>(std::move(sse));
}

}  // namespace vantu::llm
