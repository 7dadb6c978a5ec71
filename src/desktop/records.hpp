#pragma once
// Small pieces every desktop component shares: the records answered to the
// model, whole numbers read from command and model text, file time stamps.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tools/tools.hpp"

namespace vantu::desktop {

// {"success": false, "error": error}
Json failure(const std::string& error);
// {"success": true, "message": message}
Json success_message(const std::string& message);

// A whole number in decimal with an optional sign, blanks around it allowed.
std::optional<long long> parse_whole(const std::string& text);
// The pieces between every `separator`, empty ones included.
std::vector<std::string> split(const std::string& text, char separator);
// Whole milliseconds since the epoch: the stamp in screenshot file names.
long long now_ms();

// A tool parameter that the tool checks itself.
tools::ToolParameter param(const char* name, bool required = false);

}  // namespace vantu::desktop
