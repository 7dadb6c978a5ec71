#include "llm/chat_completions_client.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/version.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

ChatChunkStream::ChatChunkStream(std::unique_ptr<common::SseStream> stream) : stream_(std::move(stream)) {}

ChatChunkStream::~ChatChunkStream() = default;

bool ChatChunkStream::next(Json& chunk, std::vector<common::LoneSurrogate>* cut) {
    while (!ended_) {
        std::optional<common::SseEvent> event = stream_->next();
        if (!event) {
            ended_ = true;
            if (!stream_->error().empty()) throw transport_error(stream_->error());
            return false;
        }
        switch (decode_chat_event(*event, chunk, cut)) {
            case ChunkKind::Chunk:
                return true;
            case ChunkKind::Skip:
                break;
            case ChunkKind::End:
                ended_ = true;
                ended_by_marker_ = true;
                return false;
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

ChatCompletionsClient ChatCompletionsClient::without_key(std::string base_url) {
    ChatCompletionsClient client(std::move(base_url), "");
    client.send_key_ = false;
    return client;
}

common::HttpRequest ChatCompletionsClient::request_for(const Json& body) const {
    common::HttpHeaders headers;
    if (send_key_) headers.emplace_back("Authorization", "Bearer " + api_key_);
    headers.emplace_back("Accept", "application/json");
    headers.emplace_back("User-Agent", std::string("vantu/") + vantu::kVersion);
    common::HttpRequest request =
        common::json_post(base_url_ + "/chat/completions", common::dumps(body), std::move(headers));
    request.connect_timeout = kConnectTimeout;
    request.timeout = 0;
    request.read_timeout = kSilenceTimeout;
    return request;
}

Json ChatCompletionsClient::create(const Json& body) const { return json_reply(request_for(body)); }

std::unique_ptr<ChatChunkStream> ChatCompletionsClient::stream(const Json& body) const {
    common::HttpRequest request = request_for(body);
    for (auto& header : request.headers) {
        if (header.first == "Accept") header.second = "text/event-stream";
    }
    return std::make_unique<ChatChunkStream>(open_event_stream(request));
}

}  // namespace vantu::llm
