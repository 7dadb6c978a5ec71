#pragma once
// What the model components read of the configuration. The default comes from
// the process-wide settings; tests hand in their own values for each service mode.
#include <functional>
#include <optional>
#include <string>

#include "engine/config.hpp"

namespace vantu::llm {

// The placeholder key sent when self-hosted mode has no key of its own.
inline constexpr const char* kPlaceholderKey = engine::kSelfHostedPlaceholderKey;
inline constexpr const char* kNotAuthenticated = "Not authenticated. Run 'vantu login' first.";

struct ModelSettings {
    bool use_ferrolt_proxy = true;
    bool use_self_hosted = false;
    std::string orchestrator_base_url;
    std::string orchestrator_model;
    std::optional<std::string> orchestrator_api_key;
    std::string swarm_base_url;
    std::string swarm_model;
    // The user's key, resolved anew at every call.
    std::function<std::optional<std::string>()> user_key;

    // The process-wide settings and get_ferrolt_api_key.
    static ModelSettings from_configuration();
};

}  // namespace vantu::llm
