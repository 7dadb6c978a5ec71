#pragma once
// `delegate_to_web_agent`: one plain-language web instruction handed to a fresh
// web task agent, with a progress line before and after.
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::browser {

Json delegate_to_web_agent(const Json& args);
void register_web_agent_tool();

}  // namespace vantu::browser
