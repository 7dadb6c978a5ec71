#pragma once
// Settings: read from the environment once, in a fixed order, when first asked
// for (main asks first thing). The service mode is self-hosted (VANTU_LLM_URL
// present), direct (USE_DIRECT_API) or the proxy. The one value resolved anew
// at every use is the user's key: get_ferrolt_api_key() and the key object.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::engine {

// The key sent to a self-hosted endpoint when VANTU_API_KEY is not set: a
// placeholder that self-hosted servers without authentication accept.
inline constexpr const char* kSelfHostedPlaceholderKey = "ual-mqtxnr";
inline constexpr const char* kSelfHostedDefaultModel = "vantu-glm5";
inline constexpr const char* kProxyOrchestratorModel = "ferrolt-zid";
inline constexpr const char* kProxySwarmModel = "ferrolt-swarm";
inline constexpr const char* kProxyVisionModel = "ferrolt-vision";
inline constexpr double kDefaultSwarmBatchTimeout = 120.0;  // seconds

// One environment lookup: none when the variable is absent (present but empty is "").
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment: once take_key_variables() has run, the key
// variables as held since then; every other variable as it is at the lookup.
Environment process_environment();

// Stands in for the user's key text; every operation resolves the key anew.
// Its printed form (operator<<, repr) is masked so the key never reaches logs
// or the screen; str() gives the key itself, for request headers.
class LazyKey {
public:
    using Resolver = std::function<std::optional<std::string>()>;
    LazyKey();  // resolves with get_ferrolt_api_key()
    explicit LazyKey(Resolver resolver);

    explicit operator bool() const;  // the key is present and not empty
    std::string str() const;         // the key, or "" when there is none
    explicit operator std::string() const { return str(); }
    std::string repr() const;  // masked
    std::size_t hash() const;  // hash of str()

private:
    Resolver resolver_;
};

bool operator==(const LazyKey& key, std::string_view text);
std::ostream& operator<<(std::ostream& out, const LazyKey& key);  // masked

// "" for no key, "****" for a short one, else "****" and the last four characters.
std::string mask_key(std::string_view key);

struct Settings {
    // Set in this order, whatever the mode.
    std::optional<std::string> SELF_HOSTED_URL;
    bool USE_SELF_HOSTED = false;
    std::string DEFAULT_FERROLT_PROXY_URL;
    std::string FERROLT_PROXY_URL;
    std::string FERROLT_CRAWL_URL;
    LazyKey FERROLT_API_KEY;
    bool USE_DIRECT_API = false;
    std::optional<std::string> DIRECT_ORCHESTRATOR_KEY;
    std::optional<std::string> DIRECT_SWARM_KEY;
    std::optional<std::string> TAVILY_API_KEY;
    // Where the web tools find Tavily and DuckDuckGo (tests and proxies point them elsewhere).
    std::string VANTU_TAVILY_URL;
    std::string VANTU_DUCKDUCKGO_URL;
    // Seconds a swarm batch waits for its workers (VANTU_SWARM_TIMEOUT, a number
    // above zero; tests make it short).
    double SWARM_BATCH_TIMEOUT = kDefaultSwarmBatchTimeout;
    // Set by the mode.
    bool USE_FERROLT_PROXY = false;
    std::string ORCHESTRATOR_BASE_URL;
    std::string ORCHESTRATOR_MODEL;
    std::optional<std::string> ORCHESTRATOR_API_KEY;
    std::string SWARM_BASE_URL;
    std::string SWARM_MODEL;
    std::string SWARM_VISION_MODEL;
    std::optional<std::string> SWARM_API_KEY;
    // Limits and the start folder.
    int MAX_ITERATIONS = 250;
    int MAX_TOOL_CALLS_PER_ITERATION = 10;
    std::filesystem::path WORK_DIR;
};

// Where loading the settings sends the line it has for the user ("Direct API
// Mode"); the command line shows it on standard output as the settings load.
using SettingsNotice = std::function<void(const std::string& line)>;

// The settings an environment gives. Reads the stored string ferrolt_proxy
// (its error reaches the caller). Direct mode hands "Direct API Mode" to
// `notice` and, without both keys, then throws std::invalid_argument.
// The key object resolves through `env` at every use.
Settings compute_settings(const Environment& env, const SettingsNotice& notice = {});

// The process settings, computed once from the process environment; their
// notice goes to the one set before the first call (none: it is dropped).
const Settings& settings();
void set_settings_notice(SettingsNotice notice);

inline constexpr const char* kDefaultTavilyUrl = "https://api.tavily.com";
inline constexpr const char* kDefaultDuckduckgoUrl = "https://html.duckduckgo.com";

// The user's key for the maker's services: in self-hosted mode VANTU_API_KEY
// (the placeholder when absent); else FERROLT_API_KEY when not empty; else the
// stored sign-in's api_key when not empty; else none. Errors reading the stored
// sign-in are ignored.
std::optional<std::string> resolve_ferrolt_api_key(bool use_self_hosted, const Environment& env);
std::optional<std::string> get_ferrolt_api_key();

// The environment variables the keys above are read from. They leave the
// process environment at start-up, so no command the model can steer, and no
// read of this process's environment, finds a key.
const std::vector<std::string>& key_variable_names();

// Moves the key variables out of the process environment into this process's
// hold: each value (the first entry of a name given twice) is kept, the
// variable is unset, and every entry of the environment block that carried it
// is overwritten, name included, with NUL bytes. Then the process becomes
// non-dumpable, so a child of the same non-root user cannot read its memory.
// Call it first thing in main: before any thread starts and before anything
// sets a variable (glibc's unsetenv leaves the strings in place, and a
// variable set earlier may live where the scan no longer finds it).
void take_key_variables();
// The key variables taken at start-up, name to value: for the programs that
// do vantu's own work with its settings (web mode's server, the terminal
// application, vantu itself after an update). Empty before the keys are taken.
std::map<std::string, std::string> held_key_variables();

}  // namespace vantu::engine

template <>
struct std::hash<vantu::engine::LazyKey> {
    std::size_t operator()(const vantu::engine::LazyKey& key) const { return key.hash(); }
};
