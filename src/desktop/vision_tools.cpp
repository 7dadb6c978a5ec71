/*
 * Lets tools ask a vision model about image files, video files, fresh screenshots and new screen
 * recordings. Both analyzers resolve the path, build a message from the file and send it through
 * ask_vision_model; the two combined tools first capture, then pass the file path from the
 * capture's record to an analyzer. Results travel as Json records with a "success" field, and a
 * combined tool hands back the first record that is not a success unchanged. The model, address
 * and key are looked up anew for each request, from the process-wide override if one is set, else
 * from the engine settings.
 */
#include "desktop/vision_tools.hpp"
#include "desktop/records.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/process_wide.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "desktop/desktop_tools.hpp"
#include "desktop/macos_computer_use.hpp"
#include "engine/config.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/orchestrator_client.hpp"
#include "tools/state.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tools.hpp"
#include "ui/terminal.hpp"

namespace vantu::desktop {

namespace fs = std::filesystem;

namespace {

// An empty optional means no override, which sends current_vision_settings on to the engine
// settings.
common::Guarded<std::optional<VisionSettings>>& settings_override() {
    return common::process_wide<std::optional<VisionSettings>, struct VisionSettingsOverride>();
}

VisionSettings current_vision_settings() {
    if (std::optional<VisionSettings> settings = settings_override().get()) return std::move(*settings);
    return vision_settings_for(engine::settings());
}

// The file a path given by the model names: "~/" is the user's home (the
// screenshot tools tell the model to pass such paths), a relative path is taken
// from the session directory like every other file tool.
fs::path resolve_media_path(const std::string& path) {
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // A bare "~" or "~name/x" does not match and goes to tools::resolve_path.
    if (path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        // Both characters are cut: with HOME=/home/u, "~/a.png" gives /home/u/a.png. Were the
        // slash kept, the right side would be an absolute path and the join would discard the
        // home.
        if (home && *home) return fs::path(home) / path.substr(2);
    }
    return tools::resolve_path(path);
}

// 5.0 as 5: durations are shown as the user would write them.
Json whole_seconds(double seconds) {
    // The cast drops the fraction, so 5.0 comes back equal and turns into the integer 5, while 7.5
    // comes back as 7, differs and stays a double. The value must fit a long long, as the cast is
    // undefined otherwise.
    if (seconds == static_cast<double>(static_cast<long long>(seconds))) return Json(static_cast<long long>(seconds));
    return Json(seconds);
}

std::string one_decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

Json ask_vision_model(const Json& message) {
    const VisionSettings settings = current_vision_settings();
    // The key is fetched only now, when a request is about to be made. Settings may come without a
    // key function; the client then gets an empty key instead of a call to an empty function.
    llm::ChatCompletionsClient client(settings.base_url, settings.api_key ? settings.api_key() : "");
    llm::CompletionRequest request;
    request.model = settings.model;
    request.messages = {llm::ChatMessage::from_json(message)};
    request.max_tokens = 8192;
    try {
        // The content is handed on as Json and need not be text, which is why
        // screenshot_and_analyze tests its type before slicing it.
        return client.create(request).content;
    } catch (const llm::InvalidReply& invalid) {
        // Only an invalid reply is reworded here. Other exceptions pass through as they are, and
        // the analyzers' catch blocks turn either kind into a failure record.
        throw std::runtime_error(invalid.kind() == llm::InvalidReply::Kind::NoChoices
                                     ? "The vision model's reply holds no choices"
                                     : "The vision model's reply holds no message");
    }
}

// `path_key` names the field for the path, "image_path" or "video_path". Both callers pass the
// path as they were given it, so a "~/" path is echoed in that form and not as the resolved one.
Json vision_answer(const std::string& question, const Json& answer, const char* path_key, const std::string& path) {
    Json record = Json::object();
    record["success"] = true;
    record["question"] = question;
    record["answer"] = answer;
    record[path_key] = path;
    record["provider"] = "ferrolt";
    return record;
}

std::string text_arg(const Json& args, const char* name, const std::string& fallback = "") {
    return tools::optional_text_argument(args, name, "a text").value_or(fallback);
}

}  // namespace

VisionSettings vision_settings_for(const engine::Settings& s) {
    VisionSettings v;
    v.model = s.ORCHESTRATOR_MODEL;
    if (s.USE_SELF_HOSTED) {
        v.base_url = s.ORCHESTRATOR_BASE_URL;
        const std::string key = s.ORCHESTRATOR_API_KEY.value_or("");
        // The lambda holds its own copy of the key, since it may be called after `s` is gone.
        v.api_key = [key] { return key; };
    } else {
        // The "/v1" suffix is added for the proxy only; a self-hosted base URL is used exactly as
        // configured.
        v.base_url = s.FERROLT_PROXY_URL + "/v1";
        const engine::LazyKey key = s.FERROLT_API_KEY;
        // str() runs when a request asks for the key, not while the settings are put together.
        v.api_key = [key] { return key.str(); };
    }
    return v;
}

// Passing an empty optional removes the override again.
void set_vision_settings_for_tests(std::optional<VisionSettings> settings) {
    settings_override().set(std::move(settings));
}

Json analyze_image(const std::string& image_path, const std::string& question, const Json& /*use_pro*/) {
    try {
        const fs::path path = resolve_media_path(image_path);
        std::error_code ec;
        // This must come before the existence test, which a directory would pass. With an
        // error_code the query does not throw; a path that cannot be examined counts as no
        // directory and ends up as "not found" below.
        if (fs::is_directory(path, ec)) {
            return failure(
                "ERROR: image_path is a DIRECTORY, not a file: " + image_path +
                "\n\nYou passed a directory path instead of a file path!\nWRONG: '~/.vantu/screenshots/'\n"
                "RIGHT: '~/.vantu/screenshots/screen_12345.png'\n\nTo fix: Extract the 'screenshot_path' field from "
                "desktop_screenshot() result:\n  result = desktop_screenshot()\n  "
                "analyze_image(result['screenshot_path'], "
                "'question')");
        }
        if (!fs::exists(path, ec)) return failure("Image not found: " + image_path);
        ui::print_out("[VISION] Analyzing...\n");
        const Json answer = ask_vision_model(llm::OrchestratorClient::create_image_message(path.string(), question));
        ui::print_out("[VISION] Analysis complete\n");
        return vision_answer(question, answer, "image_path", image_path);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json analyze_video(const std::string& video_path, const std::string& question) {
    try {
        const fs::path path = resolve_media_path(video_path);
        std::error_code ec;
        if (!fs::exists(path, ec)) return failure("Video not found: " + video_path);
        // Only a regular file is asked for its size, because file_size may throw for other kinds.
        // Those count as 0 bytes and pass the size limit.
        const auto bytes = fs::is_regular_file(path, ec) ? fs::file_size(path) : 0;
        const double megabytes = static_cast<double>(bytes) / 1048576.0;
        // The limit is strict and in units of 1024 * 1024 bytes: 20971520 bytes is exactly 20 and
        // passes, 31457280 bytes is refused as "30.0MB".
        if (megabytes > 20) {
            return failure("Video too large (" + one_decimal(megabytes) + "MB). Max 20MB. Try shorter recording.");
        }
        ui::print_out("[VIDEO] Analyzing (" + one_decimal(megabytes) + "MB)...\n");
        const Json answer = ask_vision_model(llm::OrchestratorClient::create_video_message(path.string(), question));
        ui::print_out("[VIDEO] Analysis complete\n");
        return vision_answer(question, answer, "video_path", video_path);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json screenshot_and_analyze(const std::string& question, const Json& region, const Json& app_name) {
    const Json shot = desktop_screenshot(region, app_name);
    // A record without a "success" field counts as failed, since the lookup falls back to false.
    if (shot.value("success", false) != true) return shot;
    const std::string path = shot["screenshot_path"].get<std::string>();
    const Json analysis = analyze_image(path, question, true);
    if (analysis.value("success", false) != true) return analysis;
    const Json& answer = analysis["answer"];
    const std::string answer_text = answer.is_string() ? answer.get<std::string>() : "";
    Json record = Json::object();
    record["success"] = true;
    record["answer"] = answer;
    record["screenshot_path"] = path;
    // The dots are added whatever the length: the answer "Paris" gives "Screenshot analyzed:
    // Paris...". An answer that is not text leaves the preview empty, but the "answer" field still
    // carries it whole.
    record["message"] = "Screenshot analyzed: " + common::cp_slice(answer_text, 0, 100) + "...";
    return record;
}

Json record_screen(const Json& duration, const Json& region, const Json& app_name) {
    try {
        NativeDriver& driver = get_macos_controller();
        if (app_name.is_string() && !app_name.get_ref<const std::string&>().empty()) {
            driver.focus_app(app_name.get<std::string>());
            // The pause gives the focused app time to come to the front before recording starts.
            common::interruptible_sleep(0.5);
        }
        std::optional<ScreenRect> rect;
        // A region that is no text, is empty or cannot be parsed leaves `rect` empty, and the
        // driver is then called without one.
        if (region.is_string() && !region.get_ref<const std::string&>().empty()) {
            if (auto n = parse_region_text(region.get<std::string>())) {
                rect = ScreenRect{static_cast<int>((*n)[0]), static_cast<int>((*n)[1]), static_cast<int>((*n)[2]),
                                  static_cast<int>((*n)[3])};
            }
        }
        // The record tells the length actually recorded, not the one asked for.
        const Json recorded = whole_seconds(recording_seconds(duration));
        const std::string seconds = common::printed_form(recorded);
        ui::print_out("[RECORD] Recording screen for " + seconds + "s...\n");
        const std::string path = driver.record_screen(recorded, rect);
        // Only the printed line is made fit for the terminal; the record keeps the real path,
        // which record_and_analyze needs to open the file.
        ui::print_out("[RECORD] Saved to " + common::terminal_safe_line(path) + "\n");
        Json record = Json::object();
        record["success"] = true;
        record["video_path"] = path;
        record["duration"] = recorded;
        record["message"] = "Recorded " + seconds + "s video to " + path;
        return record;
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Json record_and_analyze(const Json& duration, const std::string& question, const Json& app_name) {
    // This runs outside any try block, so an exception from it reaches the caller instead of
    // becoming a failure record.
    const double seconds = tools::number_value(duration, "duration", "a number of seconds");
    // A request for 45 seconds is cut to 30, while 12 is passed on as it was given.
    const Json capped = seconds > 30 ? Json(30) : duration;
    const Json recording = record_screen(capped, Json(nullptr), app_name);
    if (recording.value("success", false) != true) return recording;
    const std::string path = recording["video_path"].get<std::string>();
    const Json analysis = analyze_video(path, question);
    if (analysis.value("success", false) != true) return analysis;
    Json record = Json::object();
    record["success"] = true;
    record["answer"] = analysis["answer"];
    record["video_path"] = path;
    // Taken from the recording's record, not from `capped`, because record_screen may settle on
    // another length.
    record["duration"] = recording["duration"];
    return record;
}

void register_vision_tools() {
    using tools::register_tool;
    register_tool(
        {"analyze_image", {param("image_path", true), param("question", true), param("use_pro")}, [](const Json& a) {
             return analyze_image(text_arg(a, "image_path"), text_arg(a, "question"), tools::argument(a, "use_pro"));
         }});
    register_tool({"analyze_video", {param("video_path", true), param("question", true)}, [](const Json& a) {
                       return analyze_video(text_arg(a, "video_path"), text_arg(a, "question"));
                   }});
    register_tool(
        {"screenshot_and_analyze", {param("question", true), param("region"), param("app_name")}, [](const Json& a) {
             return screenshot_and_analyze(text_arg(a, "question"), tools::argument(a, "region"),
                                           tools::argument(a, "app_name"));
         }});
    register_tool({"record_screen", {param("duration"), param("region"), param("app_name")}, [](const Json& a) {
                       const Json& duration = tools::argument(a, "duration");
                       // The default of 5 seconds is applied here, as record_screen has none for a
                       // null duration of its own.
                       return record_screen(duration.is_null() ? Json(5) : duration, tools::argument(a, "region"),
                                            tools::argument(a, "app_name"));
                   }});
    register_tool({"record_and_analyze", {param("duration"), param("question"), param("app_name")}, [](const Json& a) {
                       const Json& duration = tools::argument(a, "duration");
                       // Unlike the other tools, where a missing question becomes an empty text,
                       // this one has a question to fall back on.
                       return record_and_analyze(duration.is_null() ? Json(5) : duration,
                                                 text_arg(a, "question", "What is happening in this recording?"),
                                                 tools::argument(a, "app_name"));
                   }});
}

}  // namespace vantu::desktop
