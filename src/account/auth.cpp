/*
 * Signs the user in through the browser, saves the resulting record in the credential store, and
 * answers from that store who is signed in and with which token. `login` wraps `run_login`, which
 * starts a session on the backend, opens its page and calls `poll_once` until that gives a result
 * or the time runs out. Errors inside travel as exceptions up to `login`, which turns them into a
 * message, an analytics event and a false result. Output, browser, clock and analytics are reached
 * through `AuthServices`, so a caller can replace them, while HTTP and the credential store are
 * called directly.
 */
#include "account/auth.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/interrupt.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/process.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/api_base.hpp"
#include "engine/config.hpp"
#include "engine/credentials.hpp"
#include "telemetry/telemetry.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::account {

namespace {

constexpr double kRequestTimeout = 10.0;
constexpr double kPollInterval = 2.0;
constexpr double kLoginSeconds = 300.0;
// The spinner's step in `run_login` wraps at 10, so the number of frames here and that figure must
// change together.
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kLineStart = "\r";

// A failure that ends the sign-in with "Login error: ...", and its kind for analytics.
struct LoginError : std::runtime_error {
    LoginError(std::string kind_name, const std::string& text) : std::runtime_error(text), kind(std::move(kind_name)) {}
    std::string kind;
};

// A null clock in the services means the system clock; a caller can set its own to drive the poll
// loop's waits and deadline.
common::Clock& clock_of(const AuthServices& s) { return s.clock ? *s.clock : common::system_clock(); }

void print_line(const AuthServices& s, const ui::Style& colour, const std::string& message, bool blank_before = false,
                bool blank_after = false) {
    // The line breaks are joined on outside `colour`, so the style covers the message alone.
    s.print((blank_before ? "\n" : "") + colour(message) + "\n" + (blank_after ? "\n" : ""));
}

void print_plain(const AuthServices& s, const std::string& text) { s.print({common::Span{text, {}}}); }

// Blanks the spinner's line and goes back to its start.
void clear_spinner(const AuthServices& s) {
    // The spinner's text takes 14 columns (one frame, 11 for " Waiting..." and two blanks), so 30
    // blanks cover it. A longer spinner text needs more blanks here.
    s.control(kLineStart);
    print_plain(s, std::string(30, ' '));
    s.control(kLineStart);
}

// A transport failure comes back in the response's `error`, so callers look at that before
// `status`. A body that is given, even an empty one, also adds the JSON content type.
common::HttpResponse backend_request(const std::string& method, const std::string& url,
                                     const std::optional<std::string>& json_body = std::nullopt,
                                     const common::HttpHeaders& headers = {}) {
    common::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    if (json_body) {
        request.body = *json_body;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    request.connect_timeout = kRequestTimeout;
    request.timeout = kRequestTimeout;
    request.interruptible = true;
    return common::http_request(request);
}

bool has_control_characters(const std::string& text) {
    // Works on code points, not bytes: U+009B is a control character, but the byte 0x9B is also an
    // ordinary part of other characters in UTF-8. Tabs and line breaks count as control characters
    // too.
    for (char32_t cp : common::to_u32(text))
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return true;
    return false;
}

bool is_web_address(const std::string& url) {
    const std::string lowered = common::to_lower(url.substr(0, 8));
    const bool web = common::starts_with(lowered, "http://") || common::starts_with(lowered, "https://");
    return web && !has_control_characters(url);
}

// A member's text for the terminal: text as is, anything else in its printed
// form, control characters blanked; none when absent or null.
std::optional<std::string> shown_member(const Json& record, const char* name) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(name);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return common::terminal_safe_line(common::str_of(*it));
}

// Gives a copy, and null both for a missing member and for a record that is not an object, so
// callers can store or compare the result without a check.
Json member_or_null(const Json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() ? Json(nullptr) : *it;
}

bool truthy_member(const Json& record, const char* name) {
    // The order matters: `[]` on a const JSON object requires the member to exist, so `contains`
    // has to come first.
    return record.is_object() && record.contains(name) && common::is_truthy(record[name]);
}

// Throws only for text that is not JSON. A valid value of another type, such as a list, is
// returned too; `run_login` then turns it down because `truthy_member` is false for it.
Json parse_object_or_throw(const std::string& body, const char* what) {
    bool ok = false;
    Json value = common::try_parse_json(body, &ok);
    if (!ok) throw LoginError("JSONDecodeError", std::string("The ") + what + " is not JSON");
    return value;
}

// The record saved on completion, members in the stored order.
Json completion_record(const Json& answer) {
    // The conditional makes a temporary copy, which lives as long as the const reference bound to
    // it. A missing user becomes null and fails the object check below.
    const Json& user = answer.contains("user") ? answer["user"] : Json();
    if (!user.is_object()) throw LoginError("KeyError", "The sign-in answer holds no user");
    const Json& access = answer.contains("access_token") ? answer["access_token"] : Json();
    // A record without a token would replace a valid sign-in with one that reads as signed out.
    if (!access.is_string() || access.get_ref<const std::string&>().empty()) {
        throw LoginError("KeyError", "The sign-in answer holds no access token");
    }
    Json record = Json::object();
    record["access_token"] = access;
    record["refresh_token"] = member_or_null(answer, "refresh_token");
    record["user"] = user;
    // The key is left out when the backend gave none, and `ensure_api_key` takes that absence as
    // the sign to ask for one.
    if (truthy_member(answer, "api_key")) record["api_key"] = answer["api_key"];
    return record;
}

// One poll pass after the waiting line; true/false end the sign-in with that result.
std::optional<bool> poll_once(const AuthServices& s, const std::string& poll_url) {
    const Colors& c = s.colors;
    const common::HttpResponse poll = backend_request("GET", poll_url);
    if (!poll.error.empty()) return std::nullopt;
    if (poll.status != 200) {
        if (poll.status == 404 || poll.status == 403) {
            clear_spinner(s);
            print_line(s, c.RED, "Login session not found. Please try again.");
            track(s, "login_failed", {{"reason", "http_" + std::to_string(poll.status)}});
            return false;
        }
        return std::nullopt;
    }
    bool ok = false;
    const Json answer = common::try_parse_json(poll.body, &ok);
    if (!ok) return std::nullopt;  // a garbled answer is treated like a failed request
    // An answer that is not an object gives a null status, which matches neither word below and so
    // leads to another poll.
    const Json status = answer.is_object() ? member_or_null(answer, "status") : Json();
    if (status == "complete") {
        clear_spinner(s);
        // Saved before success is announced. If the record is refused or cannot be saved, the
        // exception reaches `login` and no "Logged in" line is printed.
        engine::save_auth(completion_record(answer));
        // `completion_record` has thrown by now if there was no user object, so the member is sure
        // to exist.
        const Json& user = answer["user"];
        print_line(s, c.GREEN, "✓ Logged in as " + shown_member(user, "email").value_or("unknown"), false, true);
        track(s, "login_completed", {{"method", "browser"}});
        identify_user(s, user);
        return true;
    }
    if (status == "expired") {
        clear_spinner(s);
        print_line(s, c.RED, "Login session expired. Try again.");
        track(s, "login_failed", {{"reason", "expired"}});
        return false;
    }
    return std::nullopt;
}

// Returns false where it has already printed and tracked the reason itself, and throws where
// `login` is to do so. The session must be started first, since its answer gives both the page to
// open and the id to poll.
bool run_login(const AuthServices& s) {
    const Colors& c = s.colors;
    const std::string base = s.api_base();
    const common::HttpResponse start = backend_request("POST", base + "/auth/cli/start");
    if (!start.error.empty()) throw LoginError("ConnectionError", start.error);
    if (start.status != 200) {
        print_line(s, c.RED, "Failed to start login session");
        track(s, "login_failed", {{"reason", "session_start_failed"}, {"status_code", start.status}});
        return false;
    }
    const Json answer = parse_object_or_throw(start.body, "sign-in answer");
    if (!truthy_member(answer, "session_id") || !truthy_member(answer, "auth_url")) {
        print_line(s, c.RED, "Invalid server response");
        track(s, "login_failed", {{"reason", "invalid_response"}});
        return false;
    }
    const std::string session_id = common::str_of(answer["session_id"]);
    const Json& auth_url = answer["auth_url"];

    print_line(s, c.DIM, "Opening browser...");
    // The type is tested before `get`, which throws a JSON type error on anything but a string. A
    // number, say, passes the truthiness check above and is stopped here.
    if (!auth_url.is_string() || !is_web_address(auth_url.get<std::string>())) {
        throw LoginError("ValueError", "The sign-in page address is not a web address");
    }
    s.open_browser(auth_url.get<std::string>());
    print_line(s, c.CYAN, "Waiting for you to sign in...", true);
    print_line(s, c.DIM, "(Press Ctrl+C to cancel)", false, true);

    common::Clock& clock = clock_of(s);
    const std::string poll_url = base + "/auth/cli/poll/" + common::url_encode(session_id);
    std::size_t frame = 0;
    // Checked only before each poll, so the sign-in can run over by one poll and one pause. Slow
    // requests use up the same 300 seconds, so there are at most about 150 polls.
    const double deadline = common::unix_seconds(clock.now()) + kLoginSeconds;
    while (common::unix_seconds(clock.now()) < deadline) {
        s.control(kLineStart);
        s.print(c.DIM(std::string(kFrames[frame]) + " Waiting...") + "  ");
        frame = (frame + 1) % 10;
        // The condition tests whether there is a result, not what it is: a false result enters the
        // branch as well and ends the sign-in.
        if (const auto result = poll_once(s, poll_url)) return *result;
        clock.sleep(kPollInterval);
    }
    clear_spinner(s);
    print_line(s, c.RED, "Login timed out. Please try again.");
    track(s, "login_failed", {{"reason", "timeout"}});
    return false;
}

std::string error_kind(const std::exception& error) {
    // `LoginError` is itself a `runtime_error`, so it has to be tested first; further down, one of
    // kind "KeyError" would be reported as "OSError".
    if (const auto* login_error = dynamic_cast<const LoginError*>(&error)) return login_error->kind;
    if (dynamic_cast<const engine::BackendAddressError*>(&error)) return "BackendAddressError";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "KeyError";
    if (dynamic_cast<const std::runtime_error*>(&error)) return "OSError";
    return "Exception";
}

std::optional<std::string> read_stdin_line(const std::string& prompt) {
    ui::print_out(prompt);
    std::string line;
    // End of input gives no value, while a bare Enter gives an empty string.
    // `ensure_authenticated` takes the first as a refusal and the second as a yes.
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

}  // namespace

const Colors& colors() {
    // Built from the palette on first use and kept for the whole process, so a later palette
    // change does not show here. The values are positional and must follow the member order of
    // `Colors`.
    static const Colors* copy = [] {
        const ui::Palette& p = ui::palette();
        return new Colors{p.SUCCESS, p.WARNING, p.ERROR, p.HIGHLIGHT, p.BOLD, p.DIM};
    }();
    return *copy;
}

AuthServices default_auth_services() {
    AuthServices s;
    s.api_base = [] { return engine::api_base(); };
    s.open_browser = [](const std::string& url) { open_in_browser(url); };
    s.capture = [](const std::string& event, const Json& properties) { telemetry::capture(event, properties); };
    s.print = [](const common::StyledText& text) { ui::print_out(text); };
    s.control = [](std::string_view own) { ui::stdout_gate().write_control(own); };
    s.read_line = read_stdin_line;
    s.colors = colors();
    return s;
}

void open_in_browser(const std::string& url) {
    // Checked here as well because this function can be called without `run_login`. `error_kind`
    // reports this exception as "ValueError".
    if (!is_web_address(url)) throw std::invalid_argument("The sign-in page address is not a web address");
    std::string program = "xdg-open";
    if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
        // BROWSER may list several programs parted by colons, and the first is taken: "one:two"
        // gives "one". An empty first entry, as in ":two", leaves xdg-open in place.
        const std::string first = std::string(browser).substr(0, std::string(browser).find(':'));
        if (!first.empty()) program = first;
    }
    // The outcome is not looked at: the page address is on the backend's side too.
    common::spawn_detached({program, url});
}

void track(const AuthServices& s, const std::string& event, const Json& properties) {
    try {
        // Null counts as empty too, so an event without properties is sent with an empty object.
        s.capture(event, properties.empty() ? Json::object() : properties);
    } catch (...) {
        // Analytics never reaches the user.
    }
}

void identify_user(const AuthServices& s, const Json& user) {
    try {
        // Without an email nothing is sent. The check also proves that `user` is an object, which
        // the lookups below rely on.
        if (!truthy_member(user, "email")) return;
        // "free" stands in for a missing tier only; a tier stored as null is sent as null.
        const Json tier = user.contains("tier") ? user["tier"] : Json("free");
        Json set = {{"email", user["email"]},
                    {"name", member_or_null(user, "name")},
                    {"user_id", member_or_null(user, "id")},
                    {"tier", tier}};
        s.capture("$identify", Json{{"$set", set}});
    } catch (...) {
        // Analytics never reaches the user.
    }
}

// Reports cancelling and errors to the user and returns false for them, so callers need to handle
// only the two results.
bool login(const AuthServices& s) {
    const Colors& c = s.colors;
    print_line(s, c.BOLD, "Signing in to Vantu...", true, true);
    track(s, "login_started", {{"method", "browser"}});
    try {
        return run_login(s);
    } catch (const common::UserInterrupt&) {
        // The Ctrl+C is dealt with here, so its mark is taken back before the program goes on;
        // otherwise later interruptible work could take it for a new one.
        common::clear_interrupt();
        s.print("\n\n" + c.YELLOW("Login cancelled.") + "\n");
        track(s, "login_failed", {{"reason", "cancelled"}});
    } catch (const std::exception& error) {
        print_line(s, c.RED, std::string("Login error: ") + error.what(), true);
        track(s, "login_failed", {{"reason", "error"}, {"error_type", error_kind(error)}});
    }
    return false;
}

bool login() { return login(default_auth_services()); }

int cli_login() { return login() ? 0 : 1; }

void logout(const AuthServices& s) {
    // The stored sign-in goes first, so "Logged out" is not printed if removing it throws.
    engine::clear_auth();
    track(s, "logout", Json::object());
    print_line(s, s.colors.GREEN, "✓ Logged out");
}

int cli_logout() {
    logout(default_auth_services());
    return 0;
}

// Returns the user member as it is stored, which may be null or empty; `cli_whoami` checks for
// that itself.
std::optional<Json> get_current_user() {
    const auto auth = engine::get_stored_auth();
    if (!auth || !auth->contains("user")) return std::nullopt;
    return (*auth)["user"];
}

std::optional<std::map<std::string, std::string>> get_auth_header() {
    const auto auth = engine::get_stored_auth();
    if (!auth) return std::nullopt;
    // The record is const here, so `access_token` must be present. `completion_record` keeps to
    // this by refusing an answer without a token.
    return std::map<std::string, std::string>{{"Authorization", "Bearer " + common::str_of((*auth)["access_token"])}};
}

// The exit code is 0 whether or not someone is signed in, so a script has to read the text to tell
// the two apart.
int cli_whoami(const AuthServices& s) {
    const Colors& c = s.colors;
    const auto user = get_current_user();
    if (user && user->is_object() && !user->empty()) {
        std::string text = "  Email: " + shown_member(*user, "email").value_or("unknown") + "\n";
        if (truthy_member(*user, "name")) text += "  Name:  " + *shown_member(*user, "name") + "\n";
        s.print("\n" + c.BOLD("Logged in as:") + "\n" + text + "\n");
    } else {
        s.print("\n" + c.DIM("Not logged in.") + "\nRun " + c.CYAN("vantu login") + " to sign in.\n\n");
    }
    return 0;
}

int cli_whoami() { return cli_whoami(default_auth_services()); }

// Only the presence of the variable counts: set to an empty value, it still means self-hosted.
bool is_self_hosted() { return std::getenv("VANTU_LLM_URL") != nullptr; }

Json ensure_api_key(Json auth, const AuthServices& s) {
    try {
        // Nothing is requested when the record already has a key, or has no access token to ask
        // with.
        if (truthy_member(auth, "api_key") || !truthy_member(auth, "access_token")) return auth;
        const common::HttpResponse answer =
            backend_request("POST", s.api_base() + "/api/v1/keys", common::dumps(Json{{"name", "vantu-cli-auto"}}),
                            {{"Authorization", "Bearer " + common::str_of(auth["access_token"])}});
        if (!answer.error.empty() || (answer.status != 200 && answer.status != 201)) return auth;
        bool ok = false;
        const Json body = common::try_parse_json(answer.body, &ok);
        if (!ok || !truthy_member(body, "key")) return auth;
        // The copy is taken before the key is added, as `store_api_key` is given the sign-in the
        // key belongs to. If storing fails, the returned record still carries the key for this
        // run.
        const Json before = auth;
        auth["api_key"] = body["key"];
        // Only into the same sign-in, as the file holds it now.
        engine::store_api_key(before, common::str_of(body["key"]));
    } catch (...) {
        // Provisioning is best effort: the caller gets the record either way.
    }
    return auth;
}

std::optional<Json> ensure_authenticated(const AuthServices& s) {
    // Comes before the store is read, so a self-hosted setup needs neither a saved sign-in nor a
    // prompt.
    if (is_self_hosted()) return Json{{"self_hosted", true}, {"access_token", engine::kSelfHostedPlaceholderKey}};
    if (auto stored = engine::get_stored_auth()) return ensure_api_key(*stored, s);
    print_line(s, s.colors.YELLOW, "Welcome to Vantu!", true);
    print_line(s, s.colors.DIM, "Sign in to sync your conversations and settings.", false, true);
    const auto answer = s.read_line("Sign in now? (Y/n): ");
    if (!answer) return std::nullopt;
    const std::string word = common::to_lower(common::strip(*answer));
    // Enter alone, "y" and "yes" agree, in any case and with blanks around them; other words
    // decline. After a sign-in the record is read back from the store, since `login` returns only
    // whether it worked.
    if ((word.empty() || word == "y" || word == "yes") && login(s)) return engine::get_stored_auth();
    return std::nullopt;
}

}  // namespace vantu::account
