#pragma once
// Questions about images and videos answered by the vision model, and the
// screen-recording tools (which need the native macOS driver).
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace vantu::engine {
struct Settings;
}

namespace vantu::desktop {

// Where a vision question goes. In self-hosted mode that is the user's own
// endpoint with its key: the screen and the key never leave for another service.
// Otherwise the maker's proxy with the user's key, resolved at every use.
struct VisionSettings {
    std::string base_url;
    std::function<std::string()> api_key;
    std::string model;
};
VisionSettings vision_settings_for(const engine::Settings& settings);
// Tests point the tools at a fake service; nullopt goes back to the configuration.
void set_vision_settings_for_tests(std::optional<VisionSettings> settings);

Json analyze_image(const std::string& image_path, const std::string& question, const Json& use_pro = true);
Json analyze_video(const std::string& video_path, const std::string& question);
Json screenshot_and_analyze(const std::string& question, const Json& region, const Json& app_name);
Json record_screen(const Json& duration, const Json& region, const Json& app_name);
Json record_and_analyze(const Json& duration, const std::string& question, const Json& app_name);

void register_vision_tools();

}  // namespace vantu::desktop
