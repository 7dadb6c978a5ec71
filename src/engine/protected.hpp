#pragma once
// Stored service strings: the addresses of the services and the built-in
// system prompt, held enciphered in a table generated at build time, looked up
// by name, deciphered on first use and kept for the rest of the process.
// Without a table the development files <root>/scripts/dev_strings.json and
// <root>/scripts/system_prompt.txt serve, where <root> is found from the
// executable's own location (never from the current folder).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::engine {

// The keys: ferrolt_proxy, api_base, posthog_host, posthog_api_key,
// package_index_url, package_registry_url, privacy_policy_url, privacy_terms_url.
struct EncodedTable {
    std::optional<std::map<std::string, std::string>> ENCODED_STRINGS;
    std::optional<std::string> ENCODED_PROMPT;
};

class ProtectedStrings {
public:
    struct Sources {
        const EncodedTable* table = nullptr;  // none in a build without the generated table
        std::filesystem::path dev_root;       // empty: no development files
        std::string version;                  // the key derives from it
    };
    explicit ProtectedStrings(Sources sources);
    // `find_dev_root` gives the development folder on first need instead (the
    // program's own folder, which start-up need not look for while the table holds all).
    ProtectedStrings(Sources sources, std::function<std::filesystem::path()> find_dev_root);
    ~ProtectedStrings();

    // Throws std::out_of_range "Unknown protected string: 'name'" when neither
    // source holds the key; decoding and file errors reach the caller.
    std::string get_url(const std::string& name);
    // The empty text (and a warning on the "vantu._protected" logger) when none is found.
    std::string get_system_prompt();
    std::string decode_string(const std::string& encoded) const;

private:
    const Json& load_dev_strings();           // under mutex_
    const std::filesystem::path& dev_root();  // under mutex_

    Sources sources_;
    std::function<std::filesystem::path()> find_dev_root_;
    std::mutex mutex_;
    std::map<std::string, std::string> url_cache_;
    std::unique_ptr<Json> dev_strings_cache_;
    std::optional<std::string> prompt_cache_;
};

// The folder two levels above the running executable's file (links followed):
// a checkout whose build folder sits directly in it finds <checkout>/scripts.
std::filesystem::path development_root();

// The process-wide strings: the generated table when the build has one, the
// development root and the package version.
ProtectedStrings& protected_strings();

std::string get_url(const std::string& name);
std::string get_system_prompt();
std::string decode_string(const std::string& encoded);

namespace detail {
// The table written by the build step, or nullptr when the build has none.
const EncodedTable* generated_table();
}  // namespace detail

}  // namespace vantu::engine
