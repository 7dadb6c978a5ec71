#include "llm/anthropic_conversion.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "llm/json_fields.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

namespace {

constexpr const char* kTruncatedOpening = "[Previous conversation truncated due to length.]";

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

std::string call_id_key(const Json& call) {
    require_record(call, "tool call");
    const Json* id = member(call, "id");
    if (!id) throw std::invalid_argument("tool call has no 'id'");
    return id_key(*id);
}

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
        if (!type || *type != "function") continue;
        const Json* function = member(tool, "function");
        if (!function) throw std::invalid_argument("tool definition has no 'function'");
        require_record(*function, "tool definition function");
        const Json* description = member(*function, "description");
        const Json* parameters = member(*function, "parameters");
        out.push_back(Json{
            {"name", function->at("name")},
            {"description", description ? *description : Json("")},
            {"input_schema", parameters ? *parameters : Json{{"type", "object"}, {"properties", Json::object()}}}});
    }
    return out;
}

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
                Json copy = message;
                copy["tool_calls"] = std::move(kept);
                cleaned.push_back(std::move(copy));
            } else if (content && common::is_truthy(*content)) {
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

std::pair<Json, Json> convert_messages_to_anthropic(const Json& messages) {
    const Json cleaned = clean_orphan_tool_calls(messages);
    Json system_prompt;
    bool has_system = false;
    Json out = Json::array();
    std::size_t i = 0;
    while (i < cleaned.size()) {
        const Json& message = cleaned[i];
        const Json* role_value = member(message, "role");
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
                ToolCall call{block.at("id").get<std::string>(),
                              "function",
                              {block.at("name").get<std::string>(), common::dumps(input ? *input : Json::object())}};
                calls.push_back(call.to_json());
            }
        }
    }
    Json result = {{"content", text}};
    if (!calls.empty()) result["tool_calls"] = std::move(calls);
    return result;
}

}  // namespace vantu::llm
