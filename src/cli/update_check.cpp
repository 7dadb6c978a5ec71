/*
 * Looks up the newest released version, installs it through npm when it is newer than this build,
 * and restarts the program in place with its original arguments. check_for_updates() drives the
 * sequence and reaches the outside only through UpdateServices, whose defaults are bound here.
 * remember_invocation() has to run before default_update_services(), which copies the stored
 * arguments. Failures on the way end the check quietly and the current program goes on, while a
 * user interrupt is passed up to the caller.
 */
#include "cli/update_check.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "cli/version.hpp"
#include "common/http.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process_wide.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "engine/protected.hpp"
#include "telemetry/feature_flags.hpp"

namespace vantu::cli {

namespace {

constexpr double kCheckIndexTimeout = 3.0;
constexpr double kVersionProbeTimeout = 10.0;

common::Guarded<std::vector<std::string>>& invocation() {
    return common::process_wide<std::vector<std::string>, struct Invocation>();
}

// Reads a whole piece as a signed decimal number, with surrounding blanks allowed: " +7 " gives 7,
// while "-" and "1a" give nothing. The digits are checked first because stoll alone would read
// "1a" as 1; what it still throws on is a number too large for long long.
std::optional<long long> decimal_integer(const std::string& piece) {
    const std::string text = common::strip(piece);
    std::size_t digits_from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (digits_from >= text.size() || text.find_first_not_of("0123456789", digits_from) != std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool remote_switch_on() { return telemetry::feature_enabled("auto_update_enabled", telemetry::get_distinct_id()); }

// The restart gets the environment this run was given: the keys, which left
// the process environment at start-up, go back in.
std::vector<std::string> restart_environment() {
    const std::map<std::string, std::string> keys = engine::held_key_variables();
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string variable = *entry;
        // Held keys are skipped here and added below, so each appears once and with the held
        // value. An entry without '=' is compared as a whole.
        if (!keys.count(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [name, value] : keys) variables.push_back(name + "=" + value);
    return variables;
}

// Returns only when the exec fails. argv must start with the program name, and the pointer arrays
// refer into argv and `variables`, so both must stay alive and unchanged up to the call.
void exec_on_path(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    std::vector<std::string> variables = restart_environment();
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    // Exec discards whatever stdio still buffers, so all output streams are flushed first.
    std::fflush(nullptr);
    ::execvpe(pointers[0], pointers.data(), environment.data());
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Gives info.version from the index's JSON record. A failed request, a body that does not parse
// and a missing or non-string version all give nullopt, so callers need not tell them apart.
std::optional<std::string> fetch_released_version(const std::string& index_url, double timeout_seconds) {
    try {
        common::HttpRequest request;
        request.url = index_url;
        request.timeout = timeout_seconds;
        request.connect_timeout = timeout_seconds;
        const common::HttpResponse response = common::http_request(request);
        if (!response.ok()) return std::nullopt;
        bool parsed = false;
        const Json record = common::try_parse_json(response.body, &parsed);
        if (!parsed || !record.is_object() || !record.contains("info") || !record["info"].is_object())
            return std::nullopt;
        // A missing key yields a null value here, which the string test below turns away.
        const Json& version = record["info"].value("version", Json());
        if (!version.is_string()) return std::nullopt;
        return version.get<std::string>();
    } catch (const common::UserInterrupt&) {
        // Caught ahead of the catch-all, which would otherwise swallow Ctrl+C and let the run
        // continue.
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

UpdateServices default_update_services() {
    UpdateServices services;
    services.auto_update_enabled = remote_switch_on;
    // The address is looked up when the check runs, not when the services are built, and a lookup
    // that throws counts as no release found.
    services.released_version = [](double timeout_seconds) -> std::optional<std::string> {
        std::string index_url;
        try {
            index_url = engine::get_url("package_index_url");
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return fetch_released_version(index_url, timeout_seconds);
    };
    services.package_registry = [] { return engine::get_url("package_registry_url"); };
    services.run = common::run_process;
    services.replace_process = exec_on_path;
    // A copy taken now: arguments remembered later do not reach this object.
    services.arguments = invocation().get();
    return services;
}

// Takes the arguments without the program name, since check_for_updates() puts "vantu" in front of
// them.
void remember_invocation(const std::vector<std::string>& arguments) { invocation().set(arguments); }

// Gives number lists that compare piece by piece, so 1.10.0 ranks above 1.9.3, which a text
// comparison would get wrong. One unreadable piece makes the whole version {0, 0, 0}: "1.2.beta"
// does not become {1, 2}.
std::vector<long long> parse_version(const std::string& v) {
    std::vector<long long> parts;
    for (const std::string& piece : common::split(v, ".")) {
        std::optional<long long> number = decimal_integer(piece);
        if (!number) return {0, 0, 0};
        parts.push_back(*number);
    }
    return parts;
}

// Stricter than parse_version(): signs, blanks and empty pieces such as in "1..2" are refused. The
// text ends up after "vantu-cli@" in the npm command, where a word like "latest" would be taken as
// a tag instead of a version.
bool is_plain_version(const std::string& text) {
    if (text.empty()) return false;
    for (const std::string& piece : common::split(text, ".")) {
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) return false;
    }
    return true;
}

std::vector<std::string> install_command(const std::string& version, const std::string& registry) {
    // The package name is not ours on npm's public registry: only our registry
    // may answer, and only for the version our index announced.
    return {"npm", "install", "--global", "--force", "--registry", registry, "vantu-cli@" + version};
}

std::string shown_version(const std::string& text) { return common::terminal_safe_line(text); }

// Runs the vantu found on the search path and compares its first output line with the one
// version_text() writes. For release 1.4.0 the line must be "Vantu v1.4.0 - " and the codename,
// exactly; without a release, any version with that codename passes.
bool path_vantu_reports(const std::optional<std::string>& released, const UpdateServices& services) {
    common::ProcessOptions probe;
    probe.argv = {"vantu", "--version"};
    probe.timeout_seconds = kVersionProbeTimeout;
    const common::ProcessResult result = services.run(probe);
    if (result.spawn_failed || result.timed_out || result.exit_code != 0) return false;
    const std::string line = first_line(result.out);
    if (!released)
        return common::starts_with(line, "Vantu v") && common::ends_with(line, std::string(" - ") + kCodename);
    return line == "Vantu v" + *released + " - " + kCodename;
}

// Every return gives false, because a restart that succeeds never comes back here.
bool check_for_updates(bool silent, const UpdateServices& services) {
    try {
        // A switch that cannot be read counts as off.
        if (!services.auto_update_enabled()) return false;
    } catch (const common::UserInterrupt&) {
        throw;
    } catch (...) {
        return false;
    }
    try {
        const std::optional<std::string> released = services.released_version(kCheckIndexTimeout);
        // The order matters: the value must exist before it is read, and be plain before it is
        // ranked. Equal or older releases stop here, which also ends the cycle once the restarted
        // program is the released version.
        if (!released || !is_plain_version(*released) || !(parse_version(*released) > parse_version(kVersion))) {
            return false;
        }
        // Fetched before the first message, so a missing registry address ends the check without
        // announcing an update.
        const std::string registry = services.package_registry();
        const Colors& c = colors();
        const std::string shown = shown_version(*released);
        if (!silent) {
            out_line();
            out_line({c.YELLOW("⬆ New version available: " + shown + " (current: " + kVersion + ")")});
            out_line(c.BLUE("→") + " Auto-updating...\n");
        }
        common::ProcessOptions install;
        install.argv = install_command(*released, registry);
        const common::ProcessResult result = services.run(install);
        // Silent mode leaves out the messages of this function but passes on the captured install
        // output, for a failed install as well.
        if (silent) out(result.out + result.err);
        if (result.spawn_failed || result.exit_code != 0) return false;
        // A vantu on the path that still reports another version would reinstall
        // and restart at every command: restart only into the released one.
        if (!path_vantu_reports(released, services)) {
            if (!silent) {
                out_line({c.YELLOW("⚠ Installed " + shown +
                                   ", but the vantu on the search path reports another version; not restarting.")});
            }
            return false;
        }
        if (!silent) {
            out_line();
            out_line({c.GREEN("✓ Updated to " + shown + "!")});
            out_line(c.YELLOW("Restarting...") + "\n");
        }
        std::vector<std::string> argv = {"vantu"};
        argv.insert(argv.end(), services.arguments.begin(), services.arguments.end());
        services.replace_process(argv);
        // Reached only when the process was not replaced; the run then continues in the program
        // already loaded.
        return false;
    } catch (const common::UserInterrupt&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace vantu::cli
