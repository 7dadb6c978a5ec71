#include "llm/llm.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/service_error.hpp"
#include "telemetry/telemetry.hpp"

namespace vantu::llm {

namespace {

constexpr int kSwarmMaxTokens = 32000;

long long usage_count(const Json& usage, const char* key) {
    auto it = usage.find(key);
    return it != usage.end() && it->is_number() ? it->get<long long>() : 0;
}

}  // namespace

std::optional<std::string> call_swarm_k2(const std::string& prompt, const std::optional<std::string>& system_prompt) {
    return call_swarm_k2(ModelSettings::from_configuration(), prompt, system_prompt);
}

std::optional<std::string> call_swarm_k2(const ModelSettings& settings, const std::string& prompt,
                                         const std::optional<std::string>& system_prompt) {
    const std::optional<std::string> key = settings.user_key ? settings.user_key() : std::nullopt;
    const bool has_key = key && !key->empty();
    if (!has_key && !settings.use_self_hosted) throw std::invalid_argument(kNotAuthenticated);
    const ChatCompletionsClient client(settings.swarm_base_url, has_key ? *key : kPlaceholderKey);

    Json messages = Json::array();
    if (system_prompt && !system_prompt->empty()) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
    messages.push_back({{"role", "user"}, {"content", prompt}});
    const Json body = {{"model", settings.swarm_model},
                       {"messages", std::move(messages)},
                       {"temperature", 1.0},
                       {"max_tokens", kSwarmMaxTokens}};

    telemetry::ModelRequest report;
    report.model = settings.swarm_model;
    const auto start = std::chrono::steady_clock::now();
    auto finish = [&] {
        report.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        telemetry::track_model_request(report);
    };
    try {
        const Json reply = client.create(body);
        if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
            report.input_tokens = usage_count(*usage, "prompt_tokens");
            report.output_tokens = usage_count(*usage, "completion_tokens");
        }
        const Json& choices = reply.at("choices");
        if (!choices.is_array() || choices.empty()) throw std::out_of_range("list index out of range");
        const Json& content = choices[0].at("message").at("content");
        std::optional<std::string> text;
        if (!content.is_null()) text = content.get<std::string>();
        finish();
        return text;
    } catch (const common::UserInterrupt&) {
        // An interrupted request has no answer: it is not counted as a success.
        report.success = false;
        report.error_type = "UserInterrupt";
        finish();
        throw;
    } catch (const std::exception& failure) {
        report.success = false;
        report.error_type = failure_type_name(failure);
        finish();
        throw;
    }
}

}  // namespace vantu::llm
