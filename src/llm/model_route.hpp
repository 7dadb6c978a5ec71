#pragma once
// Which model serves the agent's turns: the orchestrator, or the swarm model
// (self-hosted mode, and the fallback when no orchestrator client could be made).
// The names are texts the user sees; inside, the route is this enum.
namespace vantu::llm {

enum class ModelRoute { Orchestrator, Swarm };

// "orchestrator" or "swarm": the route's name, shown beside the thinking indicator.
const char* model_route_name(ModelRoute route);

// "ferrolt-orchestrator" or "ferrolt-swarm": the model the rate-limit panels name.
const char* model_route_model(ModelRoute route);

}  // namespace vantu::llm
