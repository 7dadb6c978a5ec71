#pragma once
// The model's web tools. `web_search` asks the maker's crawl service, then
// Tavily, then DuckDuckGo; `tavily_extract` asks the crawl service, then Tavily.
// The chain runs anew at every call from the settings of that moment, nothing is
// cached, and a provider that fails hands over to the next with one plain line.
#include <functional>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "engine/config.hpp"

namespace vantu::search {

inline constexpr double kCrawlSearchTimeoutSeconds = 30.0;
inline constexpr double kCrawlExtractTimeoutSeconds = 60.0;
// Fallback lines show at most this much of a remote error text.
inline constexpr std::size_t kFallbackErrorLimit = 200;

// What the two tools read of the configuration.
struct WebToolSettings {
    std::string crawl_url;                  // FERROLT_CRAWL_URL
    std::function<std::string()> user_key;  // the key object's text, resolved at each use
    // The bearer the crawl stage sends, resolved at each use; empty: the stage is
    // skipped. In self-hosted mode the user's model key goes only to a crawl
    // service the user named (FERROLT_CRAWL_URL in the environment); the built-in
    // address gets the maker key proper or nothing.
    std::function<std::string()> crawl_key;
    std::optional<std::string> tavily_key;  // TAVILY_API_KEY
    std::string tavily_url;
    std::string duckduckgo_url;
};

WebToolSettings web_tool_settings(const engine::Settings& settings, const engine::Environment& env);
// From engine::settings() and the process environment, made once.
const WebToolSettings& process_web_tool_settings();

// The error text as a fallback line shows it: made safe for the terminal on one
// line (a remote text must not steer it), then its first 200 characters.
std::string printable_error_text(const std::string& text);

// The tools with their named arguments; they never throw except UserInterrupt.
common::Json web_search(const common::Json& args, const WebToolSettings& settings);
common::Json tavily_extract(const common::Json& args, const WebToolSettings& settings);
common::Json web_search_tool(const common::Json& args);
common::Json tavily_extract_tool(const common::Json& args);
// Registers `web_search` and `tavily_extract`; called once at start-up.
void register_web_tools();

}  // namespace vantu::search
