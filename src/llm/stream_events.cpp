#include "llm/stream_events.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "llm/json_fields.hpp"
#include "llm/service_error.hpp"

namespace vantu::llm {

const char* stream_event_type_name(StreamEventType type) {
    switch (type) {
        case StreamEventType::Text:
            return "text";
        case StreamEventType::Thinking:
            return "thinking";
        case StreamEventType::ToolCall:
            return "tool_call";
        case StreamEventType::Error:
            return "error";
        case StreamEventType::Done:
            return "done";
    }
    return "";
}

namespace {

StreamEvent piece_of(StreamEventType type, std::string content) {
    StreamEvent e;
    e.type = type;
    e.content = std::move(content);
    return e;
}

}  // namespace

StreamEvent StreamEvent::text(std::string content) { return piece_of(StreamEventType::Text, std::move(content)); }

StreamEvent StreamEvent::thinking(std::string content) {
    return piece_of(StreamEventType::Thinking, std::move(content));
}

StreamEvent StreamEvent::call(ToolCall call) {
    StreamEvent e;
    e.type = StreamEventType::ToolCall;
    e.tool_call = std::move(call);
    return e;
}

StreamEvent StreamEvent::failure(std::string error) {
    StreamEvent e;
    e.type = StreamEventType::Error;
    e.error = std::move(error);
    return e;
}

StreamEvent StreamEvent::done(std::string content, std::optional<std::vector<ToolCall>> calls) {
    StreamEvent e;
    e.type = StreamEventType::Done;
    e.content = std::move(content);
    e.tool_calls = std::move(calls);
    return e;
}

StreamEvent StreamEvent::failed_done(std::string content, const std::string& detail) {
    StreamEvent e = done(std::move(content), std::vector<ToolCall>{});
    e.had_error = true;
    e.error_detail = detail;
    return e;
}

Json StreamEvent::to_json() const {
    Json out = {{"type", stream_event_type_name(type)}};
    switch (type) {
        case StreamEventType::Text:
        case StreamEventType::Thinking:
            out["content"] = content;
            break;
        case StreamEventType::ToolCall:
            out["tool_call"] = tool_call.to_json();
            break;
        case StreamEventType::Error:
            out["error"] = error;
            break;
        case StreamEventType::Done:
            out["content"] = content;
            if (tool_calls) {
                Json list = Json::array();
                for (const auto& c : *tool_calls) list.push_back(c.to_json());
                out["tool_calls"] = std::move(list);
            }
            if (had_error) {
                out["had_error"] = true;
                out["error_detail"] = error_detail;
            }
            break;
    }
    return out;
}

namespace {

bool is_nonempty_text(const Json* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

ServiceError malformed(const std::string& what) { return ServiceError("StreamFormatError", what); }

}  // namespace

// ---- chat-completions chunks ------------------------------------------------

void ChatStreamAssembler::take_usage(const Json& chunk) {
    const Json* usage = member(chunk, "usage");
    if (!usage || !usage->is_object()) return;
    input_tokens_ = usage_count(*usage, "prompt_tokens");
    output_tokens_ = usage_count(*usage, "completion_tokens");
}

void ChatStreamAssembler::take_tool_piece(const Json& piece) {
    if (!piece.is_object()) throw malformed("Tool call piece is not an object");
    long long index = 0;
    if (const Json* raw = member(piece, "index"); raw && !raw->is_null()) {
        if (!raw->is_number_integer()) throw malformed("Tool call index is not an integer");
        index = raw->get<long long>();
    }
    if (index < 0 || index > kMaxToolCallIndex) {
        throw malformed("Tool call index " + std::to_string(index) + " is out of range (0 to " +
                        std::to_string(kMaxToolCallIndex) + ")");
    }
    ToolCall& call = calls_[index];
    if (const Json* id = member(piece, "id"); is_nonempty_text(id)) call.id = id->get<std::string>();
    const Json* function = member(piece, "function");
    if (!function || !function->is_object()) return;
    if (const Json* name = member(*function, "name"); is_nonempty_text(name)) {
        call.function.name = name->get<std::string>();
    }
    if (const Json* args = member(*function, "arguments"); is_nonempty_text(args)) {
        call.function.arguments += args->get_ref<const std::string&>();
    }
}

void ChatStreamAssembler::feed(const Json& chunk, std::vector<StreamEvent>& out) {
    take_usage(chunk);
    const Json* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    const Json& first = (*choices)[0];
    // With several choices the service interleaves their chunks; only choice 0 is the reply.
    if (const Json* index = member(first, "index"); index && index->is_number() && index->get<long long>() != 0) {
        return;
    }
    if (const Json* reason = member(first, "finish_reason"); reason && !reason->is_null()) finish_reason_ = true;
    const Json* delta = member(first, "delta");
    if (!delta || !delta->is_object()) return;
    if (const Json* text = member(*delta, "content"); is_nonempty_text(text)) {
        full_text_ += text->get_ref<const std::string&>();
        out.push_back(StreamEvent::text(text->get<std::string>()));
    }
    if (const Json* reasoning = member(*delta, "reasoning_content"); is_nonempty_text(reasoning)) {
        out.push_back(StreamEvent::thinking(reasoning->get<std::string>()));
    }
    const Json* pieces = member(*delta, "tool_calls");
    if (!pieces || !pieces->is_array()) return;
    for (const Json& piece : *pieces) take_tool_piece(piece);
}

void ChatStreamAssembler::require_complete() const {
    if (!finish_reason_ && !end_marker_) throw ServiceError("IncompleteReplyError", kReplyCutShort);
}

void ChatStreamAssembler::finish(std::vector<StreamEvent>& out) const {
    for (const auto& [index, call] : calls_) {
        if (!call.id.empty() && !call.function.name.empty()) out.push_back(StreamEvent::call(call));
    }
    std::optional<std::vector<ToolCall>> listed;
    if (!calls_.empty()) {
        listed.emplace();
        for (const auto& [index, call] : calls_) {
            if (!call.id.empty()) listed->push_back(call);
        }
    }
    out.push_back(StreamEvent::done(full_text_, std::move(listed)));
}

void ChatStreamAssembler::fail(const std::string& message, std::vector<StreamEvent>& out) const {
    out.push_back(StreamEvent::failure(message));
    out.push_back(StreamEvent::failed_done(full_text_, message));
}

// ---- Anthropic Messages events ----------------------------------------------

namespace {

std::string required_text(const Json& object, const char* key, const char* what) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) {
        throw malformed(std::string(what) + " has no text field '" + key + "'");
    }
    return value->get<std::string>();
}

}  // namespace

void AnthropicStreamAssembler::start_block(const Json& event) {
    const Json* block = member(event, "content_block");
    if (!block || !block->is_object()) throw malformed("content_block_start without content_block");
    const Json* type = member(*block, "type");
    if (!type || *type != "tool_use") return;
    ToolCall call;
    call.id = required_text(*block, "id", "tool_use block");
    call.function.name = required_text(*block, "name", "tool_use block");
    current_ = std::move(call);
    current_input_.clear();
}

void AnthropicStreamAssembler::take_delta(const Json& event, std::vector<StreamEvent>& out) {
    const Json* delta = member(event, "delta");
    if (!delta || !delta->is_object()) throw malformed("content_block_delta without delta");
    const Json* type = member(*delta, "type");
    if (!type || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text_delta") {
        std::string text = required_text(*delta, "text", "text_delta");
        full_text_ += text;
        out.push_back(StreamEvent::text(std::move(text)));
    } else if (kind == "thinking_delta") {
        out.push_back(StreamEvent::thinking(required_text(*delta, "thinking", "thinking_delta")));
    } else if (kind == "input_json_delta" && current_) {
        current_input_ += required_text(*delta, "partial_json", "input_json_delta");
    }
}

void AnthropicStreamAssembler::stop_block(std::vector<StreamEvent>& out) {
    if (!current_) return;
    current_->function.arguments = std::move(current_input_);
    calls_.push_back(*current_);
    out.push_back(StreamEvent::call(std::move(*current_)));
    current_.reset();
    current_input_.clear();
}

void AnthropicStreamAssembler::feed(const Json& event, std::vector<StreamEvent>& out) {
    const Json* type = member(event, "type");
    if (!type || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "content_block_start") {
        start_block(event);
    } else if (kind == "content_block_delta") {
        take_delta(event, out);
    } else if (kind == "content_block_stop") {
        stop_block(out);
    } else if (kind == "message_stop") {
        stopped_ = true;
    }
}

void AnthropicStreamAssembler::require_complete() const {
    if (!stopped_) throw ServiceError("IncompleteReplyError", kReplyCutShort);
}

void AnthropicStreamAssembler::finish(std::vector<StreamEvent>& out) const {
    std::optional<std::vector<ToolCall>> listed;
    if (!calls_.empty()) listed = calls_;
    out.push_back(StreamEvent::done(full_text_, std::move(listed)));
}

void AnthropicStreamAssembler::fail(const std::string& message, std::vector<StreamEvent>& out) const {
    out.push_back(StreamEvent::failure(message));
    out.push_back(StreamEvent::failed_done(full_text_, message));
}

// ---- server-sent events -----------------------------------------------------

namespace {

Json parse_payload(const std::string& data) {
    bool ok = false;
    Json parsed = parse_reply_json(data, &ok);
    if (!ok) throw ServiceError("JSONDecodeError", "Stream payload is not JSON: " + data.substr(0, 200));
    return parsed;
}

}  // namespace

ChunkKind decode_chat_event(const common::SseEvent& event, Json& chunk) {
    if (event.data.rfind("[DONE]", 0) == 0) return ChunkKind::End;
    if (event.data.empty()) return ChunkKind::Skip;
    chunk = parse_payload(event.data);
    if (const Json* error = member(chunk, "error"); error && common::is_truthy(*error)) {
        const Json* message = member(*error, "message");
        throw ServiceError(
            "APIError", is_nonempty_text(message) ? message->get<std::string>() : "An error occurred during streaming");
    }
    return ChunkKind::Chunk;
}

bool decode_anthropic_event(const common::SseEvent& event, Json& data) {
    if (event.data.empty()) return false;
    data = parse_payload(event.data);
    // Some servers leave out the "event:" line; the data's own type names the event then.
    std::string name = event.event;
    if (name.empty()) {
        const Json* type = member(data, "type");
        if (type && type->is_string()) name = type->get<std::string>();
    }
    if (name == "ping") return false;
    if (name == "error") throw ServiceError("APIStatusError", common::printed_form(data));
    return true;
}

}  // namespace vantu::llm
