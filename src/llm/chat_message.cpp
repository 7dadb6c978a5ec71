#include "llm/chat_message.hpp"

#include <stdexcept>
#include <utility>

#include "common/json_text.hpp"

namespace vantu::llm {

// ---- ToolCall ------------------------------------------------------------------------

Json ToolCall::to_json() const {
    Json fn = Json::object();
    fn["name"] = function.name;
    fn["arguments"] = function.arguments;
    Json record = Json::object();
    record["id"] = id;
    record["type"] = type;
    record["function"] = std::move(fn);
    return record;
}

ToolCall ToolCall::from_json(const Json& record) {
    const Json& fn = record.at("function");
    // Other programs leave out the type, which is always a function.
    const auto type = record.find("type");
    return ToolCall{common::str_of(record.at("id")), type == record.end() ? "function" : common::str_of(*type),
                    Function{common::str_of(fn.at("name")), common::str_of(fn.at("arguments"))}};
}

ToolCall ToolCall::from_reply(const Json& record) {
    const Json& fn = common::member_or_null(record, "function");
    const Json& id = common::member_or_null(record, "id");
    const Json& type = common::member_or_null(record, "type");
    const Json& arguments = common::member_or_null(fn, "arguments");
    return ToolCall{id.is_null() ? std::string() : common::str_of(id),
                    type.is_null() ? std::string("function") : common::str_of(type),
                    Function{common::str_of(common::member_or_null(fn, "name")),
                             arguments.is_string() ? arguments.get<std::string>() : common::dumps(arguments)}};
}

std::vector<ToolCall> tool_calls_from_json(const Json& list) {
    if (!list.is_array()) throw std::invalid_argument("tool calls must be a list");
    std::vector<ToolCall> calls;
    calls.reserve(list.size());
    for (const Json& record : list) calls.push_back(ToolCall::from_json(record));
    return calls;
}

Json tool_calls_to_json(const std::vector<ToolCall>& calls) {
    Json list = Json::array();
    for (const ToolCall& call : calls) list.push_back(call.to_json());
    return list;
}

// ---- ToolResult ----------------------------------------------------------------------

ToolResult::ToolResult() : record_(Json::object()) { record_["success"] = false; }

ToolResult::ToolResult(Json record) : record_(std::move(record)) {}

ToolResult ToolResult::failure(std::string error) {
    ToolResult result;
    result.record_["error"] = std::move(error);
    return result;
}

bool ToolResult::success() const {
    if (!record_.is_object()) return false;
    auto it = record_.find("success");
    return it != record_.end() && it->is_boolean() && it->get<bool>();
}

Json ToolResult::field(const std::string& key, Json fallback) const {
    if (!record_.is_object()) return fallback;
    auto it = record_.find(key);
    return it == record_.end() ? fallback : *it;
}

std::string ToolResult::to_text() const { return common::dumps(record_); }

// ---- ChatMessage ---------------------------------------------------------------------

namespace {

ChatMessage with_text(const char* role, std::string text) {
    ChatMessage message;
    message.role = role;
    message.content = std::move(text);
    return message;
}

std::optional<std::string> optional_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return common::str_of(*it);
}

// The typed members of a record, without the record itself.
ChatMessage fields_of(const Json& record) {
    ChatMessage message;
    if (auto it = record.find("role"); it != record.end()) message.role = common::str_of(*it);
    if (auto it = record.find("content"); it != record.end()) message.content = *it;
    if (auto it = record.find("tool_calls"); it != record.end() && !it->is_null()) {
        message.tool_calls = tool_calls_from_json(*it);
    }
    message.tool_call_id = optional_text(record, "tool_call_id");
    message.name = optional_text(record, "name");
    message.reasoning_content = optional_text(record, "reasoning_content");
    return message;
}

constexpr const char* kKnownKeys[] = {"role", "content", "tool_calls", "tool_call_id", "name", "reasoning_content"};

bool is_known(const std::string& key) {
    for (const char* known : kKnownKeys) {
        if (key == known) return true;
    }
    return false;
}

// Whether member `key` is the same in both messages.
bool same_member(const std::string& key, const ChatMessage& a, const ChatMessage& b) {
    if (key == "role") return a.role == b.role;
    if (key == "content") return a.content == b.content;
    if (key == "tool_calls") return a.tool_calls == b.tool_calls;
    if (key == "tool_call_id") return a.tool_call_id == b.tool_call_id;
    if (key == "name") return a.name == b.name;
    return a.reasoning_content == b.reasoning_content;
}

// The members of a message made here, in its shape's order.
Json shape_of(const ChatMessage& message, bool with_reasoning) {
    Json record = Json::object();
    record["role"] = message.role;
    if (message.role == "tool") {
        if (message.tool_call_id) record["tool_call_id"] = *message.tool_call_id;
        if (message.name) record["name"] = *message.name;
        record["content"] = message.content;
    } else {
        record["content"] = message.content;
        if (message.tool_call_id) record["tool_call_id"] = *message.tool_call_id;
        if (message.name) record["name"] = *message.name;
    }
    if (message.tool_calls) record["tool_calls"] = tool_calls_to_json(*message.tool_calls);
    if (with_reasoning && message.reasoning_content) record["reasoning_content"] = *message.reasoning_content;
    return record;
}

}  // namespace

ChatMessage ChatMessage::user(std::string text) { return with_text("user", std::move(text)); }

ChatMessage ChatMessage::assistant(std::string text) { return with_text("assistant", std::move(text)); }

ChatMessage ChatMessage::system(std::string text) { return with_text("system", std::move(text)); }

ChatMessage ChatMessage::assistant_calls(std::string text, std::vector<ToolCall> calls, std::string reasoning) {
    ChatMessage message = with_text("assistant", std::move(text));
    message.tool_calls = std::move(calls);
    message.reasoning_content = std::move(reasoning);
    return message;
}

ChatMessage ChatMessage::tool(std::string tool_call_id, std::string name, const ToolResult& result) {
    return tool(std::move(tool_call_id), std::move(name), result.to_text());
}

ChatMessage ChatMessage::tool(std::string tool_call_id, std::string name, std::string content) {
    ChatMessage message = with_text("tool", std::move(content));
    message.tool_call_id = std::move(tool_call_id);
    message.name = std::move(name);
    return message;
}

std::string ChatMessage::text() const { return content.is_string() ? content.get<std::string>() : std::string(); }

Json ChatMessage::record_form(bool with_reasoning) const {
    const Json typed = shape_of(*this, with_reasoning);
    if (!source_ || !as_read_) return typed;
    const Json& source = *source_;
    // Known members unchanged since they were read are written as they were read,
    // so what goes back to a file is what came from it.
    const ChatMessage& as_read = *as_read_;
    Json record = Json::object();
    for (auto it = source.begin(); it != source.end(); ++it) {
        const std::string& key = it.key();
        if (!is_known(key) || same_member(key, *this, as_read)) {
            record[key] = it.value();
        } else if (typed.contains(key)) {
            record[key] = typed[key];
        }
    }
    // Members given since, after the ones read.
    for (auto it = typed.begin(); it != typed.end(); ++it) {
        if (!source.contains(it.key()) && !same_member(it.key(), *this, as_read)) record[it.key()] = it.value();
    }
    return record;
}

Json ChatMessage::to_json() const { return record_form(true); }

Json ChatMessage::to_stored_json() const { return record_form(false); }

ChatMessage ChatMessage::from_json(const Json& record) {
    if (!record.is_object()) throw std::invalid_argument("a message must be a JSON object");
    ChatMessage message = fields_of(record);
    message.as_read_ = std::make_shared<const ChatMessage>(message);
    message.source_ = std::make_shared<const Json>(record);
    return message;
}

ChatMessage ChatMessage::from_reply(const Json& message) {
    Json record = Json::object();
    record["role"] = "assistant";
    record["content"] = common::member_or_null(message, "content");
    ChatMessage reply;
    reply.role = "assistant";
    reply.content = record["content"];
    const Json& calls = common::member_or_null(message, "tool_calls");
    if (calls.is_array() && !calls.empty()) {
        record["tool_calls"] = calls;
        std::vector<ToolCall> typed;
        typed.reserve(calls.size());
        for (const Json& call : calls) typed.push_back(ToolCall::from_reply(call));
        reply.tool_calls = std::move(typed);
    }
    reply.as_read_ = std::make_shared<const ChatMessage>(reply);
    reply.source_ = std::make_shared<const Json>(std::move(record));
    return reply;
}

namespace {

std::size_t unknown_member_count(const Json& record) {
    std::size_t count = 0;
    for (auto it = record.begin(); it != record.end(); ++it) count += is_known(it.key()) ? 0 : 1;
    return count;
}

// Whether both records carry the same members this type does not know, in any order.
bool same_unknown_members(const std::shared_ptr<const Json>& a, const std::shared_ptr<const Json>& b) {
    static const Json kNone = Json::object();
    const Json& left = a && a->is_object() ? *a : kNone;
    const Json& right = b && b->is_object() ? *b : kNone;
    if (unknown_member_count(left) != unknown_member_count(right)) return false;
    for (auto it = left.begin(); it != left.end(); ++it) {
        if (is_known(it.key())) continue;
        const auto match = right.find(it.key());
        if (match == right.end() || *match != it.value()) return false;
    }
    return true;
}

}  // namespace

bool ChatMessage::operator==(const ChatMessage& other) const {
    return role == other.role && content == other.content && tool_calls == other.tool_calls &&
           tool_call_id == other.tool_call_id && name == other.name && reasoning_content == other.reasoning_content &&
           same_unknown_members(source_, other.source_);
}

Json to_json(const Conversation& messages) {
    Json records = Json::array();
    for (const ChatMessage& message : messages) records.push_back(message.to_json());
    return records;
}

Conversation conversation_from_json(const Json& records) {
    Conversation messages;
    if (!records.is_array()) return messages;
    messages.reserve(records.size());
    for (const Json& record : records) messages.push_back(ChatMessage::from_json(record));
    return messages;
}

}  // namespace vantu::llm
