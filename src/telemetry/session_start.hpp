#pragma once
// Where the user stands with the product: the start of each run with the
// signed-in identity, the first-run event and the return milestone.
#include <string>

namespace vantu::telemetry {

// Identity, session_start, first_run, retention check, in that order.
void track_session_start(const std::string& version, const std::string& model, const std::string& mode = "cli");
// Switches the distinct id to the signed-in account and sends $identify; any error ends it quietly.
void identify_logged_in_user();
void track_first_run();
void track_retention_check();
void track_onboarding_step(const std::string& step, bool completed = true);

}  // namespace vantu::telemetry
