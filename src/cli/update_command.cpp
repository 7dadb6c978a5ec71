/*
 * Installs the released package and the browser engine and turns the outcome into an exit status
 * of 0 or 1. cli_update asks the index for the released version once and hands that value to the
 * styled or the plain form, so display and install agree on it. Both forms share install_package
 * and install_browser; the styled one also checks the vantu on the search path. Its steps run one
 * after another on the calling thread, while ProgressDisplay keeps their state behind a mutex for
 * the drawing callback.
 */
#include "cli/update_command.hpp"

#include <chrono>
#include <thread>

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "cli/update_check.hpp"
#include "cli/version.hpp"
#include "common/browser_engine.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/console.hpp"
#include "ui/live_region.hpp"
#include "ui/terminal.hpp"
#include "ui/widgets.hpp"

namespace vantu::cli {

namespace {

constexpr double kIndexTimeout = 5.0;
constexpr double kStyledInstallTimeout = 120.0;
constexpr double kVerifyPause = 0.3;
// The browser driver lives inside vantu, so the dependency step has no child
// of its own: it follows the package install.
const char* const kDriverName = "DevTools browser driver";

// Tells three cases apart: success; a non-empty error, for a refusal, a failed start or a timeout;
// and neither, when the child ran but exited with a non-zero status.
struct Outcome {
    bool success = false;
    std::string error;  // set when the child could not be started or waited for
};

// The version, its form and the registry are checked in that order before the child runs, so a
// refusal returns without npm having touched the installed package.
Outcome install_package(const UpdateCommandServices& services, const std::optional<std::string>& released,
                        std::optional<double> timeout) {
    // Only a version the index announced is installed: without one there is
    // nothing to pin, and an open request would take whatever npm offers.
    if (!released) return {false, "the package index announced no released version"};
    // "1.4.2" passes, while "1.4.2-beta" is refused for its letters. The message shows the index's
    // text through shown_version, not raw.
    if (!is_plain_version(*released)) {
        return {false,
                "the package index announced \"" + shown_version(*released) + "\", which is not a release version"};
    }
    std::string registry;
    try {
        registry = services.package_registry();
    } catch (const std::exception& error) {
        return {false, std::string("no package registry: ") + error.what()};
    }
    common::ProcessOptions options;
    options.argv = install_command(*released, registry);
    options.timeout_seconds = timeout;
    const common::ProcessResult result = services.run(options);
    if (result.spawn_failed) return {false, result.err};
    if (result.timed_out) return {false, "timed out"};
    // A non-zero exit leaves the error empty, which is how plain_update comes to print "Update may
    // have failed" instead of an error line.
    return {result.exit_code == 0, ""};
}

// Folds a failed start, a timeout, a non-zero exit and a std::exception into false. The interrupt
// handler has to stand before the general one: the first matching handler wins, and Ctrl+C must
// end the update, not count as a missing browser.
bool install_browser(const UpdateCommandServices& services) {
    try {
        const common::ProcessResult result = services.install_browser();
        return !result.spawn_failed && !result.timed_out && result.exit_code == 0;
    } catch (const common::UserInterrupt&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- plain presentation ----

int plain_update(const UpdateCommandServices& services, const std::optional<std::string>& released) {
    const Colors& c = colors();
    out_line();
    out_line({c.BOLD("Updating Vantu...")});
    out_line();
    const Outcome core = install_package(services, released, std::nullopt);
    if (!core.error.empty()) {
        out_line("  " + c.RED("✗") + " Error: " + core.error);
    } else if (core.success) {
        out_line("  " + c.GREEN("✓") + " Package updated");
    } else {
        out_line("  " + c.YELLOW("!") + " Update may have failed");
    }
    if (core.success) out_line("  " + c.GREEN("✓") + " " + kDriverName + " installed");
    // Tried even after a failed package install. A browser failure prints nothing and leaves the
    // exit status alone, which follows the package result.
    if (install_browser(services)) out_line("  " + c.GREEN("✓") + " Chromium ready");
    if (!core.success) {
        out_line("\n" + c.RED("Update failed") + "\n");
        return 1;
    }
    const std::string target = released ? " → v" + shown_version(*released) : "";
    out_line("\n" + c.GREEN.with(c.BOLD)("Updated!") + target + "\n");
    return 0;
}

// ---- styled presentation ----

ui::Style style(const char* words) { return ui::parse_style(words); }

// An empty result means the work still runs; true shows done_word in green, false shows
// failed_word in failed_style.
struct Step {
    std::string label;
    std::string running;
    std::optional<bool> result;
    std::string done_word;
    std::string failed_word;
    std::string failed_style;
};

// Owns the live region and the steps it draws. The region gets its content by calling back into
// lines(), so that callback, add and finish touch steps_ under mutex_.
class ProgressDisplay {
public:
    explicit ProgressDisplay(ui::Console& console)
        : started_(std::chrono::steady_clock::now()),
          region_(
              console, [this](int) { return lines(); }, settings()) {
        region_.start();
    }
    // Also ends the drawing when a step throws; after a normal run this is a second stop.
    ~ProgressDisplay() { region_.stop(); }

    // Returns an index, not a reference, because a later push_back may move the steps in memory.
    // Steps are never removed, so the index stays valid.
    std::size_t add(Step step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        return steps_.size() - 1;
    }
    void finish(std::size_t index, bool result) {
        {
            // This lock ends before region_.update is called: lines() takes the same non-recursive
            // mutex, and a draw on this thread would deadlock if it were still held.
            std::lock_guard lock(mutex_);
            steps_[index].result = result;
        }
        region_.update([this](int) { return lines(); });
    }
    void stop() { region_.stop(); }

private:
    static ui::LiveRegion::Settings settings() {
        ui::LiveRegion::Settings s;
        s.transient = false;  // the finished lines stay above what follows
        s.animated = true;
        s.refresh_per_second = 10.0;
        return s;
    }
    ui::Lines lines() const {
        std::lock_guard lock(mutex_);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        ui::Lines out;
        for (const Step& step : steps_) {
            ui::Line line;
            if (step.result) {
                line.push_back({" ", {}});
            } else {
                line.push_back({ui::spinner_frame(seconds), style("bright_cyan")});
            }
            line.push_back({" ", {}});
            line.push_back({step.label, style("bold")});
            line.push_back({" ", {}});
            if (!step.result) {
                line.push_back({step.running, {}});
            } else if (*step.result) {
                line.push_back({step.done_word, style("green")});
            } else {
                line.push_back({step.failed_word, style(step.failed_style.c_str())});
            }
            out.push_back(std::move(line));
        }
        return out;
    }

    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    // Has to stay the last member: it is then constructed after, and destroyed before, the mutex
    // and the steps its callback uses.
    ui::LiveRegion region_;
};

void print_lines(ui::Console& console, ui::Lines lines) { console.print(ui::lines_renderable(std::move(lines))); }

ui::Line version_line(const std::optional<std::string>& released) {
    ui::Line line = {{"  ", {}}, {std::string("v") + kVersion, style("dim strike")}};
    // Compares the texts for equality, not order: with 1.4.2 installed, a released "1.4.2" reads
    // "already latest" and any other text gets the arrow. Without a released version neither is
    // added.
    if (released && *released != kVersion) {
        line.push_back({"  →  ", style("bold yellow")});
        line.push_back({"v" + shown_version(*released), style("bold bright_green")});
    } else if (released) {
        line.push_back({"  ✓ already latest", style("dim green")});
    }
    return line;
}

ui::Renderable summary_panel(const std::optional<std::string>& released, bool deps, bool browser, bool macos) {
    const ui::Span tick{"  ✓ ", style("bold bright_green")};
    ui::Lines body;
    ui::Line package = {tick, {"vantu-cli", style("bold")}};
    if (released) package.push_back({"  v" + shown_version(*released), style("dim")});
    body.push_back(package);
    if (deps) body.push_back({tick, {kDriverName, style("bold")}});
    if (browser) body.push_back({tick, {"chromium", style("bold")}});
    if (macos) body.push_back({tick, {"desktop control", style("bold")}});
    body.push_back({});
    ui::PanelSpec spec;
    spec.title = "Update complete";
    spec.title_style = style("bold bright_green");
    spec.border_style = style("bright_green");
    return ui::with_left_margin(ui::panel(ui::lines_renderable(body), spec), 2);
}

// The install the user may run by hand: the same registry and pinned version
// as the step, with placeholders for what could not be had.
std::string manual_install(const UpdateCommandServices& services, const std::optional<std::string>& released) {
    std::string registry = "<registry>";
    try {
        registry = services.package_registry();
    } catch (const std::exception&) {
        // The placeholder stays: the panel still says what to run.
    }
    // A text that is not plain gives way to the placeholder, so it does not end up in a command
    // the user may paste into a shell. A plain "1.4.2" is filled in as it is.
    const std::string version = released && is_plain_version(*released) ? *released : "<version>";
    return common::join(install_command(version, registry), " ");
}

ui::Renderable failure_panel(const std::string& command) {
    ui::Lines body = {{{"  Package install failed. Try:", {}}}, {{"  " + command, {}}}};
    ui::PanelSpec spec;
    spec.title = "Update failed";
    spec.title_style = style("bold red");
    spec.border_style = style("red");
    return ui::with_left_margin(ui::panel(ui::lines_renderable(body), spec), 2);
}

int styled_update(const UpdateCommandServices& services, const std::optional<std::string>& released) {
    ui::Console& console = services.console ? *services.console : ui::stdout_console();
    print_lines(console, {{}, {{"  V A N T U", style("bold bright_red")}, {"  UPDATE", style("bold white")}}, {}});
    print_lines(console, {version_line(released), {}});

    bool core = false, deps = false, browser = false, verify = false;
    {
        ProgressDisplay progress(console);
        // Shows the step as running, does its work on this thread, then records the result. An
        // exception from the work skips finish and leaves through the display's destructor.
        const auto run_step = [&](Step step, const std::function<bool()>& work) {
            const std::size_t index = progress.add(std::move(step));
            const bool result = work();
            progress.finish(index, result);
            return result;
        };
        core = run_step({"Core", "Installing...", {}, "done", "fallback", "yellow"},
                        [&] { return install_package(services, released, kStyledInstallTimeout).success; });
        deps = run_step({"Deps", "Installing...", {}, "done", "skipped", "yellow"}, [&] { return core; });
        browser = run_step({"Browser", "Downloading...", {}, "done", "on first use", "yellow"},
                           [&] { return install_browser(services); });
        verify = run_step({"Verify", "Checking...", {}, "done", "failed", "red"}, [&] {
            services.pause(kVerifyPause);
            if (!core) return false;  // nothing was installed to verify
            // Just run is filled in. The other functions stay empty and would throw
            // std::bad_function_call when called, so the check can use nothing but run here.
            UpdateServices probe;
            probe.run = services.run;
            return path_vantu_reports(released, probe);
        });
        // Ends the live drawing before the panel is printed to the same console.
        progress.stop();
    }
    // Complete only when vantu was installed and the installed one answers.
    const bool complete = core && verify;
    console.print_empty_line();
    // manual_install is evaluated on failure alone, so a completed update does not ask for the
    // registry again.
    console.print(complete ? summary_panel(released, deps, browser, services.is_macos)
                           : failure_panel(manual_install(services, released)));
    console.print_empty_line();
    return complete ? 0 : 1;
}

}  // namespace

// Takes the index query and the registry from the update check's defaults, so both ways of
// updating use the same sources.
UpdateCommandServices default_update_command_services() {
    UpdateCommandServices services;
    const UpdateServices shared = default_update_services();
    services.released_version = shared.released_version;
    services.package_registry = shared.package_registry;
    services.run = common::run_process;
    // The browser download may not hold the update for more than five minutes.
    services.install_browser = [] { return common::install_browser_engine(300.0); };
    services.styled = [] { return ui::stdout_is_terminal(); };
    services.pause = [](double seconds) { common::interruptible_sleep(seconds); };
    services.is_macos = common::system_name() == "Darwin";
    return services;
}

int cli_update(const UpdateCommandServices& services) {
    const std::optional<std::string> released = services.released_version(kIndexTimeout);
    return services.styled() ? styled_update(services, released) : plain_update(services, released);
}

}  // namespace vantu::cli
