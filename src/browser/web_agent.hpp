#pragma once
// The web task agent: one plain-language instruction mapped, by keyword tables
// and text patterns (no model call), to exactly one browser action on the best
// backend found when the agent was made: the user's running Chrome ("chrome"),
// the private browser ("playwright"), desktop control ("desktop") or "none".
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "common/json.hpp"

namespace vantu::browser {

// Both browser components are built in.
inline constexpr bool CHROME_AVAILABLE = true;
inline constexpr bool PLAYWRIGHT_AVAILABLE = true;
// Desktop control is there once the desktop module has set its screenshot hook.
bool desktop_available();

// Which backends an agent may choose from (tests narrow them).
struct AvailableBackends {
    bool chrome = CHROME_AVAILABLE;
    bool playwright = PLAYWRIGHT_AVAILABLE;
    bool desktop = false;
};
AvailableBackends available_backends();

class WebAgent {
public:
    WebAgent();
    explicit WebAgent(const AvailableBackends& available);

    Json execute_task(const std::string& task, const Json& context);
    Json execute_task(const std::string& task);

    Json navigate(const std::string& url);
    Json click(const std::string& selector, const std::string& text);
    Json type(const std::string& text, const std::string& selector);
    Json get_content();
    Json screenshot();
    Json execute_generic(const std::string& task, const Json& context);
    static std::optional<std::string> extract_url(const std::string& task);
    static std::optional<std::string> extract_target(const std::string& task);
    static std::optional<std::string> extract_text(const std::string& task);

    const std::string backend;

private:
    std::string detect_backend(const AvailableBackends& available);
    AvailableBackends available_;
};

// The process-wide agent, made (and its backend detected) by the first call.
WebAgent& get_web_agent();

// The click-by-text, typing and page-text scripts run in the user's Chrome.
std::string click_by_text_script(const std::string& text);
std::string typing_script(const std::string& text);
std::string page_text_script();

}  // namespace vantu::browser
