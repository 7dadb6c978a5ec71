#pragma once
// Keeps the model's thinking of the latest reply that had some, for "/thinking".
#include <functional>
#include <string>

#include "common/terminal_output.hpp"

namespace vantu::agent {

class ThinkingViewer {
public:
    std::string thinking_content;
    bool is_expanded = false;

    void store(std::string content);
    // Prints the stored thinking between muted rules, or a notice when there is none.
    using StyledPrintFn = std::function<void(const common::StyledText& line)>;
    void show(const StyledPrintFn& print) const;
    bool toggle();
};

}  // namespace vantu::agent
