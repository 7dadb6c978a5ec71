#include "agent/thinking_viewer.hpp"

#include "common/utf8.hpp"
#include "ui/style.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {

void ThinkingViewer::store(std::string content) {
    thinking_content = std::move(content);
    is_expanded = false;
}

void ThinkingViewer::show(const PrintFn& print) const {
    const ui::Palette& theme = ui::palette();
    if (thinking_content.empty()) {
        print("\n  " + theme.MUTED + "No thinking content available for this response" + theme.RESET + "\n");
        return;
    }
    const std::string rule = ui::repeat("─", 60);
    print("\n  " + theme.MUTED + rule);
    print("  thinking (expanded):");
    print("  " + rule + theme.RESET);
    // The model's own text: shown with its controls made visible.
    std::vector<std::string> pieces = common::split(common::terminal_safe(thinking_content), "\n");
    for (auto& piece : pieces) piece = "  " + piece;
    print(common::join(pieces, "\n"));
    print("  " + theme.MUTED + rule + theme.RESET + "\n");
}

bool ThinkingViewer::toggle() {
    is_expanded = !is_expanded;
    return is_expanded;
}

}  // namespace vantu::agent
