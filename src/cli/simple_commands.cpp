/*
 * Tests the requests one after another and returns the exit status of the first that matches, or
 * nullopt when none does. Flags are tested before the command word within a pair, and both lead to
 * the same handler.
 */
#include "cli/simple_commands.hpp"

#include "account/auth.hpp"
#include "cli/banner.hpp"
#include "cli/budget.hpp"
#include "cli/not_in_build.hpp"
#include "cli/output.hpp"
#include "cli/telemetry_commands.hpp"
#include "cli/update_check.hpp"
#include "cli/update_command.hpp"
#include "cli/version.hpp"

namespace vantu::cli {

std::string version_text() {
    return std::string("Vantu v") + kVersion + " - " + kCodename + "\n" + "   Interactive Autonomous Coding Agent\n" +
           "   Built with Nodeflow framework\n";
}

std::optional<int> handle_simple_commands(const Options& args) {
    // Version and help return before the update check, so the `vantu --version` probe that
    // check_for_updates() runs after an install starts no check of its own.
    if (args.version) {
        out(version_text());
        return 0;
    }
    if (args.help) {
        print_banner();
        print_help();
        return 0;
    }
    // Command words compare exactly, letter case included.
    const auto command_is = [&](const char* word) { return args.command && *args.command == word; };
    // After a successful update this call does not return: the restarted program gets the same
    // arguments and answers the request itself.
    if (!command_is("update")) check_for_updates();
    if (args.telemetry_info) return print_telemetry_info();
    if (args.telemetry_on) return cli_telemetry_on();
    if (args.telemetry_off) return cli_telemetry_off();
    if (args.login || command_is("login")) return account::cli_login();
    if (args.logout || command_is("logout")) return account::cli_logout();
    if (args.whoami || command_is("whoami")) return account::cli_whoami();
    if (command_is("update")) return cli_update();
    if (command_is("budget")) return cli_budget(args.args);
    return std::nullopt;
}

}  // namespace vantu::cli
