/*
 * Builds the message of a finished reply, decodes the arguments text of tool calls, and repairs a
 * conversation so that calls and results match again. The repair runs two passes in a fixed order:
 * assistant messages with unanswered calls go first, then tool messages whose id no remaining call
 * carries. Dropping a call is what orphans its partial results, so the second pass has to see the
 * list the first one left.
 */
#include "agent/messages.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::agent {

Message build_message(std::string content, std::vector<llm::ToolCall> tool_calls_list) {
    Message message;
    message.content = std::move(content);
    // An empty list leaves the optional unset, so a reply without calls has a single form.
    if (!tool_calls_list.empty()) message.tool_calls = std::move(tool_calls_list);
    return message;
}

Json parse_tool_args(const std::optional<std::string>& raw_args) {
    return raw_args ? parse_tool_args(std::string_view(*raw_args)) : Json::object();
}

Json parse_tool_args(std::string_view raw_args) {
    if (common::strip_view(raw_args).empty()) return Json::object();
    // A model can write one half of a surrogate pair as an escape; the strict reader
    // would refuse the whole text for it and every argument would be lost.
    bool ok = false;
    Json parsed = common::try_parse_json_with_lone_surrogates(raw_args, &ok);
    if (!ok) return Json::object();
    // Valid JSON of another kind passes through: "[1]" comes back as an array, and args_as_object
    // is what turns it into an empty object.
    return parsed;
}

Json args_as_object(const Json& parsed) { return parsed.is_object() ? parsed : Json::object(); }

namespace {

// The pointer leads into the message itself, so it must not be used once that message has been
// moved.
const std::vector<llm::ToolCall>* calls_of(const llm::ChatMessage& message) {
    if (!message.is("assistant") || !message.has_tool_calls()) return nullptr;
    return &*message.tool_calls;
}

// Counts the unbroken run of tool messages after index i. With calls a and b followed by tool a,
// user, tool b, the run ends at the user message, b is not found and the result is false. Order
// and duplicates within the run do not matter.
bool results_complete(const llm::Conversation& messages, std::size_t i, const std::vector<llm::ToolCall>& calls) {
    if (i + 1 >= messages.size() || !messages[i + 1].is("tool")) return false;
    std::set<std::string> found;
    for (std::size_t j = i + 1; j < messages.size() && messages[j].is("tool"); ++j) {
        if (messages[j].tool_call_id) found.insert(*messages[j].tool_call_id);
    }
    for (const llm::ToolCall& call : calls) {
        if (!found.count(call.id)) return false;
    }
    return true;
}

}  // namespace

// The list is filtered in place: the messages kept are moved, never copied.
llm::Conversation clean_incomplete_tool_calls(llm::Conversation messages, const PrintFn& print) {
    // Marks are gathered before anything moves, so results_complete can look ahead by index in an
    // unchanged list.
    std::vector<bool> incomplete(messages.size(), false);
    int removed = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* calls = calls_of(messages[i]); calls && !results_complete(messages, i, *calls)) {
            std::string ids;
            for (const llm::ToolCall& call : *calls) {
                if (!ids.empty()) ids += ", ";
                ids += common::terminal_safe_line("'" + call.id + "'");
            }
            print("\n[SESSION CLEANUP] Removing incomplete tool calls: [" + ids + "]");
            incomplete[i] = true;
            ++removed;
        }
    }
    std::size_t kept_count = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (incomplete[i]) continue;
        // The index check keeps a message from being moved onto itself while nothing has been
        // dropped yet.
        if (kept_count != i) messages[kept_count] = std::move(messages[i]);
        ++kept_count;
    }
    messages.resize(kept_count);
    if (removed > 0) {
        print("   Cleaned " + std::to_string(removed) + " incomplete messages, " + std::to_string(kept_count) +
              " messages remain\n");
    }

    // Ids are matched over the whole list, without regard to position.
    std::set<std::string> valid;
    for (const llm::ChatMessage& message : messages) {
        if (const auto* calls = calls_of(message)) {
            for (const llm::ToolCall& call : *calls) valid.insert(call.id);
        }
    }
    int orphans = 0;
    std::size_t output_count = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        llm::ChatMessage& message = messages[i];
        // A tool message without an id can belong to no call and counts as an orphan.
        if (message.is("tool") && (!message.tool_call_id || !valid.count(*message.tool_call_id))) {
            ++orphans;
            continue;
        }
        if (output_count != i) messages[output_count] = std::move(message);
        ++output_count;
    }
    messages.resize(output_count);
    if (orphans > 0) print("   Removed " + std::to_string(orphans) + " orphaned tool results\n");
    return messages;
}

}  // namespace vantu::agent
