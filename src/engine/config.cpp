/*
 * Turns environment variables and stored strings into the process settings, and moves the key
 * variables out of the environment into a private hold. take_key_variables() has to run first;
 * from then on the lookup made by process_environment() answers key names from the hold.
 * settings() runs compute_settings() over that lookup, which fills the common fields and then lets
 * one of three mode functions set the endpoints, models and keys. The user's key stays out of this
 * snapshot: LazyKey goes back to resolve_ferrolt_api_key() at each use.
 */
#include "engine/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/credentials.hpp"
#include "engine/protected.hpp"

// Declared outside the namespace on purpose: inside it, this would name a different variable from
// the C library's.
extern char** environ;

namespace vantu::engine {

namespace {

// The fallback covers only an absent variable. One that is set but empty stays empty, so
// VANTU_MODEL="" gives an empty model name.
std::string lookup_or(const Environment& env, const std::string& name, const std::string& fallback) {
    return env(name).value_or(fallback);
}

bool is_given(const std::optional<std::string>& text) { return text && !text->empty(); }

// A number of seconds above zero, else `fallback`.
double seconds_or(const Environment& env, const std::string& name, double fallback) {
    const std::optional<std::string> text = env(name);
    if (!text || text->empty()) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    // The whole text must be a number: "90" gives 90, while "90s", "0", "-5", "inf" and "nan" give
    // the fallback.
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0) return fallback;
    return seconds;
}

// SELF_HOSTED_URL must hold a value, as it is dereferenced unchecked. Orchestrator and swarm share
// one address and one key here; only the vision model has its own variable.
void choose_self_hosted(Settings& s, const Environment& env) {
    s.ORCHESTRATOR_BASE_URL = *s.SELF_HOSTED_URL + "/v1";
    s.ORCHESTRATOR_MODEL = lookup_or(env, "VANTU_MODEL", kSelfHostedDefaultModel);
    s.SWARM_BASE_URL = *s.SELF_HOSTED_URL + "/v1";
    s.SWARM_MODEL = lookup_or(env, "VANTU_MODEL", kSelfHostedDefaultModel);
    s.SWARM_VISION_MODEL = lookup_or(env, "VANTU_VISION_MODEL", kSelfHostedDefaultModel);
    s.ORCHESTRATOR_API_KEY = lookup_or(env, "VANTU_API_KEY", kSelfHostedPlaceholderKey);
    s.SWARM_API_KEY = lookup_or(env, "VANTU_API_KEY", kSelfHostedPlaceholderKey);
    s.USE_FERROLT_PROXY = false;
}

void choose_direct(Settings& s, const Environment& env, const SettingsNotice& notice) {
    s.USE_FERROLT_PROXY = false;
    // Given before the key check, so the user learns the mode even when the exception follows.
    if (notice) notice("Direct API Mode");
    if (!is_given(s.DIRECT_ORCHESTRATOR_KEY) || !is_given(s.DIRECT_SWARM_KEY)) {
        throw std::invalid_argument(
            "Direct API mode requires API keys.\n"
            "Set ORCHESTRATOR_API_KEY and SWARM_API_KEY, or use default proxy mode.");
    }
    s.ORCHESTRATOR_BASE_URL = lookup_or(env, "ORCHESTRATOR_BASE_URL", "");
    s.ORCHESTRATOR_MODEL = lookup_or(env, "ORCHESTRATOR_MODEL", "");
    s.ORCHESTRATOR_API_KEY = s.DIRECT_ORCHESTRATOR_KEY;
    s.SWARM_BASE_URL = lookup_or(env, "SWARM_BASE_URL", "");
    s.SWARM_MODEL = lookup_or(env, "SWARM_MODEL", "");
    s.SWARM_VISION_MODEL = lookup_or(env, "SWARM_VISION_MODEL", "");
    s.SWARM_API_KEY = s.DIRECT_SWARM_KEY;
}

void choose_proxy(Settings& s) {
    s.USE_FERROLT_PROXY = true;
    s.ORCHESTRATOR_BASE_URL = s.FERROLT_PROXY_URL + "/v1";
    s.ORCHESTRATOR_MODEL = kProxyOrchestratorModel;
    s.SWARM_BASE_URL = s.FERROLT_PROXY_URL + "/v1";
    s.SWARM_MODEL = kProxySwarmModel;
    s.SWARM_VISION_MODEL = kProxyVisionModel;
    // Unlike the other modes, this one fixes no key here; FERROLT_API_KEY in the settings resolves
    // the user's key when it is used.
    s.ORCHESTRATOR_API_KEY = std::nullopt;
    s.SWARM_API_KEY = std::nullopt;
}

// The key variables once taken out of the environment. Written once by
// take_key_variables before any thread starts, only read afterwards.
struct KeyHold {
    bool taken = false;
    std::map<std::string, std::string> values;
};

KeyHold& key_hold() {
    // Never freed, so lookups made while the process shuts down still find it.
    static KeyHold* hold = new KeyHold();
    return *hold;
}

bool is_key_variable(const std::string& name) {
    const std::vector<std::string>& names = key_variable_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The entries of the environment block that set `name`, in the block's order
// (the block may hold a name more than once; getenv answers with the first).
std::vector<char*> entries_setting(const std::string& name) {
    std::vector<char*> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        // The '=' test keeps a longer name out: "SWARM_API_KEY_2=x" does not set SWARM_API_KEY.
        // Reading that position is within bounds, because the match before it proves the entry has
        // at least that many characters.
        if (std::strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
            entries.push_back(*entry);
        }
    }
    return entries;
}

}  // namespace

void take_key_variables() {
    KeyHold& hold = key_hold();
    // Gathers the entries while the block still points to them; after unsetenv a scan would no
    // longer find them. The value is copied before the wipe, which comes last so that unsetenv can
    // still match the names.
    std::vector<char*> entries;
    for (const std::string& name : key_variable_names()) {
        const std::vector<char*> found = entries_setting(name);
        if (found.empty()) continue;
        hold.values[name] = std::string(found.front() + name.size() + 1);
        entries.insert(entries.end(), found.begin(), found.end());
        ::unsetenv(name.c_str());
    }
    // unsetenv only drops the pointers: the strings stay in the block that
    // /proc/<pid>/environ shows, so they are wiped where they lie.
    for (char* entry : entries) ::explicit_bzero(entry, std::strlen(entry));
    hold.taken = true;
    ::prctl(PR_SET_DUMPABLE, 0);
}

std::map<std::string, std::string> held_key_variables() { return key_hold().values; }

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const KeyHold& hold = key_hold();
        // Once the keys are taken, a key name never falls through to getenv: one that was absent
        // then stays absent, even if something sets it later.
        if (hold.taken && is_key_variable(name)) {
            const auto held = hold.values.find(name);
            if (held == hold.values.end()) return std::nullopt;
            return held->second;
        }
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate getenv's pointer.
        return std::string(value);
    };
}

// ---- LazyKey -------------------------------------------------------------------

LazyKey::LazyKey() : resolver_([] { return get_ferrolt_api_key(); }) {}
LazyKey::LazyKey(Resolver resolver) : resolver_(std::move(resolver)) {}

// Runs the resolver at each call, and the operations below build on it, so two uses may see
// different keys. The hash can change likewise, which matters for a key stored in a hashed
// container.
std::string LazyKey::str() const { return resolver_().value_or(""); }
LazyKey::operator bool() const { return !str().empty(); }
std::string LazyKey::repr() const { return mask_key(str()); }
std::size_t LazyKey::hash() const { return std::hash<std::string>{}(str()); }

bool operator==(const LazyKey& key, std::string_view text) { return key.str() == text; }

std::ostream& operator<<(std::ostream& out, const LazyKey& key) { return out << key.repr(); }

std::string mask_key(std::string_view key) {
    if (key.empty()) return "";
    // Counts characters, not bytes. Eight or fewer show nothing of the key; the nine of
    // "abcdefghi" give "****fghi".
    if (common::cp_length(key) <= 8) return "****";
    return "****" + common::cp_slice(key, -4);
}

// ---- settings ------------------------------------------------------------------

Settings compute_settings(const Environment& env, const SettingsNotice& notice) {
    // The default LazyKey in here would resolve through settings(), which may be waiting for this
    // very call, so it must not be used before it is replaced below.
    Settings s;
    s.SELF_HOSTED_URL = env("VANTU_LLM_URL");
    s.USE_SELF_HOSTED = s.SELF_HOSTED_URL.has_value();

    s.DEFAULT_FERROLT_PROXY_URL = get_url("ferrolt_proxy");
    s.FERROLT_PROXY_URL = lookup_or(env, "FERROLT_PROXY_URL", s.DEFAULT_FERROLT_PROXY_URL);
    // Falls back to the stored address, not to FERROLT_PROXY_URL: overriding the proxy alone
    // leaves crawling where it was.
    s.FERROLT_CRAWL_URL = lookup_or(env, "FERROLT_CRAWL_URL", s.DEFAULT_FERROLT_PROXY_URL);

    // Captures copies of the flag and the lookup, so the key object stays usable after this
    // function returns and `s` is copied or moved.
    s.FERROLT_API_KEY =
        LazyKey([use_self_hosted = s.USE_SELF_HOSTED, env] { return resolve_ferrolt_api_key(use_self_hosted, env); });

    const std::string direct = common::to_lower(lookup_or(env, "USE_DIRECT_API", ""));
    // Other values, "on" for example, leave direct mode off.
    s.USE_DIRECT_API = direct == "true" || direct == "1" || direct == "yes";
    s.DIRECT_ORCHESTRATOR_KEY = env("ORCHESTRATOR_API_KEY");
    s.DIRECT_SWARM_KEY = env("SWARM_API_KEY");
    s.TAVILY_API_KEY = env("TAVILY_API_KEY");
    s.VANTU_TAVILY_URL = lookup_or(env, "VANTU_TAVILY_URL", kDefaultTavilyUrl);
    s.VANTU_DUCKDUCKGO_URL = lookup_or(env, "VANTU_DUCKDUCKGO_URL", kDefaultDuckduckgoUrl);
    s.SWARM_BATCH_TIMEOUT = seconds_or(env, "VANTU_SWARM_TIMEOUT", kDefaultSwarmBatchTimeout);

    // Self-hosted wins when both modes are asked for. The choice comes after the reads above
    // because the mode functions use the addresses and direct keys already in `s`.
    if (s.USE_SELF_HOSTED) {
        choose_self_hosted(s, env);
    } else if (s.USE_DIRECT_API) {
        choose_direct(s, env, notice);
    } else {
        choose_proxy(s);
    }

    s.MAX_ITERATIONS = 250;
    s.MAX_TOOL_CALLS_PER_ITERATION = 10;
    // Fixed when the settings are computed; a later change of directory does not move it.
    s.WORK_DIR = std::filesystem::absolute(std::filesystem::current_path());
    return s;
}

namespace {

SettingsNotice& settings_notice() {
    static SettingsNotice* notice = new SettingsNotice();
    return *notice;
}

}  // namespace

// When the computation throws, the static stays uninitialised, so the next call computes again and
// repeats the notice.
const Settings& settings() {
    // Computed once; a failure (direct mode without keys) is raised to the first caller.
    static const Settings* s = new Settings(compute_settings(process_environment(), settings_notice()));
    return *s;
}

void set_settings_notice(SettingsNotice notice) { settings_notice() = std::move(notice); }

std::optional<std::string> resolve_ferrolt_api_key(bool use_self_hosted, const Environment& env) {
    // Returns before the other sources are looked at, so a self-hosted endpoint is never sent the
    // stored sign-in's key. An empty VANTU_API_KEY is returned as it is, whereas an empty
    // FERROLT_API_KEY below counts as absent.
    if (use_self_hosted) return lookup_or(env, "VANTU_API_KEY", kSelfHostedPlaceholderKey);
    if (auto key = env("FERROLT_API_KEY"); is_given(key)) return key;
    try {
        if (auto auth = get_stored_auth()) {
            auto it = auth->find("api_key");
            if (it != auth->end() && it->is_string() && !it->get<std::string>().empty()) {
                return it->get<std::string>();
            }
        }
    } catch (const std::exception&) {
        // A broken or unreadable credentials file means no key; nothing is reported.
    }
    return std::nullopt;
}

std::optional<std::string> get_ferrolt_api_key() {
    // The mode comes from the settings computed once, while the key itself is looked up afresh.
    return resolve_ferrolt_api_key(settings().USE_SELF_HOSTED, process_environment());
}

// Drives both the removal in take_key_variables() and the lookup in process_environment(). A new
// secret variable has to be added here, or it stays in the environment that child processes
// inherit.
const std::vector<std::string>& key_variable_names() {
    // Every secret vantu reads from its environment, the analytics key included.
    static const std::vector<std::string> names = {"VANTU_API_KEY", "FERROLT_API_KEY", "ORCHESTRATOR_API_KEY",
                                                   "SWARM_API_KEY", "TAVILY_API_KEY",  "VANTU_POSTHOG_API_KEY"};
    return names;
}

}  // namespace vantu::engine
