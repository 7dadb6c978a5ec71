#include "cli/telemetry_commands.hpp"

#include <exception>
#include <string>

#include "cli/output.hpp"
#include "telemetry/notice.hpp"
#include "telemetry/settings.hpp"

namespace vantu::cli {

namespace {

// The error of the stored choice is the user's to see, without a crash report.
int switch_telemetry(bool enabled, const char* confirmation) {
    try {
        telemetry::set_telemetry_enabled(enabled);
    } catch (const std::exception& error) {
        err(std::string("Error: ") + error.what() + "\n");
        return 1;
    }
    out_line(confirmation);
    return 0;
}

}  // namespace

int print_telemetry_info() {
    out(telemetry::telemetry_info_text());
    return 0;
}

int cli_telemetry_on() { return switch_telemetry(true, telemetry::kTelemetryOnText); }
int cli_telemetry_off() { return switch_telemetry(false, telemetry::kTelemetryOffText); }

}  // namespace vantu::cli
