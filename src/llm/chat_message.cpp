/*
 * Holds chat messages, their tool calls and tool results as typed fields, and converts them to and
 * from JSON records without losing what a record held beyond those fields. from_json and
 * from_reply fill the fields and, where the fields alone would not write the same record again,
 * keep the record in a shared ReadForm. for_each_member then merges the two, choosing for each
 * member between the value as read and the field as it is now. The JSON forms, the text forms,
 * has_member and RecordMembers are all built on that one walk, so they agree on which members
 * exist and in what order.
 */
#include "llm/chat_message.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/json_text.hpp"
#include "common/printed_form.hpp"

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

// Must name the same members in the same order as to_json, because the two are meant to give the
// same text. The arguments are written as a string holding JSON, not as a nested object.
void ToolCall::write_json(common::JsonText& out) const {
    out.begin_object();
    out.key("id").string(id);
    out.key("type").string(type);
    out.key("function").begin_object();
    out.key("name").string(function.name);
    out.key("arguments").string(function.arguments);
    out.end_object();
    out.end_object();
}

// The strict reader, for records in the stored shape: at() throws when the id, the function, its
// name or its arguments are missing. from_reply is the lenient one.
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
    // A reply without an id gives an empty one and a missing type becomes "function". Arguments
    // sent as an object, such as {"a": 1}, are turned into their JSON text, so that the field is a
    // string either way.
    return ToolCall{id.is_null() ? std::string() : common::str_of(id),
                    type.is_null() ? std::string("function") : common::str_of(type),
                    Function{common::str_of(common::member_or_null(fn, "name")),
                             arguments.is_string() ? arguments.get<std::string>() : common::dumps(arguments)}};
}

std::vector<ToolCall> tool_calls_from_json(const Json& list) {
    // A null is refused here as well, so callers that accept "tool_calls": null must test for it
    // first, as fields_of does.
    if (!list.is_array()) throw std::invalid_argument("tool calls must be a list");
    std::vector<ToolCall> calls;
    calls.reserve(list.size());
    for (const Json& record : list) calls.push_back(ToolCall::from_json(record));
    return calls;
}

void write_tool_calls(common::JsonText& out, const std::vector<ToolCall>& calls) {
    out.begin_array();
    for (const ToolCall& call : calls) call.write_json(out);
    out.end_array();
}

Json tool_calls_to_json(const std::vector<ToolCall>& calls) {
    Json list = Json::array();
    for (const ToolCall& call : calls) list.push_back(call.to_json());
    return list;
}

// ---- ToolResult ----------------------------------------------------------------------

ToolResult::ToolResult() : record_(Json::object()) { record_["success"] = false; }

// Takes any JSON value, not just an object, which is why success() and field() test the type
// before they look up a member.
ToolResult::ToolResult(Json record) : record_(std::move(record)) {}

// Starts from the default result, so "success": false is already there and comes before the error.
ToolResult ToolResult::failure(std::string error) {
    ToolResult result;
    result.record_["error"] = std::move(error);
    return result;
}

bool ToolResult::success() const {
    if (!record_.is_object()) return false;
    auto it = record_.find("success");
    // Only the boolean true counts: a "success" of 1 or "true" is read as a failure.
    return it != record_.end() && it->is_boolean() && it->get<bool>();
}

Json ToolResult::field(const std::string& key, Json fallback) const {
    if (!record_.is_object()) return fallback;
    auto it = record_.find(key);
    // A member that is present but null is returned as null; the fallback stands in only for a
    // missing key or a record that is not an object.
    return it == record_.end() ? fallback : *it;
}

std::string ToolResult::to_text() const { return common::dumps(record_); }

// ---- ChatMessage ---------------------------------------------------------------------

// The record a message was read from, each member the typed fields give back
// exactly (the content always, the tool calls when their record form is the one
// read) left as null in its place: those are written from the typed fields, so
// their texts are held once.
struct ChatMessage::ReadForm {
    Json record;
    // Set when the record has a content member, whose value then lives in ChatMessage::content
    // alone. The null left in the record only marks its position and must not be written out as
    // the content.
    bool content_held = false;
    bool calls_held = false;
    // The calls as read, when the record's are not held (so a change is seen).
    std::optional<std::vector<ToolCall>> calls_as_read;

    bool holds(std::string_view key) const {
        return (key == "content" && content_held) || (key == "tool_calls" && calls_held);
    }
};

namespace {

ChatMessage with_text(const char* role, std::string text) {
    ChatMessage message;
    message.role = role;
    message.content = std::move(text);
    return message;
}

std::optional<std::string> optional_text(const Json& record, std::string_view key) {
    auto it = record.find(key);
    // Absence alone gives nullopt. A member present with null or a number yields its printed form,
    // so it counts as given.
    if (it == record.end()) return std::nullopt;
    return common::str_of(*it);
}

// The typed members of a record; its content is moved out of it.
ChatMessage fields_of(Json& record) {
    ChatMessage message;
    if (auto it = record.find("role"); it != record.end()) message.role = common::str_of(*it);
    if (auto it = record.find("content"); it != record.end()) message.content = std::move(*it);
    // "tool_calls": null is read as no calls. The record is then kept, since its member count
    // differs from the shape's, and the null is written back as it was.
    if (auto it = record.find("tool_calls"); it != record.end() && !it->is_null()) {
        message.tool_calls = tool_calls_from_json(*it);
    }
    message.tool_call_id = optional_text(record, "tool_call_id");
    message.name = optional_text(record, "name");
    message.reasoning_content = optional_text(record, "reasoning_content");
    return message;
}

constexpr std::string_view kKnownKeys[] = {"role",         "content", "tool_calls",
                                           "tool_call_id", "name",    "reasoning_content"};

bool is_known(std::string_view key) {
    for (std::string_view known : kKnownKeys) {
        if (key == known) return true;
    }
    return false;
}

// The members of a message made here, in its shape's order.
std::vector<std::string_view> shape_keys(const ChatMessage& message, bool with_reasoning) {
    // The order decides the written text and is also what written_back_alike compares with, so
    // changing it changes which records are kept. A tool message puts its content after
    // tool_call_id and name; other roles put it right after the role.
    std::vector<std::string_view> keys = {"role"};
    if (message.role == "tool") {
        if (message.tool_call_id) keys.push_back("tool_call_id");
        if (message.name) keys.push_back("name");
        keys.push_back("content");
    } else {
        keys.push_back("content");
        if (message.tool_call_id) keys.push_back("tool_call_id");
        if (message.name) keys.push_back("name");
    }
    if (message.tool_calls) keys.push_back("tool_calls");
    if (with_reasoning && message.reasoning_content) keys.push_back("reasoning_content");
    return keys;
}

bool has_key(const std::vector<std::string_view>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether a message made here with these typed members writes this very record,
// so nothing of the record needs keeping. `record` has given up its content.
bool written_back_alike(const Json& record, const ChatMessage& message) {
    // Asks for the shape without reasoning, so a record with reasoning_content never matches and
    // is kept. That lets to_stored_json write back reasoning that was read, though it leaves out
    // reasoning set on a message made here.
    const std::vector<std::string_view> keys = shape_keys(message, false);
    // Equal sizes also keep keys[index] within range in the loop below.
    if (record.size() != keys.size()) return false;
    std::size_t index = 0;
    for (auto it = record.begin(); it != record.end(); ++it, ++index) {
        const std::string_view key = it.key();
        if (key != keys[index]) return false;
        // Its value has been moved into the message, and that field is itself JSON, so whatever it
        // was is written back exactly.
        if (key == "content") continue;
        if (key == "tool_calls") {
            // The optional is set here, because shape_keys lists tool_calls only when it is. A
            // call read without its type fails this test: its typed form writes "type":
            // "function", which the record lacks.
            if (tool_calls_to_json(*message.tool_calls) != *it) return false;
        } else if (!it->is_string()) {
            return false;  // read in its printed form
        }
    }
    return true;
}

// Whether both records carry the same members this type does not know, in any order.
std::size_t unknown_member_count(const Json& record) {
    std::size_t count = 0;
    for (auto it = record.begin(); it != record.end(); ++it) count += is_known(it.key()) ? 0 : 1;
    return count;
}

bool same_unknown_members(const Json* a, const Json* b) {
    static const Json kNone = Json::object();
    const Json& left = a && a->is_object() ? *a : kNone;
    const Json& right = b && b->is_object() ? *b : kNone;
    // Keys within an object are unique, so equal counts plus a match for each left member are
    // enough; the right side needs no second pass.
    if (unknown_member_count(left) != unknown_member_count(right)) return false;
    for (auto it = left.begin(); it != left.end(); ++it) {
        if (is_known(it.key())) continue;
        const auto match = right.find(it.key());
        if (match == right.end() || *match != it.value()) return false;
    }
    return true;
}

}  // namespace

ChatMessage ChatMessage::user(std::string text) { return with_text("user", std::move(text)); }

ChatMessage ChatMessage::assistant(std::string text) { return with_text("assistant", std::move(text)); }

ChatMessage ChatMessage::system(std::string text) { return with_text("system", std::move(text)); }

// Both optionals are set whatever is passed, so an empty call list is written as [] and an empty
// reasoning as an empty string.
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

// A null content or a list of parts gives an empty string, so an empty result does not prove that
// the message has no content.
std::string ChatMessage::text() const { return content.is_string() ? content.get<std::string>() : std::string(); }

// Copies field by field to avoid copying the old content first; a field added to ChatMessage has
// to be added here too. The ReadForm is shared rather than cloned, which works because it is not
// altered once a message holds it.
ChatMessage ChatMessage::with_content(Json new_content) const {
    ChatMessage copy;
    copy.role = role;
    copy.content = std::move(new_content);
    copy.tool_calls = tool_calls;
    copy.tool_call_id = tool_call_id;
    copy.name = name;
    copy.reasoning_content = reasoning_content;
    copy.read_ = read_;
    return copy;
}

// A member is unchanged since reading when it equals what the record gave it.
bool ChatMessage::unchanged_since_read(std::string_view key) const {
    // Requires read_ to be set; for_each_member returns early for messages without one.
    const Json& record = read_->record;
    if (key == "role") return role == optional_text(record, "role").value_or("");
    if (key == "content") {
        const auto it = record.find("content");
        // Content missing from the record compares as null, so a message that still has null
        // content does not gain a content member when written.
        return read_->content_held || content == (it == record.end() ? Json() : *it);
    }
    if (key == "tool_calls") return read_->calls_held || tool_calls == read_->calls_as_read;
    // Compares printed forms. An id read as the number 7 equals its typed text until someone
    // changes it, so the record's number is written back and not a string.
    if (key == "tool_call_id") return tool_call_id == optional_text(record, key);
    if (key == "name") return name == optional_text(record, key);
    return reasoning_content == optional_text(record, key);
}

// The visitor gets a pointer when the value exists as JSON, and null when it has to be built from
// the typed field named by the key. Content goes by pointer even when typed, since that field is
// JSON already.
void ChatMessage::for_each_member(bool with_reasoning,
                                  const std::function<void(std::string_view key, const Json* value)>& visit) const {
    const std::vector<std::string_view> typed = shape_keys(*this, with_reasoning);
    const auto visit_typed = [&](std::string_view key) { visit(key, key == "content" ? &content : nullptr); };
    if (!read_) {
        for (std::string_view key : typed) visit_typed(key);
        return;
    }
    // Members read are written in their place: as they were read unless changed
    // since (a held one is the same either way), a changed one as it is now.
    const Json& record = read_->record;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const std::string_view key = it.key();
        if (read_->holds(key)) {
            // Calls that were read and since cleared are no longer in the typed keys, so the
            // member is dropped, null placeholder included.
            if (has_key(typed, key)) visit_typed(key);
        } else if (!is_known(key) || unchanged_since_read(key)) {
            // Unchanged members are written whatever with_reasoning says, so reasoning that was
            // read stays in the stored form too.
            visit(key, &it.value());
        } else if (has_key(typed, key)) {
            visit_typed(key);
        }
    }
    // Members given since, after the ones read.
    for (std::string_view key : typed) {
        if (!record.contains(key) && !unchanged_since_read(key)) visit_typed(key);
    }
}

// Tells whether to_json would write the member, so one the record held and this type does not know
// counts too.
bool ChatMessage::has_member(std::string_view key) const {
    bool found = false;
    for_each_member(true, [&](std::string_view member, const Json*) { found = found || member == key; });
    return found;
}

// The optionals are dereferenced unchecked: call it just for keys the walk passed with a null
// value, which shape_keys lists only when they are set.
Json ChatMessage::typed_member(std::string_view key) const {
    if (key == "role") return role;
    if (key == "content") return content;
    if (key == "tool_calls") return tool_calls_to_json(*tool_calls);
    if (key == "tool_call_id") return *tool_call_id;
    if (key == "name") return *name;
    return *reasoning_content;
}

// Has no case for content, which the walk hands over by pointer. A content key passed here would
// fall through to the reasoning text.
void ChatMessage::write_typed_member(common::JsonText& out, std::string_view key) const {
    if (key == "role") out.string(role);
    else if (key == "tool_calls") write_tool_calls(out, *tool_calls);
    else if (key == "tool_call_id") out.string(*tool_call_id);
    else if (key == "name") out.string(*name);
    else out.string(*reasoning_content);
}

Json ChatMessage::to_json() const {
    Json record = Json::object();
    for_each_member(true, [&](std::string_view key, const Json* value) {
        record[std::string(key)] = value ? *value : typed_member(key);
    });
    return record;
}

// Differs from to_json in reasoning alone: reasoning set or changed here is left out, while
// reasoning read from a record and untouched is kept.
Json ChatMessage::to_stored_json() const {
    Json record = Json::object();
    for_each_member(false, [&](std::string_view key, const Json* value) {
        record[std::string(key)] = value ? *value : typed_member(key);
    });
    return record;
}

void ChatMessage::write_json(common::JsonText& out, bool with_reasoning, const AddedMember* added) const {
    out.begin_object();
    bool added_written = false;
    for_each_member(with_reasoning, [&](std::string_view key, const Json* value) {
        out.key(key);
        // If the message has the member already, the added text takes its place when replaces is
        // set; otherwise the existing value stays and the added text is dropped. If the message
        // lacks it, the text goes in once after the last member.
        if (added && key == added->key) {
            added_written = true;
            if (added->replaces) {
                out.string(added->text);
                return;
            }
        }
        if (value) out.value(*value);
        else write_typed_member(out, key);
    });
    if (added && !added_written) out.key(added->key).string(added->text);
    out.end_object();
}

std::string ChatMessage::to_json_text(bool with_reasoning, const AddedMember* added) const {
    return common::JsonText::make([&](common::JsonText& out) { write_json(out, with_reasoning, added); });
}

ChatMessage ChatMessage::from_json(Json record) {
    if (!record.is_object()) throw std::invalid_argument("a message must be a JSON object");
    // Takes the content out of record, so from here on the record serves for its other members and
    // their order. The calls are copied, because the comparisons below still need them in the
    // record.
    ChatMessage message = fields_of(record);
    // {"role": "user", "content": "hi"} matches its shape and ends here with no ReadForm. An extra
    // member, or content listed before the role, fails the test and the record is kept.
    if (written_back_alike(record, message)) return message;
    auto form = std::make_shared<ReadForm>();
    form->record = std::move(record);
    if (auto it = form->record.find("content"); it != form->record.end()) {
        *it = nullptr;
        form->content_held = true;
    }
    // With "tool_calls": null neither flag nor copy is set, so the empty optionals compare equal
    // later and the null counts as unchanged.
    if (auto it = form->record.find("tool_calls"); it != form->record.end() && message.tool_calls) {
        // Calls that convert back to the same record are held once, in the typed field. Otherwise
        // the record keeps the original, and calls_as_read shows whether the typed ones were
        // edited later.
        if (tool_calls_to_json(*message.tool_calls) == *it) {
            *it = nullptr;
            form->calls_held = true;
        } else {
            form->calls_as_read = message.tool_calls;
        }
    }
    message.read_ = std::move(form);
    return message;
}

ChatMessage ChatMessage::from_reply(const Json& message) {
    ChatMessage reply;
    reply.role = "assistant";
    reply.content = common::member_or_null(message, "content");
    auto form = std::make_shared<ReadForm>();
    // Builds a fresh record with role, content and calls, so other members of the reply are not
    // carried along. The role is "assistant" whatever the service sent, and the content is written
    // even when null.
    form->record = Json::object();
    form->record["role"] = "assistant";
    form->record["content"] = nullptr;
    form->content_held = true;
    const Json& calls = common::member_or_null(message, "tool_calls");
    if (calls.is_array() && !calls.empty()) {
        // Keeps the calls as sent, with calls_held left false, so members that ToolCall does not
        // know go back to the service unchanged as long as nobody edits tool_calls. An empty list
        // is treated as no calls.
        form->record["tool_calls"] = calls;
        std::vector<ToolCall> typed;
        typed.reserve(calls.size());
        for (const Json& call : calls) typed.push_back(ToolCall::from_reply(call));
        reply.tool_calls = std::move(typed);
        form->calls_as_read = reply.tool_calls;
    }
    reply.read_ = std::move(form);
    return reply;
}

// Ignores member order and how a value was first written, so two equal messages may still produce
// different JSON text.
bool ChatMessage::operator==(const ChatMessage& other) const {
    return role == other.role && content == other.content && tool_calls == other.tool_calls &&
           tool_call_id == other.tool_call_id && name == other.name && reasoning_content == other.reasoning_content &&
           same_unknown_members(read_ ? &read_->record : nullptr, other.read_ ? &other.read_->record : nullptr);
}

RecordMembers::RecordMembers(const ChatMessage& message) {
    message.for_each_member(true, [&](std::string_view key, const Json* value) {
        Member* member = key == "role"                ? &role
                         : key == "content"           ? &content
                         : key == "tool_calls"        ? &tool_calls
                         : key == "reasoning_content" ? &reasoning_content
                         : key == "tool_call_id"      ? &tool_call_id
                                                      : nullptr;
        // The stored pointers lead into the message or its kept record, so the message must
        // outlive this object and stay unmodified. A null value on a member marked as present
        // means that it has to be read from the message's typed field.
        if (member) *member = {true, value};
    });
}

Json to_json(const Conversation& messages) {
    Json records = Json::array();
    for (const ChatMessage& message : messages) records.push_back(message.to_json());
    return records;
}

Conversation conversation_from_json(const Json& records) {
    Conversation messages;
    // Anything but a list gives an empty conversation without an error, whereas a list element
    // that is not an object makes from_json throw.
    if (!records.is_array()) return messages;
    messages.reserve(records.size());
    for (const Json& record : records) messages.push_back(ChatMessage::from_json(record));
    return messages;
}

}  // namespace vantu::llm
