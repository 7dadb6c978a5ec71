#pragma once
// One-shot completion by the swarm model: one prompt, one whole reply.
#include <optional>
#include <string>

#include "llm/model_settings.hpp"

namespace vantu::llm {

// The text of the reply's first choice (nullopt when the service sent none).
// Throws std::invalid_argument without the user's key outside self-hosted mode,
// ServiceError (or another ordinary failure) when the request fails.
std::optional<std::string> call_swarm_k2(const std::string& prompt,
                                         const std::optional<std::string>& system_prompt = std::nullopt);
std::optional<std::string> call_swarm_k2(const ModelSettings& settings, const std::string& prompt,
                                         const std::optional<std::string>& system_prompt = std::nullopt);

}  // namespace vantu::llm
