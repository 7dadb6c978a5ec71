/*
 * Fills a ModelSettings from the engine's settings, the one place here where the two sets of names
 * meet.
 */
#include "llm/model_settings.hpp"

#include "engine/config.hpp"

namespace vantu::llm {

ModelSettings ModelSettings::from_configuration() {
    const engine::Settings& s = engine::settings();
    ModelSettings out;
    out.use_ferrolt_proxy = s.USE_FERROLT_PROXY;
    out.use_self_hosted = s.USE_SELF_HOSTED;
    out.orchestrator_base_url = s.ORCHESTRATOR_BASE_URL;
    out.orchestrator_model = s.ORCHESTRATOR_MODEL;
    out.orchestrator_api_key = s.ORCHESTRATOR_API_KEY;
    out.swarm_base_url = s.SWARM_BASE_URL;
    out.swarm_model = s.SWARM_MODEL;
    // A callable, so the key is looked up at each use and building the settings needs none.
    out.user_key = [] { return engine::get_ferrolt_api_key(); };
    return out;
}

}  // namespace vantu::llm
