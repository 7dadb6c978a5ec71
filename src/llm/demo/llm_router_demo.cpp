// The task router run on its own: prints how three sample tasks are routed in the
// service mode the environment selects.
#include <exception>
#include <iostream>

#include "llm/llm_router.hpp"

int main() {
    try {
        vantu::llm::run_router_demonstration(vantu::llm::ModelSettings::from_configuration(), std::cout);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << '\n';
        return 1;
    }
    return 0;
}
