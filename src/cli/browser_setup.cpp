/*
 * Installs the browser engine if the lookup finds none, reporting through one line before and at
 * most one after. Both steps come in as functions, so a caller can replace them.
 */
#include "cli/browser_setup.hpp"

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "common/browser_engine.hpp"
#include "common/interrupt.hpp"

namespace vantu::cli {

BrowserSetupServices default_browser_setup_services() {
    return {common::find_browser_engine, [] { return common::install_browser_engine(); }};
}

void install_browser_support(const BrowserSetupServices& services) {
    if (services.find()) return;
    const Colors& c = colors();
    out_line();
    out_line({c.BLUE("📦 Setting up browser support (one-time)...")});
    common::ProcessResult result;
    try {
        result = services.install();
    } catch (const common::UserInterrupt&) {
        // Caught ahead of the general handler so that Ctrl+C reaches the caller instead of passing
        // for an install that could not start.
        throw;
    } catch (const std::exception&) {
        return;
    }
    if (!result.spawn_failed && !result.timed_out && result.exit_code == 0) {
        out_line(c.GREEN("✅ Browser support ready!") + "\n");
    } else {
        out_line(c.YELLOW("⚠ Browser setup skipped (can run 'vantu update' later)") + "\n");
    }
}

}  // namespace vantu::cli
