/*
 * Maps a route to fixed string literals, so the returned pointers stay valid for the whole run and
 * need no freeing.
 */
#include "llm/model_route.hpp"

namespace vantu::llm {

const char* model_route_name(ModelRoute route) {
    switch (route) {
        case ModelRoute::Orchestrator:
            return "orchestrator";
        case ModelRoute::Swarm:
            return "swarm";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "";
}

const char* model_route_model(ModelRoute route) {
    switch (route) {
        case ModelRoute::Orchestrator:
            return "ferrolt-orchestrator";
        case ModelRoute::Swarm:
            return "ferrolt-swarm";
    }
    return "";
}

}  // namespace vantu::llm
