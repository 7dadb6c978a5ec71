/*
 * Runs the welcome dialogue and builds the warnings about browser control. The dialogue reaches
 * the terminal, the sign-in and the browser set-up through a set of functions, so its order can be
 * exercised without them. The warnings are built as text from the facilities passed in, and
 * printing them is a separate step.
 */
#include "cli/first_run.hpp"

#include <stdexcept>
#include <vector>

#include "account/auth.hpp"
#include "cli/banner.hpp"
#include "cli/browser_setup.hpp"
#include "cli/output.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/terminal_line.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {

namespace {

// Enter alone means yes, as the capital Y in the prompt says. Case and surrounding blanks do not
// matter, but any other word, "yeah" included, means no.
bool accepts(const std::string& answer) {
    const std::string word = common::to_lower(common::strip(answer));
    return word.empty() || word == "y" || word == "yes";
}

}  // namespace

FirstRunServices default_first_run_services() {
    FirstRunServices services;
    services.print_banner = [] { print_banner(); };
    services.read_line = [](const std::string& prompt) { return ui::read_terminal_line(prompt); };
    services.login = [] { return account::login(); };
    // The lambda is needed because the function has a parameter, and its default value is not
    // available through a std::function without arguments.
    services.install_browser_support = [] { install_browser_support(); };
    return services;
}

bool handle_first_run(bool needs_login, const FirstRunServices& services) {
    if (!needs_login) return false;
    const Colors& c = colors();
    services.print_banner();
    out_line();
    out_line({c.BOLD("Welcome to Vantu!")});
    out_line({c.YELLOW("Sign in to sync your conversations across devices.")});
    out_line();

    std::optional<std::string> answer = services.read_line("Sign in now? (Y/n): ");
    // Thrown before the browser set-up, so a run without input installs nothing.
    if (!answer) throw std::runtime_error("no answer: end of input");
    if (accepts(*answer)) {
        if (services.login()) {
            out_line();
        } else {
            out_line();
            out_line({c.YELLOW("You can sign in later with: vantu login")});
            out_line();
        }
    } else {
        out_line();
        out_line({c.YELLOW("No problem! Sign in anytime with: vantu login")});
        out_line();
    }
    // Reached whether the user signed in, failed to or declined, because browser support does not
    // depend on an account.
    services.install_browser_support();
    return true;
}

common::StyledText tool_availability_text(const BrowserFacilities& facilities) {
    std::vector<std::string> warnings;
    if (!facilities.CHROME_DOM_AVAILABLE)
        warnings.push_back(
            "Chrome control unavailable - enable: Chrome → View → Developer → Allow JavaScript from Apple Events");
    // Chrome control alone is enough to silence both warnings. With only the other browser present
    // the first one shows; with neither, both do.
    if (!facilities.BROWSER_AVAILABLE && !facilities.CHROME_DOM_AVAILABLE)
        warnings.push_back("No browser control available - install chromium: sudo apt-get install chromium");
    if (warnings.empty()) return {};

    const Colors& c = colors();
    const ui::Style& dim = Colors::theme().DIM;
    const common::StyledText rule_line = dim(repeated("─", 40)) + "\n";
    common::StyledText text = rule_line;
    for (const std::string& warning : warnings) text = text + c.YELLOW("⚠") + "  " + dim(warning) + "\n";
    return text + rule_line;
}

void check_tool_availability() { out(tool_availability_text(browser_facilities())); }

}  // namespace vantu::cli
