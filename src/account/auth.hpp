#pragma once
// The user's account on the maker's backend: browser sign-in, the account
// commands (login, logout, whoami), the start-up sign-in check with its API-key
// provisioning, and the two analytics senders sign-in and sign-out use.
// Everything runs on the calling thread; the side effects (clock, browser,
// analytics, terminal, backend address) come through AuthServices so tests
// can replace them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/terminal_output.hpp"

namespace vantu::account {

// The theme palette's colours under the names sign-in and the account commands use.
struct Colors {
    common::Style GREEN, YELLOW, RED, CYAN, BOLD, DIM;
};
// Copied from the theme on first use.
const Colors& colors();

struct AuthServices {
    common::Clock* clock = nullptr;         // waits and the deadline; none: the system clock
    std::function<std::string()> api_base;  // the backend address; may throw
    std::function<void(const std::string& url)> open_browser;
    std::function<void(const std::string& event, const Json& properties)> capture;
    std::function<void(const common::StyledText& text)> print;  // standard output, written at once
    std::function<void(std::string_view own)> control;  // vantu's own terminal control (the spinner's carriage return)
    std::function<std::optional<std::string>(const std::string& prompt)> read_line;  // none at end of input
    Colors colors;
};
// The live services: engine::api_base, the system browser, telemetry::capture,
// ui::print_out and the standard output's control path, a terminal line read, the theme colours.
AuthServices default_auth_services();

// Hands the system browser `url` without a shell and without waiting: the first
// entry of $BROWSER (a ":"-separated list) when set, else xdg-open. Only http(s)
// addresses free of control characters are handed on; any other throws
// std::invalid_argument.
void open_in_browser(const std::string& url);

// Analytics; every failure is swallowed.
void track(const AuthServices& services, const std::string& event, const Json& properties);
void identify_user(const AuthServices& services, const Json& user);

// The browser sign-in: true when the credentials were saved. Every failure is
// printed and reported to analytics; only the user's interrupt ends it early.
bool login(const AuthServices& services);
bool login();

// The account commands; each answers its exit status.
int cli_login();
int cli_logout();
int cli_whoami();
int cli_whoami(const AuthServices& services);
// Deletes the stored sign-in, reports "logout", prints the confirmation. A file
// that cannot be deleted throws before anything is reported or printed.
void logout(const AuthServices& services);

// The stored record's `user`, or none.
std::optional<Json> get_current_user();
// {"Authorization": "Bearer <token>"} for the stored sign-in, or none.
std::optional<std::map<std::string, std::string>> get_auth_header();

// Start-up check: the self-hosted placeholder, the stored sign-in (with a key
// provisioned when it has none), a sign-in offered on the spot, or none.
std::optional<Json> ensure_authenticated(const AuthServices& services);
// Adds a personal API key to a stored sign-in that has none; never throws.
Json ensure_api_key(Json auth, const AuthServices& services);
// VANTU_LLM_URL is set, even to an empty value.
bool is_self_hosted();

}  // namespace vantu::account
