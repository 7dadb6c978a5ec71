/*
 * Holds one reply's thinking text with an expanded flag and prints the text indented between two
 * rules; storing new text resets the flag, and printing does not consult it.
 */
#include "agent/thinking_viewer.hpp"

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/style.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {

void ThinkingViewer::store(std::string content) {
    thinking_content = std::move(content);
    is_expanded = false;
}

void ThinkingViewer::show(const StyledPrintFn& print) const {
    const ui::Palette& theme = ui::palette();
    if (thinking_content.empty()) {
        print("\n  " + theme.MUTED("No thinking content available for this response") + "\n");
        return;
    }
    const std::string rule = ui::repeat("─", 60);
    print("\n  " + theme.MUTED(rule));
    print({theme.MUTED("  thinking (expanded):")});
    print("  " + theme.MUTED(rule));
    // The model's own text, muted like the rules around it.
    std::vector<std::string> pieces = common::split(thinking_content, "\n");
    // Each line is indented separately, since a prefix on the whole text would move only its first
    // line: "a\nb" becomes "  a\n  b".
    for (auto& piece : pieces) piece = "  " + piece;
    print({theme.MUTED(common::join(pieces, "\n"))});
    print("  " + theme.MUTED(rule) + "\n");
}

bool ThinkingViewer::toggle() {
    is_expanded = !is_expanded;
    return is_expanded;
}

}  // namespace vantu::agent
