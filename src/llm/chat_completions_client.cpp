/*
 * Turns a chat request into a JSON body, posts it and reads the answer back either whole or as a
 * stream of chunks. Both ways build their HTTP request in request_for, so key, time-outs and size
 * limit are the same for them. The reply to create() goes through reply_message, which picks out
 * the first choice's message or throws InvalidReply; a streamed one is handed to ChatChunkStream,
 * whose next() is called until it answers false. The body can be made as a JSON value or directly
 * as text, and put_request_options keeps the order of the options the same in both.
 */
#include "llm/chat_completions_client.hpp"

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/version.hpp"
#include "llm/service_error.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

ChatChunkStream::ChatChunkStream(std::unique_ptr<common::SseStream> stream) : stream_(std::move(stream)) {}

ChatChunkStream::~ChatChunkStream() = default;

bool ChatChunkStream::next(Json& chunk, std::vector<common::LoneSurrogate>* cut) {
    // Loops because an event may decode to Skip, which yields no chunk. Once ended_ is set the
    // stream is not read again, so calls after the end keep answering false.
    while (!ended_) {
        std::optional<common::SseEvent> event = stream_->next();
        if (!event) {
            // Set before the throws below, so a caller that catches the error and calls again gets
            // false rather than another read of a broken stream.
            ended_ = true;
            // Checked first, so an overlong reply is reported as ReplyTooLarge even when the
            // stream holds an error text too.
            if (stream_->body_too_large()) throw ReplyTooLarge();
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

// The members of a request body after its messages, in the order the body names them.
template <typename Put>
void put_request_options(const CompletionRequest& request, Put&& put) {
    // Tests whether tools is set, not what it holds: a JSON null takes this branch and is sent. An
    // option added here reaches both to_json and to_json_text; added in just one of them, it would
    // make the two bodies differ.
    if (request.tools) {
        put("tools", *request.tools);
        if (request.temperature) put("temperature", Json(*request.temperature));
        if (request.max_tokens) put("max_tokens", Json(*request.max_tokens));
    } else {
        if (request.max_tokens) put("max_tokens", Json(*request.max_tokens));
        if (request.temperature) put("temperature", Json(*request.temperature));
    }
}

}  // namespace

Json CompletionRequest::to_json() const {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = llm::to_json(messages);
    put_request_options(*this, [&](const char* key, const Json& value) { body[key] = value; });
    return body;
}

std::string CompletionRequest::to_json_text() const {
    return common::JsonText::make([&](common::JsonText& out) {
        out.begin_object();
        out.key("model").string(model);
        out.key("messages").begin_array();
        // true writes reasoning_content, as llm::to_json does; with false this text would no
        // longer match to_json().
        for (const ChatMessage& message : messages) message.write_json(out, true);
        out.end_array();
        put_request_options(*this, [&](const char* key, const Json& value) { out.key(key).value(value); });
        out.end_object();
    });
}

namespace {

const char* invalid_reply_text(InvalidReply::Kind kind) {
    switch (kind) {
        case InvalidReply::Kind::NoChoices:
            return "the reply has no choices";
        case InvalidReply::Kind::NoMessage:
            return "the reply's first choice has no message";
    }
    // Reached only by a value outside the enumerators, since both named kinds return above.
    return "the reply holds no message";
}

}  // namespace

InvalidReply::InvalidReply(Kind kind) : std::runtime_error(invalid_reply_text(kind)), kind_(kind) {}

namespace {

// request_for appends "/chat/completions", so a base ending in "/v1//" is cut to "/v1" to avoid
// doubled slashes.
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

common::HttpRequest ChatCompletionsClient::request_for(std::string body) const {
    common::HttpHeaders headers;
    if (send_key_) headers.emplace_back("Authorization", "Bearer " + api_key_);
    headers.emplace_back("Accept", "application/json");
    headers.emplace_back("User-Agent", std::string("vantu/") + vantu::kVersion);
    common::HttpRequest request =
        common::json_post(base_url_ + "/chat/completions", std::move(body), std::move(headers));
    request.connect_timeout = kConnectTimeout;
    request.timeout = 0;
    request.read_timeout = kSilenceTimeout;
    request.max_body_bytes = kMaxReplyBytes;
    return request;
}

Json ChatCompletionsClient::create_raw(const Json& body) const { return json_reply(request_for(common::dumps(body))); }

ChatMessage ChatCompletionsClient::create(const CompletionRequest& request) const {
    return reply_message(json_reply(request_for(request.to_json_text())));
}

ChatMessage ChatCompletionsClient::reply_message(const Json& reply) {
    const Json& choices = common::member_or_null(reply, "choices");
    // The emptiness test has to come before choices[0] is read. {"choices": []} gives NoChoices,
    // while {"choices": [{}]} gets past this line and gives NoMessage.
    if (!choices.is_array() || choices.empty()) throw InvalidReply(InvalidReply::Kind::NoChoices);
    const Json& message = common::member_or_null(choices[0], "message");
    if (!message.is_object()) throw InvalidReply(InvalidReply::Kind::NoMessage);
    return ChatMessage::from_reply(message);
}

std::unique_ptr<ChatChunkStream> ChatCompletionsClient::stream(const Json& body) const {
    return stream_text(common::dumps(body));
}

std::unique_ptr<ChatChunkStream> ChatCompletionsClient::stream_text(std::string body) const {
    common::HttpRequest request = request_for(std::move(body));
    // request_for has already added an Accept header for JSON, so it is rewritten in place;
    // appending another would leave both in the list. The match relies on the exact spelling used
    // there.
    for (auto& header : request.headers) {
        if (header.first == "Accept") header.second = "text/event-stream";
    }
    return std::make_unique<ChatChunkStream>(open_event_stream(std::move(request)));
}

}  // namespace vantu::llm
