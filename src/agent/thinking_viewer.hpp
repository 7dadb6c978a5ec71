#pragma once
// Keeps the model's thinking of the latest reply that had some, for "/thinking".
#include <string>

#include "agent/messages.hpp"

namespace vantu::agent {

class ThinkingViewer {
public:
    std::string thinking_content;
    bool is_expanded = false;

    void store(std::string content);
    // Prints the stored thinking between muted rules, or a notice when there is none.
    void show(const PrintFn& print) const;
    bool toggle();
};

}  // namespace vantu::agent
