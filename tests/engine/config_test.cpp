/*
 * Checks how settings are worked out from an environment lookup and the stored sign-in, and how
 * secrets are taken out of the real environment. Most tests run compute_settings on a FakeEnv
 * inside a temporary HOME, through a helper that gathers the notice lines and insists that
 * standard output stays empty. The key inside the settings is resolved at each use, so some tests
 * change the variables or the sign-in file after the settings exist. The last two tests look at
 * the list of secret variables: one scans the sources for names it lacks, the other replaces the
 * environment of a child process and takes the keys from it.
 */
#include "engine/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/credentials.hpp"
#include "engine/protected.hpp"
#include "engine_test_support.hpp"

namespace vantu::engine {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// An environment snapshot the test may still change: the key is resolved anew.
struct FakeEnv {
    std::shared_ptr<Vars> vars;
    explicit FakeEnv(Vars v = {}) : vars(std::make_shared<Vars>(std::move(v))) {}
    Environment lookup() const {
        // Copies the shared pointer, not the map. The lookup therefore outlives a temporary
        // FakeEnv, as in compute(FakeEnv(vars)), and sees whatever a test later writes through
        // `env.vars`.
        return [vars = vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars->find(name);
            if (it == vars->end()) return std::nullopt;
            return it->second;
        };
    }
};

// Every test gets its own HOME, so the stored sign-in is ours to write.
class ConfigTest : public ::testing::Test {
protected:
    fakes::TempHome home;
    // Opening the stream empties the file, so each call replaces the whole sign-in. The temporary
    // closes at the end of the statement, and the next read finds the full content.
    void write_auth(const std::string& content) {
        fs::create_directories(home.path() / ".vantu");
        std::ofstream(home.path() / ".vantu" / "auth.json") << content;
    }
    // Computes settings, keeping the lines their notice would print; they write
    // nothing to standard output themselves.
    Settings compute(const FakeEnv& env, std::string* printed = nullptr) {
        std::string notices;
        // Adds the line end itself, so an expected notice reads "Direct API Mode\n" although the
        // line arrives without it.
        const SettingsNotice notice = [&](const std::string& line) { notices += line + "\n"; };
        ::testing::internal::CaptureStdout();
        try {
            Settings s = compute_settings(env.lookup(), notice);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
            if (printed) *printed = notices;
            return s;
        } catch (...) {
            // The capture has to be ended on this path too, because googletest allows one capture
            // of standard output at a time and the next compute would start a second. The notices
            // are handed over before the rethrow, so a caller that expects the exception can still
            // check what was announced.
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
            if (printed) *printed = notices;
            throw;
        }
    }
};

const std::string kProxy = "https://proxy.vantu.invalid";

// One environment and the settings it must lead to. A key of nullopt means that no key is set,
// which is not the same as a key holding "".
struct ModeCase {
    const char* what;
    Vars vars;
    bool self_hosted;
    bool use_proxy;
    std::string orchestrator_base;
    std::string orchestrator_model;
    std::optional<std::string> orchestrator_key;
    std::string swarm_base;
    std::string swarm_model;
    std::string vision_model;
    std::optional<std::string> swarm_key;
    bool prints_direct;
};

TEST_F(ConfigTest, ModeAndTheSettingsItDecides) {
    const std::vector<ModeCase> cases = {
        {"nothing set: the proxy",
         {},
         false,
         true,
         kProxy + "/v1",
         "ferrolt-zid",
         std::nullopt,
         kProxy + "/v1",
         "ferrolt-swarm",
         "ferrolt-vision",
         std::nullopt,
         false},
        {"self-hosted address present but empty",
         {{"VANTU_LLM_URL", ""}},
         true,
         false,
         "/v1",
         "vantu-glm5",
         "ual-mqtxnr",
         "/v1",
         "vantu-glm5",
         "vantu-glm5",
         "ual-mqtxnr",
         false},
        {"self-hosted wins over direct",
         {{"VANTU_LLM_URL", "http://127.0.0.1:8000"}, {"USE_DIRECT_API", "true"}},
         true,
         false,
         "http://127.0.0.1:8000/v1",
         "vantu-glm5",
         "ual-mqtxnr",
         "http://127.0.0.1:8000/v1",
         "vantu-glm5",
         "vantu-glm5",
         "ual-mqtxnr",
         false},
        {"self-hosted model serves main and worker",
         {{"VANTU_LLM_URL", "http://h"}, {"VANTU_MODEL", "qwen"}, {"VANTU_API_KEY", "sk-local"}},
         true,
         false,
         "http://h/v1",
         "qwen",
         "sk-local",
         "http://h/v1",
         "qwen",
         "vantu-glm5",
         "sk-local",
         false},
        {"self-hosted vision model",
         {{"VANTU_LLM_URL", "http://h"}, {"VANTU_VISION_MODEL", "llava"}},
         true,
         false,
         "http://h/v1",
         "vantu-glm5",
         "ual-mqtxnr",
         "http://h/v1",
         "vantu-glm5",
         "llava",
         "ual-mqtxnr",
         false},
        {"direct with both keys and nothing else",
         {{"USE_DIRECT_API", "TRUE"}, {"ORCHESTRATOR_API_KEY", "ok"}, {"SWARM_API_KEY", "sk"}},
         false,
         false,
         "",
         "",
         "ok",
         "",
         "",
         "",
         "sk",
         true},
        {"direct with everything",
         {{"USE_DIRECT_API", "Yes"},
          {"ORCHESTRATOR_API_KEY", "ok"},
          {"SWARM_API_KEY", "sk"},
          {"ORCHESTRATOR_BASE_URL", "https://o"},
          {"ORCHESTRATOR_MODEL", "om"},
          {"SWARM_BASE_URL", "https://s"},
          {"SWARM_MODEL", "sm"},
          {"SWARM_VISION_MODEL", "vm"}},
         false,
         false,
         "https://o",
         "om",
         "ok",
         "https://s",
         "sm",
         "vm",
         "sk",
         true},
        {"direct by 1",
         {{"USE_DIRECT_API", "1"}, {"ORCHESTRATOR_API_KEY", "a"}, {"SWARM_API_KEY", "b"}},
         false,
         false,
         "",
         "",
         "a",
         "",
         "",
         "",
         "b",
         true},
        {"proxy address ending in a slash",
         {{"FERROLT_PROXY_URL", "https://p/"}},
         false,
         true,
         "https://p//v1",
         "ferrolt-zid",
         std::nullopt,
         "https://p//v1",
         "ferrolt-swarm",
         "ferrolt-vision",
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string printed;
        const Settings s = compute(FakeEnv(c.vars), &printed);
        EXPECT_EQ(s.USE_SELF_HOSTED, c.self_hosted);
        EXPECT_EQ(s.USE_FERROLT_PROXY, c.use_proxy);
        EXPECT_EQ(s.ORCHESTRATOR_BASE_URL, c.orchestrator_base);
        EXPECT_EQ(s.ORCHESTRATOR_MODEL, c.orchestrator_model);
        EXPECT_EQ(s.ORCHESTRATOR_API_KEY, c.orchestrator_key);
        EXPECT_EQ(s.SWARM_BASE_URL, c.swarm_base);
        EXPECT_EQ(s.SWARM_MODEL, c.swarm_model);
        EXPECT_EQ(s.SWARM_VISION_MODEL, c.vision_model);
        EXPECT_EQ(s.SWARM_API_KEY, c.swarm_key);
        EXPECT_EQ(printed, c.prints_direct ? "Direct API Mode\n" : "");
    }
}

// Case is ignored but spaces are not trimmed: "TRUE" and "Yes" turn direct mode on in the table
// above, while " true" and "truE " do not. A value that is not recognised raises no error and
// leaves the proxy in use.
TEST_F(ConfigTest, DirectModeIsComparedAfterLowerCasingOnly) {
    for (const char* value : {" true", "on", "2", "truE ", ""}) {
        const Settings s = compute(FakeEnv(Vars{{"USE_DIRECT_API", value}}));
        EXPECT_FALSE(s.USE_DIRECT_API) << value;
        EXPECT_TRUE(s.USE_FERROLT_PROXY) << value;
    }
}

TEST_F(ConfigTest, DirectModeWithoutBothKeysStopsAfterItsBanner) {
    // The second case has both names present, but an empty key counts as a missing one.
    const std::vector<Vars> cases = {
        {{"USE_DIRECT_API", "true"}},
        {{"USE_DIRECT_API", "true"}, {"ORCHESTRATOR_API_KEY", ""}, {"SWARM_API_KEY", "sk"}},
        {{"USE_DIRECT_API", "true"}, {"ORCHESTRATOR_API_KEY", "ok"}},
    };
    for (const auto& vars : cases) {
        std::string printed;
        try {
            compute(FakeEnv(vars), &printed);
            ADD_FAILURE() << "expected the value error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "Direct API mode requires API keys.\n"
                         "Set ORCHESTRATOR_API_KEY and SWARM_API_KEY, or use default proxy mode.");
        }
        // The banner comes before the key check, so it has been announced even though no settings
        // were returned.
        EXPECT_EQ(printed, "Direct API Mode\n");
    }
}

TEST_F(ConfigTest, ModeIndependentSettings) {
    // Overrides the proxy address alone, to tell the settings that follow the override from those
    // that follow the built-in default.
    const Settings s = compute(FakeEnv(Vars{{"FERROLT_PROXY_URL", "https://mine"}, {"TAVILY_API_KEY", "tv"}}));
    EXPECT_EQ(s.DEFAULT_FERROLT_PROXY_URL, get_url("ferrolt_proxy"));
    EXPECT_EQ(s.FERROLT_PROXY_URL, "https://mine");
    EXPECT_EQ(s.FERROLT_CRAWL_URL, s.DEFAULT_FERROLT_PROXY_URL);  // not the overridden proxy
    EXPECT_EQ(s.TAVILY_API_KEY, "tv");
    EXPECT_FALSE(s.SELF_HOSTED_URL.has_value());
    EXPECT_EQ(s.MAX_ITERATIONS, 250);
    EXPECT_EQ(s.MAX_TOOL_CALLS_PER_ITERATION, 10);
    EXPECT_EQ(s.WORK_DIR, fs::current_path());
    EXPECT_TRUE(s.WORK_DIR.is_absolute());

    const Settings crawl = compute(FakeEnv(Vars{{"FERROLT_CRAWL_URL", "https://crawl"}}));
    EXPECT_EQ(crawl.FERROLT_CRAWL_URL, "https://crawl");
    EXPECT_FALSE(crawl.TAVILY_API_KEY.has_value());
}

TEST_F(ConfigTest, SwarmBatchTimeOutTakesOnlySecondsAboveZero) {
    // "inf" and "nan" can be read as numbers and still fall back to 120, as do zero and negative
    // values. "5s" shows that text after the number spoils the whole value instead of being cut
    // off.
    const std::vector<std::pair<std::optional<std::string>, double>> cases = {
        {std::nullopt, 120.0}, {"2", 2.0},    {"0.5", 0.5},   {"", 120.0},    {"0", 120.0},
        {"-3", 120.0},         {"5s", 120.0}, {"inf", 120.0}, {"nan", 120.0},
    };
    for (const auto& [text, seconds] : cases) {
        Vars vars;
        if (text) vars.emplace("VANTU_SWARM_TIMEOUT", *text);
        EXPECT_EQ(compute(FakeEnv(vars)).SWARM_BATCH_TIMEOUT, seconds) << text.value_or("(unset)");
    }
}

// ---- the user's key ---------------------------------------------------------------

TEST_F(ConfigTest, KeyResolutionOrder) {
    struct Case {
        const char* what;
        bool self_hosted;
        Vars vars;
        std::optional<std::string> auth_file;
        std::optional<std::string> expected;
    };
    // Also given to two of the self-hosted cases, which must not pick up "from-sign-in".
    const std::string signed_in = R"({"access_token": "t", "api_key": "from-sign-in"})";
    // An empty key is treated differently by mode: an empty VANTU_API_KEY is returned as "", but
    // an empty FERROLT_API_KEY counts as unset and the sign-in is asked next. A sign-in counts
    // only with a non-empty access token, so the "k" stored beside an empty one is not used.
    const std::vector<Case> cases = {
        {"self-hosted default", true, {}, signed_in, "ual-mqtxnr"},
        {"self-hosted key, empty", true, {{"VANTU_API_KEY", ""}}, signed_in, ""},
        {"self-hosted ignores FERROLT_API_KEY", true, {{"FERROLT_API_KEY", "f"}}, std::nullopt, "ual-mqtxnr"},
        {"environment first", false, {{"FERROLT_API_KEY", "env-key"}}, signed_in, "env-key"},
        {"empty environment falls to sign-in", false, {{"FERROLT_API_KEY", ""}}, signed_in, "from-sign-in"},
        {"no key anywhere", false, {}, std::nullopt, std::nullopt},
        {"sign-in without api_key", false, {}, R"({"access_token": "t"})", std::nullopt},
        {"sign-in with empty api_key", false, {}, R"({"access_token": "t", "api_key": ""})", std::nullopt},
        {"signed out (no access token)", false, {}, R"({"access_token": "", "api_key": "k"})", std::nullopt},
        {"broken credentials file", false, {}, "{not json", std::nullopt},
        {"credentials file holding a list", false, {}, "[1, 2]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one HOME, so the file of the case before has to go; otherwise "no key
        // anywhere" would find an earlier sign-in.
        fs::remove_all(home.path() / ".vantu");
        if (c.auth_file) write_auth(*c.auth_file);
        EXPECT_EQ(resolve_ferrolt_api_key(c.self_hosted, FakeEnv(c.vars).lookup()), c.expected);
    }
}

// The settings are computed once, and the same key object then gives nothing, the signed-in key
// and the environment's key in turn. Storing its text at construction would break every step after
// the first.
TEST_F(ConfigTest, KeyObjectResolvesAnewAtEveryUse) {
    FakeEnv env;
    const Settings s = compute(env);
    // Refers into `s`, so the settings have to stay alive as long as `key` is used.
    const LazyKey& key = s.FERROLT_API_KEY;
    EXPECT_FALSE(key);
    EXPECT_EQ(key.str(), "");
    EXPECT_TRUE(key == "");

    write_auth(R"({"access_token": "t", "api_key": "signed-in-key-1234"})");
    EXPECT_TRUE(key);
    EXPECT_EQ(key.str(), "signed-in-key-1234");

    (*env.vars)["FERROLT_API_KEY"] = "env-key-abcdefgh";
    EXPECT_EQ(std::string(key), "env-key-abcdefgh");
    EXPECT_TRUE(key == "env-key-abcdefgh");
    EXPECT_TRUE(key != "other");
    // The hash is that of the current text, so it changes when the key does; a container that
    // hashes these objects would lose track of one whose key changed.
    EXPECT_EQ(std::hash<LazyKey>{}(key), std::hash<std::string>{}("env-key-abcdefgh"));
}

TEST_F(ConfigTest, SelfHostedEmptyKeyReadsAsEmpty) {
    const Settings s = compute(FakeEnv(Vars{{"VANTU_LLM_URL", "http://h"}, {"VANTU_API_KEY", ""}}));
    // Resolution gives a present but empty string here, yet the object converts to false, just as
    // it does with no key at all.
    EXPECT_FALSE(s.FERROLT_API_KEY);
    EXPECT_EQ(s.FERROLT_API_KEY.str(), "");
}

TEST_F(ConfigTest, PrintedFormOfTheKeyIsMasked) {
    // The three forms are a long key, which shows its last four characters ("cdef"), a key of five
    // characters, for which four would give nearly all of it away and so none are shown, and no
    // key, which prints as nothing rather than as stars.
    FakeEnv env(Vars{{"FERROLT_API_KEY", "sk-live-0123456789abcdef"}});
    const Settings s = compute(env);
    std::ostringstream out;
    out << s.FERROLT_API_KEY;
    EXPECT_EQ(out.str(), "****cdef");
    EXPECT_EQ(s.FERROLT_API_KEY.repr(), "****cdef");
    EXPECT_EQ(s.FERROLT_API_KEY.str(), "sk-live-0123456789abcdef");  // what request headers carry

    (*env.vars)["FERROLT_API_KEY"] = "short";
    EXPECT_EQ(s.FERROLT_API_KEY.repr(), "****");
    env.vars->erase("FERROLT_API_KEY");
    EXPECT_EQ(s.FERROLT_API_KEY.repr(), "");
}

// ---- the stored sign-in --------------------------------------------------------------

TEST_F(ConfigTest, StoredSignInIsReadAtEveryCall) {
    EXPECT_FALSE(get_stored_auth().has_value());
    write_auth(R"({"access_token": "a", "refresh_token": "r", "user": {"email": "u@example.com"}})");
    auto auth = get_stored_auth();
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ((*auth)["user"]["email"], "u@example.com");
    // A readable file without an access token counts as signed out, even though a refresh token is
    // there.
    write_auth(R"({"refresh_token": "r"})");
    EXPECT_FALSE(get_stored_auth().has_value());
    write_auth("not json");
    EXPECT_FALSE(get_stored_auth().has_value());
    // Valid JSON that is not an object must be turned down as well, before anything looks up a
    // member in it.
    write_auth("\"just text\"");
    EXPECT_FALSE(get_stored_auth().has_value());
}

// Every secret vantu reads from its environment leaves the environment at
// start-up: a new key read anywhere in the sources must join the list, or it
// stays where the commands the model runs can read it.
TEST(KeyVariables, EverySecretReadFromTheEnvironmentIsTakenOutOfIt) {
    const std::set<std::string> kept(key_variable_names().begin(), key_variable_names().end());
    // Set for a child vantu starts, never read by vantu itself.
    const std::set<std::string> only_handed_to_children = {"VANTU_WEB_TOKEN"};
    // Matches a whole string literal in capitals that ends in one of the four suffixes, and
    // captures it without its quotes. "VANTU_POSTHOG_API_KEY" is found; a name put together from
    // pieces at run time would not be.
    const std::regex secret_name("\"([A-Z][A-Z0-9_]*_(?:KEY|TOKEN|SECRET|PASSWORD))\"");
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VANTU_SOURCE_DIR) / "src")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), secret_name), end; it != end; ++it) {
            const std::string name = (*it)[1];
            if (!only_handed_to_children.count(name)) found.insert(name);
        }
    }
    // A name known to be in the sources. Without it, a wrong folder or a broken pattern would find
    // nothing, and the loop below would pass with no name checked.
    EXPECT_TRUE(found.count("VANTU_POSTHOG_API_KEY"));
    for (const std::string& name : found) EXPECT_TRUE(kept.count(name)) << name << " stays in the environment";
}

// Taking the keys changes the process for good, so it is done in a child.
TEST(KeyVariables, TakingThemWipesEveryEntryOfTheBlockAndHoldsTheFirstValue) {
    // The fast style forks and runs the statement directly in the child, so the changes to its
    // environment never reach the other tests.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto take = [] {
        // A block as a program is handed it: writable strings, a name twice, a key present but empty.
        std::vector<std::string> block = {"PATH=/usr/bin",   "VANTU_API_KEY=first-value",  "HOME=/h",
                                          "TAVILY_API_KEY=", "VANTU_API_KEY=second-value", "FERROLT_API_KEY_X=kept"};
        // The entries point into the strings of `block` itself, which is how the checks below can
        // see the wiping. The vector must not grow or be changed from here on, or the pointers
        // would dangle.
        std::vector<char*> entries;
        for (std::string& entry : block) entries.push_back(entry.data());
        // The environment block ends at a null pointer; without it a walk over the entries would
        // run past the last one.
        entries.push_back(nullptr);
        environ = entries.data();

        take_key_variables();
        std::string failures;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok) failures += std::string(what) + "; ";
        };
        // These are both VANTU_API_KEY entries and the empty TAVILY_API_KEY. The name is wiped
        // along with the value, and the std::string keeps its size, so each is compared with as
        // many zero characters.
        for (const std::size_t wiped : {1, 3, 4})
            check(block[wiped] == std::string(block[wiped].size(), '\0'), "an entry of a key is not wiped");
        // FERROLT_API_KEY_X merely starts like a key variable, so names have to be compared whole
        // and not by prefix.
        check(block[0] == "PATH=/usr/bin" && block[2] == "HOME=/h" && block[5] == "FERROLT_API_KEY_X=kept",
              "another entry changed");
        check(!std::getenv("VANTU_API_KEY") && !std::getenv("TAVILY_API_KEY"), "a key is still set");
        check(std::getenv("HOME") && std::getenv("FERROLT_API_KEY_X"), "another variable went");
        // Of the two VANTU_API_KEY entries the first value is held, and the empty TAVILY_API_KEY
        // is kept as present.
        check(held_key_variables() == Vars{{"TAVILY_API_KEY", ""}, {"VANTU_API_KEY", "first-value"}}, "held keys");
        ::setenv("VANTU_API_KEY", "set-later", 1);
        // Set again after the taking, VANTU_API_KEY must still read as "first-value": held keys
        // come before the live environment, while HOME is looked up live.
        const Environment env = process_environment();
        check(env("VANTU_API_KEY") == "first-value", "the key is not the held one");
        check(env("TAVILY_API_KEY") == "", "a key given empty is not present");
        check(!env("SWARM_API_KEY"), "a key never given is present");
        check(env("HOME") == "/h", "other variables are not read live");
        // On Linux a process that is not dumpable writes no core file, and ordinary processes of
        // the same user cannot attach to it or read its memory, where the held keys now are.
        check(::prctl(PR_GET_DUMPABLE) == 0, "the process is still dumpable");
        std::fputs(failures.c_str(), stderr);
        // Ends the child at once, without destructors or exit handlers, while `environ` still
        // points into the local strings.
        std::_Exit(failures.empty() ? 0 : 1);
    };
    // Both the exit code and standard error are checked: "^$" needs empty output, so when a check
    // fails its text appears in the test's report.
    EXPECT_EXIT(take(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace vantu::engine
