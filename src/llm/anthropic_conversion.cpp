/*
 * Turns OpenAI-style messages and tool definitions into the Anthropic Messages form, and a reply
 * back into the OpenAI style. Messages have two routes to the same result:
 * convert_messages_to_anthropic builds a cleaned list and then converts it, while TypedConversion
 * writes straight into a JsonText and decides about each message as it passes. Both first pair
 * tool calls with their answers by id over the whole conversation, and drop calls and tool
 * messages left without a partner. A rule changed on one route has to be changed on the other as
 * well. Malformed records, such as a tool call without an id, throw.
 */
#include "llm/anthropic_conversion.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/json_text_value.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "llm/json_fields.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

namespace {

constexpr const char* kTruncatedOpening = "[Previous conversation truncated due to length.]";

// Falsy tool_calls count as none, while a truthy value that is not a list throws. Callers may
// therefore loop over tool_calls after a true answer without further checks.
bool has_tool_calls(const Json& message) {
    const Json* role = member(message, "role");
    if (!role || *role != "assistant") return false;
    const Json* calls = member(message, "tool_calls");
    if (!calls || !common::is_truthy(*calls)) return false;
    if (!calls->is_array()) throw std::invalid_argument("tool_calls is not a list");
    return true;
}

// Ids are compared as the service wrote them; the text form keeps 1 and "1" apart.
std::string id_key(const Json& id) { return id.is_string() ? "s" + id.get<std::string>() : "j" + id.dump(); }

// Cleaning takes the key of every call, so a call without an id throws there, before a block is
// built from it.
std::string call_id_key(const Json& call) {
    require_record(call, "tool call");
    const Json* id = member(call, "id");
    if (!id) throw std::invalid_argument("tool call has no 'id'");
    return id_key(*id);
}

// Turns the argument text into the object the service wants. Absent, falsy, blank, unparsable and
// non-object arguments all become an empty object: "[1]" parses, yet gives {}. Truthy arguments
// that are not text throw.
Json tool_use_input(const Json& function) {
    const Json* args = member(function, "arguments");
    if (!args) return Json::object();  // absent arguments read as "{}"
    if (!common::is_truthy(*args)) return Json::object();
    if (!args->is_string()) throw std::invalid_argument("tool call arguments are not text");
    const std::string& text = args->get_ref<const std::string&>();
    if (common::strip(text).empty()) return Json::object();
    bool ok = false;
    // The call ran with its lone surrogate halves read as U+FFFD; send it as it ran.
    Json parsed = common::try_parse_json_with_lone_surrogates(text, &ok);
    // The service takes only an object as a call's input.
    return ok && parsed.is_object() ? parsed : Json::object();
}

Json tool_use_block(const Json& call) {
    require_record(call, "tool call");
    // A call without a function keeps this empty object and ends up with an empty name and an
    // empty input, not an error.
    Json function = Json::object();
    if (const Json* f = member(call, "function")) {
        require_record(*f, "tool call function");
        function = *f;
    }
    const Json* name = member(function, "name");
    return Json{{"type", "tool_use"},
                {"id", call.at("id")},
                {"name", name ? *name : Json("")},
                {"input", tool_use_input(function)}};
}

// In convert_messages_to_anthropic the fallback for a missing id is not reached, since cleaning
// has dropped tool messages without one.
Json tool_result_block(const Json& message) {
    const Json* id = member(message, "tool_call_id");
    const Json* content = member(message, "content");
    return Json{
        {"type", "tool_result"}, {"tool_use_id", id ? *id : Json(nullptr)}, {"content", content ? *content : Json("")}};
}

}  // namespace

Json convert_tools_to_anthropic(const Json& openai_tools) {
    Json out = Json::array();
    for (const Json& tool : openai_tools) {
        require_record(tool, "tool definition");
        const Json* type = member(tool, "type");
        // Tools of another type are left out silently; a function tool without its function record
        // throws.
        if (!type || *type != "function") continue;
        const Json* function = member(tool, "function");
        if (!function) throw std::invalid_argument("tool definition has no 'function'");
        require_record(*function, "tool definition function");
        const Json* description = member(*function, "description");
        const Json* parameters = member(*function, "parameters");
        // A missing name throws from at(), while a missing description becomes empty text and
        // missing parameters become the schema of an object with no properties.
        out.push_back(Json{
            {"name", function->at("name")},
            {"description", description ? *description : Json("")},
            {"input_schema", parameters ? *parameters : Json{{"type", "object"}, {"properties", Json::object()}}}});
    }
    return out;
}

// Drops tool calls without an answer and answers without a call, since the Messages API refuses
// either. The first pass collects the ids that were called, the second those of them that were
// answered, and the third copies what is left in order. With calls a and b and tool messages for a
// and c, valid_ids is {a, b} and answered is {a}: call b and the message for c go.
Json clean_orphan_tool_calls(const Json& messages) {
    std::set<std::string> valid_ids;
    for (const Json& message : messages) {
        require_record(message, "message");
        if (!has_tool_calls(message)) continue;
        for (const Json& call : message.at("tool_calls")) valid_ids.insert(call_id_key(call));
    }
    std::set<std::string> answered;
    auto answers = [&](const Json& message, const std::set<std::string>& ids) {
        const Json* id = member(message, "tool_call_id");
        // The truth test comes first, so a null or empty id answers nothing, even if a call
        // carries the same id.
        return id && common::is_truthy(*id) && ids.count(id_key(*id)) > 0;
    };
    for (const Json& message : messages) {
        const Json* role = member(message, "role");
        if (role && *role == "tool" && answers(message, valid_ids)) answered.insert(id_key(message.at("tool_call_id")));
    }
    Json cleaned = Json::array();
    for (const Json& message : messages) {
        const Json* role = member(message, "role");
        if (has_tool_calls(message)) {
            Json kept = Json::array();
            for (const Json& call : message.at("tool_calls")) {
                if (answered.count(call_id_key(call))) kept.push_back(call);
            }
            const Json* content = member(message, "content");
            if (!kept.empty()) {
                // The copy keeps the message's other members and replaces just the list of calls.
                Json copy = message;
                copy["tool_calls"] = std::move(kept);
                cleaned.push_back(std::move(copy));
            } else if (content && common::is_truthy(*content)) {
                // With no call left, the text survives as a plain assistant message built afresh,
                // so no empty tool_calls member stays behind. A message that had no text either
                // disappears.
                cleaned.push_back(Json{{"role", "assistant"}, {"content", *content}});
            }
        } else if (role && *role == "tool") {
            if (answers(message, answered)) cleaned.push_back(message);
        } else {
            cleaned.push_back(message);
        }
    }
    return cleaned;
}

// Returns the system text and the converted messages. The first is null when the conversation has
// no system message, as the API takes that text apart from the messages.
std::pair<Json, Json> convert_messages_to_anthropic(const Json& messages) {
    const Json cleaned = clean_orphan_tool_calls(messages);
    Json system_prompt;
    // A flag of its own is needed because the first system message may itself have null content.
    bool has_system = false;
    Json out = Json::array();
    std::size_t i = 0;
    while (i < cleaned.size()) {
        const Json& message = cleaned[i];
        const Json* role_value = member(message, "role");
        // A role that is absent or not text reads as "" and reaches the last branch, which passes
        // over the message.
        const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "";
        const Json* content_value = member(message, "content");
        const Json content = content_value ? *content_value : Json("");
        if (role == "system" && !has_system) {
            system_prompt = content;
            has_system = true;
            ++i;
        } else if (role == "system") {
            // A compaction summary after the prompt: the API has one system text, so the
            // summary travels as a user message where it stands.
            out.push_back(Json{{"role", "user"}, {"content", content}});
            ++i;
        } else if (role == "user") {
            out.push_back(Json{{"role", "user"}, {"content", content}});
            ++i;
        } else if (role == "assistant" && has_tool_calls(message)) {
            Json blocks = Json::array();
            if (common::is_truthy(content)) blocks.push_back(Json{{"type", "text"}, {"text", content}});
            for (const Json& call : message.at("tool_calls")) blocks.push_back(tool_use_block(call));
            out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
            ++i;
        } else if (role == "assistant") {
            out.push_back(Json{{"role", "assistant"}, {"content", content}});
            ++i;
        } else if (role == "tool") {
            // Consecutive tool messages share one user message, because the API expects the
            // results of parallel calls together in the turn after them. Two tool messages in a
            // row give one message with two blocks. The inner loop moves i itself and takes at
            // least the current message, so the outer loop still advances.
            Json results = Json::array();
            while (i < cleaned.size()) {
                const Json* next_role = member(cleaned[i], "role");
                if (!next_role || *next_role != "tool") break;
                results.push_back(tool_result_block(cleaned[i]));
                ++i;
            }
            out.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
        } else {
            ++i;
        }
    }
    // The API refuses a conversation that opens with the assistant, which a
    // compaction that kept no user message leaves behind.
    if (!out.empty() && out.front()["role"] == "assistant") {
        out.insert(out.begin(), Json{{"role", "user"}, {"content", kTruncatedOpening}});
    }
    return {std::move(system_prompt), std::move(out)};
}

// ---- the same conversion written from typed messages --------------------------

namespace {

// One call of a message's tool calls: the record as read, or the typed call.
struct CallRef {
    // Exactly one of the two pointers is set. Both lead into the conversation, so a CallRef must
    // not outlive it.
    const Json* raw = nullptr;
    const ToolCall* typed = nullptr;
};

// A message with the members its record form has, read as the conversion reads them.
class TypedMessage {
public:
    explicit TypedMessage(const ChatMessage& message) : message_(message), members_(message) {}

    // "" where the record has no role or one that is not text: no role the conversion knows.
    std::string_view role() const {
        // A member that is present without a value is held in the typed field; one with a value is
        // read from that Json instead. The other readers of this class follow the same rule.
        const RecordMembers::Member& role = members_.role;
        if (!role.present) return "";
        if (!role.value) return message_.role;
        return role.value->is_string() ? std::string_view(role.value->get_ref<const std::string&>()) : "";
    }

    // The content as the conversion takes it: "" when the record has none.
    const Json& content() const {
        // Static, so that the returned reference stays valid after the call.
        static const Json kNoContent("");
        return members_.content.present ? *members_.content.value : kNoContent;
    }
    bool has_truthy_content() const { return members_.content.present && common::is_truthy(*members_.content.value); }

    bool has_tool_calls() const {
        if (role() != "assistant" || !members_.tool_calls.present) return false;
        const Json* calls = members_.tool_calls.value;
        // A typed list needs no check of its kind; being empty is the one way it counts as no
        // calls.
        if (!calls) return !message_.tool_calls->empty();
        if (!common::is_truthy(*calls)) return false;
        if (!calls->is_array()) throw std::invalid_argument("tool_calls is not a list");
        return true;
    }

    // Only for a message that has_tool_calls().
    template <typename Visit>
    void for_each_call(Visit&& visit) const {
        if (const Json* calls = members_.tool_calls.value) {
            for (const Json& call : *calls) visit(CallRef{&call, nullptr});
        } else {
            for (const ToolCall& call : *message_.tool_calls) visit(CallRef{nullptr, &call});
        }
    }

    // The key of the call a tool message answers; "" when it names none.
    std::string answered_key() const {
        // The empty string can stand for "no call" because real keys begin with "s" or "j", so it
        // matches nothing in the sets of keys. A falsy id gives it too, as in the record route.
        const RecordMembers::Member& id = members_.tool_call_id;
        if (!id.present) return "";
        if (id.value) return common::is_truthy(*id.value) ? id_key(*id.value) : "";
        return message_.tool_call_id->empty() ? "" : "s" + *message_.tool_call_id;
    }

    // Writes null for an absent id, as tool_result_block does.
    void write_tool_use_id(common::JsonText& out) const {
        const RecordMembers::Member& id = members_.tool_call_id;
        if (!id.present) out.value(nullptr);
        else if (id.value) out.value(*id.value);
        else out.string(*message_.tool_call_id);
    }

private:
    const ChatMessage& message_;
    RecordMembers members_;
};

// Typed ids get the same "s" prefix that id_key gives to text, so a typed call and an answer read
// as a record still meet: the id a1 is "sa1" on both sides.
std::string call_key(const CallRef& call) { return call.raw ? call_id_key(*call.raw) : "s" + call.typed->id; }

// What a message becomes: nothing where cleaning drops it (Dropped) or the
// conversion passes over it (Skipped), else its part of the converted list.
enum class Entry { Dropped, Skipped, SystemPrompt, User, Assistant, AssistantWithCalls, ToolResults };

// Writes the converted list in one walk without building the cleaned one. The constructor settles
// which calls are answered; after that, entry_of can classify a message from that set and whether
// a system prompt came before it. The object keeps a reference to the conversation, which must
// outlive it unchanged.
class TypedConversion {
public:
    // The two passes of clean_orphan_tool_calls that find the answered calls; they
    // throw as that function does.
    explicit TypedConversion(const Conversation& messages) : messages_(messages) {
        std::set<std::string> valid_ids;
        for (const ChatMessage& message : messages_) {
            const TypedMessage typed(message);
            if (typed.has_tool_calls())
                typed.for_each_call([&](const CallRef& call) { valid_ids.insert(call_key(call)); });
        }
        for (const ChatMessage& message : messages_) {
            const TypedMessage typed(message);
            if (typed.role() != "tool") continue;
            // A tool message that names no call has the key "", which valid_ids does not hold, so
            // it is left out here.
            if (std::string key = typed.answered_key(); valid_ids.count(key)) answered_.insert(std::move(key));
        }
    }

    // Writes the message array and returns the system prompt's content, or null when there is
    // none. The prompt is not part of the array, so the caller has to place it.
    const Json* write(common::JsonText& out) {
        const Json* system_prompt = nullptr;
        out.begin_array();
        // Decided before the walk because the text is written front to back; the record route can
        // insert its opening message afterwards.
        if (opens_with_assistant()) {
            out.begin_object().key("role").string("user").key("content").string(kTruncatedOpening).end_object();
        }
        for (std::size_t i = 0; i < messages_.size();) {
            const TypedMessage message(messages_[i]);
            const Entry entry = entry_of(message, system_prompt != nullptr);
            if (entry == Entry::ToolResults) {
                // write_results consumes the whole run and returns the index after it, so the step
                // at the end of the loop must be skipped.
                i = write_results(out, i);
                continue;
            }
            // The pointer is kept after this TypedMessage is gone, so it must lead to the
            // conversation's own content or to the static empty text, not into the wrapper.
            if (entry == Entry::SystemPrompt) system_prompt = &message.content();
            else if (entry != Entry::Dropped && entry != Entry::Skipped) write_entry(out, message, entry);
            ++i;
        }
        out.end_array();
        return system_prompt;
    }

private:
    const Conversation& messages_;
    std::set<std::string> answered_;
    // Each call's input, read once for the two passes of JsonText::make.
    std::unordered_map<const std::string*, common::JsonTextValue> inputs_;

    bool answered(const CallRef& call) const { return answered_.count(call_key(call)) > 0; }

    bool any_call_answered(const TypedMessage& message) const {
        bool any = false;
        // Once one answered call is found, the short circuit spares the remaining calls their key
        // and lookup.
        message.for_each_call([&](const CallRef& call) { any = any || answered(call); });
        return any;
    }

    // Gives in one step what cleaning and conversion decide together. An assistant message with
    // calls but no answers becomes Assistant when it has text and Dropped when it has none. A
    // second system message becomes User, which is why the caller must say whether one came
    // before.
    Entry entry_of(const TypedMessage& message, bool system_seen) const {
        const std::string_view role = message.role();
        if (message.has_tool_calls()) {
            if (any_call_answered(message)) return Entry::AssistantWithCalls;
            return message.has_truthy_content() ? Entry::Assistant : Entry::Dropped;
        }
        if (role == "tool") return answered_.count(message.answered_key()) ? Entry::ToolResults : Entry::Dropped;
        if (role == "system") return system_seen ? Entry::User : Entry::SystemPrompt;
        if (role == "user") return Entry::User;
        if (role == "assistant") return Entry::Assistant;
        return Entry::Skipped;
    }

    // Finds the first message that will be written and tells whether it is the assistant's. System
    // then assistant gives true; system, system, assistant gives false, because the second system
    // message is written as a user message.
    bool opens_with_assistant() const {
        bool system_seen = false;
        for (const ChatMessage& message : messages_) {
            const Entry entry = entry_of(TypedMessage(message), system_seen);
            if (entry == Entry::SystemPrompt) system_seen = true;
            else if (entry != Entry::Dropped && entry != Entry::Skipped)
                return entry == Entry::Assistant || entry == Entry::AssistantWithCalls;
        }
        return false;
    }

    // Takes User, Assistant and AssistantWithCalls; runs of tool results go through write_results
    // instead.
    void write_entry(common::JsonText& out, const TypedMessage& message, Entry entry) {
        out.begin_object().key("role").string(entry == Entry::User ? "user" : "assistant").key("content");
        if (entry != Entry::AssistantWithCalls) {
            out.value(message.content()).end_object();
            return;
        }
        out.begin_array();
        if (common::is_truthy(message.content())) {
            out.begin_object().key("type").string("text").key("text").value(message.content()).end_object();
        }
        message.for_each_call([&](const CallRef& call) {
            // Unanswered calls are left out here, as cleaning would have done. entry_of has made
            // sure that at least one is answered, so the block list is not empty.
            if (answered(call)) write_tool_use(out, call);
        });
        out.end_array().end_object();
    }

    // The run of tool messages from `first` as one user message; dropped messages
    // are no part of the cleaned list, so they do not end the run. Returns the
    // index after the run.
    std::size_t write_results(common::JsonText& out, std::size_t first) {
        out.begin_object().key("role").string("user").key("content").begin_array();
        std::size_t i = first;
        for (; i < messages_.size(); ++i) {
            const TypedMessage message(messages_[i]);
            // The flag has no influence here: a system message ends the run whether it is classed
            // as User or SystemPrompt.
            const Entry entry = entry_of(message, true);
            if (entry == Entry::Dropped) continue;
            // A message with an unknown role also ends the run, since cleaning keeps such messages
            // and they would separate the results there too. With results at 2 and 4, a dropped
            // message at 3 and a user message at 5, one message with two blocks is written and 5
            // is returned.
            if (entry != Entry::ToolResults) break;
            out.begin_object().key("type").string("tool_result").key("tool_use_id");
            message.write_tool_use_id(out);
            out.key("content").value(message.content()).end_object();
        }
        out.end_array().end_object();
        return i;
    }

    void write_tool_use(common::JsonText& out, const CallRef& call) {
        out.begin_object().key("type").string("tool_use").key("id");
        // A typed call already has its id, name and arguments as text, so none of the record
        // checks below apply to it.
        if (call.typed) {
            out.string(call.typed->id).key("name").string(call.typed->function.name).key("input");
            write_input(out, call.typed->function.arguments);
            out.end_object();
            return;
        }
        // The call itself needs no check, as the constructor took its key and would have thrown
        // for a non-record or a missing id.
        const Json* function = member(*call.raw, "function");
        if (function) require_record(*function, "tool call function");
        const Json* name = function ? member(*function, "name") : nullptr;
        static const Json kNoName("");
        out.value(call.raw->at("id")).key("name").value(name ? *name : kNoName).key("input");
        const Json* args = function ? member(*function, "arguments") : nullptr;
        if (!args || !common::is_truthy(*args)) {
            out.begin_object().end_object();
        } else if (!args->is_string()) {
            // By now part of the array has been written, so a caller that catches this cannot use
            // the text in out.
            throw std::invalid_argument("tool call arguments are not text");
        } else {
            write_input(out, args->get_ref<const std::string&>());
        }
        out.end_object();
    }

    // As tool_use_input reads the arguments: only an object is an input.
    void write_input(common::JsonText& out, const std::string& arguments) {
        if (!common::strip_view(arguments).empty()) {
            // Keyed by the address of the argument string, so a lookup does not hash a long text,
            // and try_emplace builds a value just for an address not seen before. This relies on
            // the strings staying where they are while the conversion lives.
            const common::JsonTextValue& input = inputs_.try_emplace(&arguments, arguments).first->second;
            if (input.is_object()) {
                input.write(out);
                return;
            }
        }
        out.begin_object().end_object();
    }
};

}  // namespace

// The returned pointer is not owned by the caller and is null without a system message. It stays
// usable after the conversion object is gone, but not after the conversation.
const Json* write_anthropic_messages(common::JsonText& out, const Conversation& messages) {
    TypedConversion conversion(messages);
    return conversion.write(out);
}

// Joins the text blocks with nothing between them and collects the tool_use blocks as calls;
// blocks of other types are passed over. The blocks "Hi ", a tool_use and "there" give the content
// "Hi there" and one call. Content that is absent or not a list gives empty text, while a text
// block without its text throws.
Json convert_reply_from_anthropic(const Json& reply) {
    std::string text;
    Json calls = Json::array();
    const Json* blocks = member(reply, "content");
    if (blocks && blocks->is_array()) {
        for (const Json& block : *blocks) {
            const Json* type = member(block, "type");
            if (!type) continue;
            if (*type == "text") {
                text += block.at("text").get<std::string>();
            } else if (*type == "tool_use") {
                const Json* input = member(block, "input");
                // The input object is written back to JSON text, the form in which tool_use_input
                // and write_input read it when the call is sent again.
                ToolCall call{block.at("id").get<std::string>(),
                              "function",
                              {block.at("name").get<std::string>(), common::dumps(input ? *input : Json::object())}};
                calls.push_back(call.to_json());
            }
        }
    }
    Json result = {{"content", text}};
    // The member is added just when there are calls, so a plain answer has no tool_calls at all.
    if (!calls.empty()) result["tool_calls"] = std::move(calls);
    return result;
}

}  // namespace vantu::llm
