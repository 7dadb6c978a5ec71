/*
 * Sends one prompt to the swarm model and returns the text of the first choice. The overload
 * without settings reads the configuration and forwards to the other, which settles the key,
 * builds the body and runs the request inside a RequestReport, whose callback fills in token
 * counts before it reads the text.
 */
#include "llm/llm.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/chat_completions_client.hpp"
#include "llm/json_fields.hpp"
#include "llm/request_report.hpp"

namespace vantu::llm {

namespace {

constexpr int kSwarmMaxTokens = 32000;

}  // namespace

std::optional<std::string> call_swarm_k2(const std::string& prompt, const std::optional<std::string>& system_prompt) {
    return call_swarm_k2(ModelSettings::from_configuration(), prompt, system_prompt);
}

std::optional<std::string> call_swarm_k2(const ModelSettings& settings, const std::string& prompt,
                                         const std::optional<std::string>& system_prompt) {
    const std::optional<std::string> key = settings.user_key ? settings.user_key() : std::nullopt;
    const bool has_key = key && !key->empty();
    // An empty key counts as none: self-hosted mode goes on with kPlaceholderKey, any other mode
    // throws before a client is made.
    if (!has_key && !settings.use_self_hosted) throw std::invalid_argument(kNotAuthenticated);
    const ChatCompletionsClient client(settings.swarm_base_url, has_key ? *key : kPlaceholderKey);

    Json messages = Json::array();
    if (system_prompt && !system_prompt->empty()) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
    messages.push_back({{"role", "user"}, {"content", prompt}});
    const Json body = {{"model", settings.swarm_model},
                       {"messages", std::move(messages)},
                       {"temperature", 1.0},
                       {"max_tokens", kSwarmMaxTokens}};

    return RequestReport(settings.swarm_model, false, false).run([&](telemetry::ModelRequest& report) {
        const Json reply = client.create_raw(body);
        // Read before the choices, so the counts are already in the report if a check below
        // throws.
        if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
            report.input_tokens = usage_count(*usage, "prompt_tokens");
            report.output_tokens = usage_count(*usage, "completion_tokens");
        }
        const Json& choices = reply.at("choices");
        // Must come before choices[0], since indexing an empty const array is undefined behaviour.
        if (!choices.is_array() || choices.empty()) throw std::out_of_range("list index out of range");
        const Json& content = choices[0].at("message").at("content");
        // Only null becomes nullopt: "" stays an empty string, and a list of parts makes get
        // throw.
        return content.is_null() ? std::optional<std::string>() : content.get<std::string>();
    });
}

}  // namespace vantu::llm
