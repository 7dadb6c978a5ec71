#pragma once
// The records of a conversation: the messages, the tool calls a reply asks for
// and the results the tools answer with. They are typed inside the program and
// become JSON only where they travel as text: the model clients' requests and
// replies, and the session files.
//
// Names the language reserves (a leading underscore and a capital) are spelled
// without the underscore: the call's function record is `Function`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vantu::common {
class JsonText;
}

namespace vantu::llm {

// A call's function: its name and its arguments as the model wrote them.
// No leading underscore: C++ reserves one before a capital.
struct Function {
    std::string name;
    std::string arguments;  // JSON text as the model wrote it, not parsed here; may be empty

    bool operator==(const Function&) const = default;
};

// One call of a reply, in the one form it keeps from the parsed stream to the
// stored record.
struct ToolCall {
    std::string id;
    std::string type = "function";
    Function function;

    // {"id": ..., "type": ..., "function": {"name": ..., "arguments": ...}}
    Json to_json() const;
    // The same record written as text, its arguments from where they lie.
    void write_json(common::JsonText& out) const;
    // Throws for a record without `id`, `function`, `name` or `arguments`; a
    // missing `type` reads as "function"; a value that is not text is taken in
    // its printed form.
    static ToolCall from_json(const Json& record);
    // A call as a service's reply holds it, where members may be missing or of
    // other types: the id ("" when missing) and the name in their printed form,
    // arguments that are not text as their JSON text ("null" when missing).
    static ToolCall from_reply(const Json& record);
    bool operator==(const ToolCall&) const = default;
};

// Calls in list order; throws as ToolCall::from_json does, and for a value that is no list.
std::vector<ToolCall> tool_calls_from_json(const Json& list);
Json tool_calls_to_json(const std::vector<ToolCall>& calls);
void write_tool_calls(common::JsonText& out, const std::vector<ToolCall>& calls);

// What a tool answers: `success`, on failure `error` and often `hint`, and the
// tool's own fields, every member in the order the tool wrote it.
class ToolResult {
public:
    // {"success": false}
    ToolResult();
    // A tool's record as it wrote it.
    explicit ToolResult(Json record);
    // {"success": false, "error": error}
    static ToolResult failure(std::string error);

    // True only when `success` is the boolean true.
    bool success() const;
    // The member `key`, or `fallback` when the record has none.
    Json field(const std::string& key, Json fallback = Json()) const;
    const Json& record() const { return record_; }
    // The record, given up: the result is left holding null.
    Json take_record() { return std::exchange(record_, Json()); }
    // The record as one line of ASCII JSON: the content of the tool message.
    std::string to_text() const;

    bool operator==(const ToolResult&) const = default;

private:
    Json record_;
};

// One record of the conversation, in the chat-completions shape.
struct ChatMessage {
    std::string role;
    // Text in most records, a list of parts where a message carries images, null
    // when the record has no content.
    Json content;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> name;
    // The thinking behind a tool-call message: sent with the requests, never stored.
    std::optional<std::string> reasoning_content;

    static ChatMessage user(std::string text);
    static ChatMessage assistant(std::string text);
    static ChatMessage system(std::string text);
    // An assistant message that calls tools.
    static ChatMessage assistant_calls(std::string text, std::vector<ToolCall> calls, std::string reasoning);
    // The answer to one call: the result as one line of ASCII JSON.
    static ChatMessage tool(std::string tool_call_id, std::string name, const ToolResult& result);
    static ChatMessage tool(std::string tool_call_id, std::string name, std::string content);

    bool is(std::string_view wanted_role) const { return role == wanted_role; }
    bool has_tool_calls() const { return tool_calls && !tool_calls->empty(); }
    // The content when it is text, else "".
    std::string text() const;
    // A copy with `new_content` for its content, made without copying this one's.
    ChatMessage with_content(Json new_content) const;

    // The record form, every member the message has. A message made here has its
    // shape's order: role, then content or (tool) tool_call_id, name, content,
    // then tool_calls and reasoning_content. A message read by from_json writes
    // the members it was read with in their order and, unless changed since, as
    // they were; members this type does not know stay in their place unchanged.
    Json to_json() const;
    // What the session file keeps: the record form without the reasoning_content
    // set in memory (one read with the record is written back as it was).
    Json to_stored_json() const;

    // A text member written with the record form: in place of a member of the
    // same name the record holds, else after its members.
    struct AddedMember {
        std::string_view key;
        std::string_view text;
        bool replaces = true;  // false: a member of that name the record holds keeps its value
    };
    // The record form (with or without the reasoning_content set in memory) as one
    // line of JSON text, as dumps writes it, made from the message's members where
    // they lie: no copy of its texts is made on the way.
    std::string to_json_text(bool with_reasoning, const AddedMember* added = nullptr) const;
    void write_json(common::JsonText& out, bool with_reasoning, const AddedMember* added = nullptr) const;
    // Calls `visit` for each member of the record form in order, with the member's
    // JSON value where the message holds one (its content, or a member kept as it
    // was read) and null for a member made from a typed field (role, tool_calls,
    // tool_call_id, name, reasoning_content), whose value that field gives.
    void for_each_member(bool with_reasoning,
                         const std::function<void(std::string_view key, const Json* value)>& visit) const;
    // Whether the record form holds a member `key` (as read with the record, or set).
    bool has_member(std::string_view key) const;

    // Throws for a record that is no object and for tool calls ToolCall::from_json
    // refuses; other members that are not of their type are taken in their printed
    // form. A record taken by value gives up its content instead of copying it.
    static ChatMessage from_json(Json record);
    // The assistant message of a service's reply (the `message` of a choice): its
    // content as sent and, when it holds a list of them, its calls read by
    // ToolCall::from_reply. Its record form is {role, content, tool_calls} with
    // the values as sent.
    static ChatMessage from_reply(const Json& message);

    // Equal when every member is: the typed ones, and the members this type does
    // not know that a message read from a record carries (in any order).
    bool operator==(const ChatMessage& other) const;

private:
    // How a message read from a record writes it back.
    struct ReadForm;
    // Null for a message made here and for one whose record is just what a
    // message made here would write. Shared: copies of a message read once cost
    // no copy of it.
    std::shared_ptr<const ReadForm> read_;
    void write_typed_member(common::JsonText& out, std::string_view key) const;
    Json typed_member(std::string_view key) const;
    bool unchanged_since_read(std::string_view key) const;
};

// The members of a message's record form that the request writers read: whether
// each is there, and its JSON value where the message holds one (null where the
// typed field gives it).
struct RecordMembers {
    struct Member {
        bool present = false;
        const Json* value = nullptr;
    };
    Member role, content, tool_calls, reasoning_content, tool_call_id;

    explicit RecordMembers(const ChatMessage& message);
};

using Conversation = std::vector<ChatMessage>;

// The record forms in order, and back.
Json to_json(const Conversation& messages);
Conversation conversation_from_json(const Json& records);

}  // namespace vantu::llm
