#include "agent/messages.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/utf8.hpp"

namespace vantu::agent {

_Message _build_message(std::string content, const Json& tool_calls_list) {
    _Message message;
    message.content = std::move(content);
    if (!tool_calls_list.is_array() || tool_calls_list.empty()) return message;
    std::vector<_ToolCall> calls;
    calls.reserve(tool_calls_list.size());
    for (const Json& mapping : tool_calls_list) {
        const Json& function = mapping.at("function");
        calls.push_back(_ToolCall{common::str_of(mapping.at("id")), common::str_of(mapping.at("type")),
                                  _Function{common::str_of(function.at("name")),
                                            common::str_of(function.at("arguments"))}});
    }
    message.tool_calls = std::move(calls);
    return message;
}

Json _parse_tool_args(const std::optional<std::string>& raw_args) {
    const std::string text = raw_args && !raw_args->empty() ? *raw_args : "{}";
    if (common::strip(text).empty()) return Json::object();
    bool ok = false;
    Json parsed = common::try_parse_json(text, &ok);
    if (!ok) return Json::object();
    return parsed;
}

Json args_as_object(const Json& parsed) { return parsed.is_object() ? parsed : Json::object(); }

Json tool_call_record(const _ToolCall& call) {
    Json function = Json::object();
    function["name"] = call.function.name;
    function["arguments"] = call.function.arguments;
    Json record = Json::object();
    record["id"] = call.id;
    record["type"] = call.type;
    record["function"] = std::move(function);
    return record;
}

Json user_message(const std::string& content) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = content;
    return message;
}

Json assistant_message(const std::string& content) {
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = content;
    return message;
}

Json tool_message(const std::string& tool_call_id, const std::string& name, const Json& result) {
    Json message = Json::object();
    message["role"] = "tool";
    message["tool_call_id"] = tool_call_id;
    message["name"] = name;
    message["content"] = common::dumps(result);
    return message;
}

namespace {

bool has_role(const Json& message, const char* role) {
    if (!message.is_object()) return false;
    auto it = message.find("role");
    return it != message.end() && it->is_string() && it->get<std::string>() == role;
}

const Json* calls_of(const Json& message) {
    if (!has_role(message, "assistant")) return nullptr;
    auto it = message.find("tool_calls");
    if (it == message.end() || !it->is_array() || it->empty()) return nullptr;
    return &*it;
}

Json tool_call_id_of(const Json& message) {
    auto it = message.find("tool_call_id");
    return it == message.end() ? Json() : *it;
}

bool results_complete(const Json& messages, std::size_t i, const Json& calls) {
    if (i + 1 >= messages.size() || !has_role(messages[i + 1], "tool")) return false;
    std::set<Json> found;
    for (std::size_t j = i + 1; j < messages.size() && has_role(messages[j], "tool"); ++j) {
        found.insert(tool_call_id_of(messages[j]));
    }
    for (const Json& call : calls) {
        if (!found.count(call.at("id"))) return false;
    }
    return true;
}

std::string quoted_id(const Json& id) {
    return id.is_string() ? "'" + id.get<std::string>() + "'" : common::printed_form(id);
}

}  // namespace

Json clean_incomplete_tool_calls(const Json& messages, const PrintFn& print) {
    Json kept = Json::array();
    int removed = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& message = messages[i];
        if (const Json* calls = calls_of(message); calls && !results_complete(messages, i, *calls)) {
            std::string ids;
            for (const Json& call : *calls) {
                if (!ids.empty()) ids += ", ";
                ids += common::terminal_safe_line(quoted_id(call.at("id")));
            }
            print("\n[SESSION CLEANUP] Removing incomplete tool calls: [" + ids + "]");
            ++removed;
            continue;
        }
        kept.push_back(message);
    }
    if (removed > 0) {
        print("   Cleaned " + std::to_string(removed) + " incomplete messages, " + std::to_string(kept.size()) +
              " messages remain\n");
    }

    std::set<Json> valid;
    for (const Json& message : kept) {
        if (const Json* calls = calls_of(message)) {
            for (const Json& call : *calls) valid.insert(call.at("id"));
        }
    }
    Json output = Json::array();
    int orphans = 0;
    for (const Json& message : kept) {
        if (has_role(message, "tool")) {
            auto it = message.find("tool_call_id");
            if (it == message.end() || !valid.count(*it)) {
                ++orphans;
                continue;
            }
        }
        output.push_back(message);
    }
    if (orphans > 0) print("   Removed " + std::to_string(orphans) + " orphaned tool results\n");
    return output;
}

}  // namespace vantu::agent
