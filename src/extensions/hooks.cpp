#include "extensions/hooks.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json_read.hpp"
#include "common/output_truncation.hpp"
#include "common/printed_form.hpp"
#include "common/process.hpp"
#include "common/process_wide.hpp"
#include "common/regex.hpp"
#include "common/text_file.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/logger.hpp"

namespace vantu::extensions {

namespace fs = std::filesystem;
using common::Json;

namespace {

engine::Logger& log() { return engine::get_logger("hooks"); }
void log_warning(const std::string& message) { log().warning(message); }
void log_debug(const std::string& message) { log().debug(message); }

struct ConfigFile {
    fs::path path;
    bool needs_trust = false;  // the project's file came with the folder, not from the user
};

common::Guarded<HookTrustPrompt>& trust_prompt() { return common::process_wide<HookTrustPrompt, struct TrustPrompt>(); }

// Links are followed: a link to nothing is no configuration file.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

std::vector<ConfigFile> config_files(const std::string& project_path) {
    std::vector<ConfigFile> files;
    fs::path global = common::vantu_home() / "hooks.json";
    fs::path project = fs::path(project_path) / ".vantu" / "hooks.json";
    if (something_at(global)) files.push_back({global, false});
    // When the project folder is the home folder both names are one file: read it once.
    if (something_at(project) && !(something_at(global) && same_file(global, project)))
        files.push_back({project, true});
    return files;
}

// Every command line the file would run, for the trust question.
std::vector<std::pair<std::string, std::string>> listed_commands(const Json& hooks) {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& [event, groups] : hooks.items()) {
        for (const auto& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
            for (const auto& entry : group["hooks"]) {
                if (entry.is_object() && entry.contains("command") && entry["command"].is_string()) {
                    commands.emplace_back(event, entry["command"].get<std::string>());
                }
            }
        }
    }
    return commands;
}

fs::path trust_store_path() { return common::vantu_home() / "trusted_hooks.json"; }

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path) : canonical;
}

// Trust belongs to a project folder and the text its hooks file held when the
// user agreed: a file linked in from another project is that project's text in
// this folder, where its relative commands run this folder's scripts.
std::string trust_key(const std::string& project_path) { return resolved(project_path).string(); }

// Older stores kept trust per file path at the top level; those entries are
// left out, so such projects are asked about once more.
Json load_trusted_projects() {
    auto text = common::read_file(trust_store_path(), common::kSettingsFileBytes);
    if (!text) return Json::object();
    bool ok = false;
    Json store = common::try_parse_json(*text, &ok);
    if (!ok || !store.is_object() || !store.contains("projects") || !store["projects"].is_object())
        return Json::object();
    return store["projects"];
}

bool is_trusted(const std::string& project_path, const std::string& content_hash) {
    Json projects = load_trusted_projects();
    auto key = trust_key(project_path);
    return projects.contains(key) && projects[key].is_string() && projects[key].get<std::string>() == content_hash;
}

void remember_trust(const std::string& project_path, const std::string& content_hash) {
    try {
        Json projects = load_trusted_projects();
        projects[trust_key(project_path)] = content_hash;
        common::ensure_dir(common::vantu_home(), 0700);
        common::write_file_atomic(trust_store_path(), common::dumps_file(Json{{"projects", projects}}), 0600);
    } catch (const std::exception& e) {
        log_warning(std::string("Could not remember trusted hooks: ") + e.what());
    }
}

// Where the hooks file really is when a link (of the file or of its folder)
// leads out of the project's own .vantu folder.
std::optional<std::string> link_target_of(const fs::path& file, const std::string& project_path) {
    fs::path real = resolved(file);
    if (real == resolved(project_path) / ".vantu" / "hooks.json") return std::nullopt;
    return real.string();
}

// A project's hooks file runs nothing until the user has trusted this exact content in this folder.
bool project_hooks_allowed(const fs::path& file, const std::string& project_path, const std::string& content,
                           const Json& hooks) {
    auto commands = listed_commands(hooks);
    if (commands.empty()) return true;
    std::string hash = common::sha256_hex(content);
    if (is_trusted(project_path, hash)) return true;
    const HookTrustPrompt prompt = trust_prompt().get();
    if (!prompt) {
        log_warning("\u26a0 Skipping untrusted project hooks in " + file.string() +
                    " (run vantu interactively to review and trust them)");
        return false;
    }
    if (!prompt(HookTrustRequest{file.string(), commands, link_target_of(file, project_path)})) {
        log_warning("\u26a0 Project hooks in " + file.string() + " were not trusted and will not run");
        return false;
    }
    remember_trust(project_path, hash);
    return true;
}

// The file's `hooks` object, or an error text when the file cannot serve as a hooks file.
std::optional<Json> parse_hooks_file(const std::string& text, std::string* error) {
    Json document;
    try {
        document = common::parse_json(text);
    } catch (const std::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
    if (!document.is_object()) {
        *error = "the file does not hold a JSON object";
        return std::nullopt;
    }
    if (!document.contains("hooks")) return Json::object();
    const Json& hooks = document["hooks"];
    if (!hooks.is_object()) {
        *error = "\"hooks\" is not an object";
        return std::nullopt;
    }
    for (const auto& [event, groups] : hooks.items()) {
        if (!groups.is_array()) {
            *error = "the hooks of \"" + event + "\" are not a list";
            return std::nullopt;
        }
    }
    return hooks;
}

std::string tool_name_of(const HookContext& context) {
    if (context.is_object() && context.contains("tool_name") && context["tool_name"].is_string()) {
        return context["tool_name"].get<std::string>();
    }
    return "";
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : common::dumps(value); }

std::string joined(const std::vector<std::string>& parts) { return common::join(parts, "\n"); }

HookResult failed(std::string error) {
    HookResult result;
    result.success = false;
    result.error = std::move(error);
    return result;
}

// Output of a hook as text with universal newlines, stripped; a sequence that
// is no UTF-8 becomes U+FFFD rather than costing the hook its answer.
std::string decoded(const std::string& bytes) {
    const std::string text = common::is_valid_utf8(bytes) ? bytes : common::decode_lossy(bytes);
    return common::strip(common::universal_newlines(text));
}

// A hook's stream is kept whole up to this many bytes, for its decision; past
// it only the shell tool's cut form is kept, so a hook that floods its output
// costs no more than the shell tool would.
constexpr std::size_t kWholeOutputBytes = 1u << 20;

// One output stream of a hook command as it arrives.
class HookStream {
public:
    void take(std::string_view bytes) {
        if (over_) return cut_.take(bytes);
        whole_.append(bytes);
        if (whole_.size() <= kWholeOutputBytes) return;
        over_ = true;
        cut_.take(whole_);
        std::string().swap(whole_);
    }
    // Whether the stream is held whole (within kWholeOutputBytes).
    bool whole() const { return !over_; }
    // The stream as text, stripped: the whole of it, or its cut form.
    std::string finish() { return over_ ? common::strip(cut_.finish()) : decoded(whole_); }

private:
    std::string whole_;
    bool over_ = false;
    common::DecodedCut cut_;
};

}  // namespace

namespace {

// The file comes from outside: control characters (C1 ones too, which some
// terminals obey) are shown as escapes, and so is every byte that is not part of
// valid UTF-8 (a lone 0x9B is an 8-bit CSI to some terminals), so a terminal
// sequence cannot hide or rewrite the commands the user is asked about.
std::string visible_text(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Undecodable bytes come back as U+DC00 + the byte, which no valid text holds.
    for (const char32_t cp : common::to_u32_keeping_bytes(text)) {
        unsigned value = static_cast<unsigned>(cp);
        if (cp >= 0xdc80 && cp <= 0xdcff) value = cp - 0xdc00;
        else if (!(cp < 0x20 || (cp >= 0x7f && cp < 0xa0))) {
            common::append_utf8(out, cp);
            continue;
        }
        out += "\\x";
        out += hex[value >> 4];
        out += hex[value & 0xf];
    }
    return out;
}

}  // namespace

std::string format_trust_question(const HookTrustRequest& request) {
    std::string text = "This project's hooks file " + visible_text(request.path);
    if (request.link_target) text += " (a link to " + visible_text(*request.link_target) + ")";
    text += " runs these commands:\n";
    for (const auto& [event, command] : request.commands)
        text += "  [" + visible_text(event) + "] " + visible_text(command) + "\n";
    text += "Commands may run scripts of this project; they are not checked\n";
    text += "Trust this file and let its hooks run? [y/N] ";
    return text;
}

void set_hook_trust_prompt(HookTrustPrompt prompt) { trust_prompt().set(std::move(prompt)); }

HooksManager::HooksManager(std::optional<std::string> path) {
    if (path && !path->empty()) {
        project_path = *path;
    } else {
        std::error_code ec;
        project_path = fs::current_path(ec).string();
    }
}

HooksManager::~HooksManager() = default;

std::vector<std::string> HooksManager::get_config_paths() const {
    std::vector<std::string> paths;
    for (const auto& file : config_files(project_path)) paths.push_back(file.path.string());
    return paths;
}

const Json& HooksManager::load_config() {
    if (hooks_config_) return *hooks_config_;
    Json merged = {{"hooks", Json::object()}};
    for (const auto& file : config_files(project_path)) {
        std::string error;
        auto content = common::read_file_or_error(file.path, common::kSettingsFileBytes, &error);
        std::optional<Json> hooks;
        if (content && !common::is_valid_utf8(*content)) error = "the file is not valid UTF-8 text";
        else if (content) hooks = parse_hooks_file(*content, &error);
        if (!hooks) {
            log_warning("Failed to load hooks from " + file.path.string() + ": " + error);
            continue;
        }
        if (file.needs_trust && !project_hooks_allowed(file.path, project_path, *content, *hooks)) continue;
        for (const auto& [event, groups] : hooks->items()) {
            Json& target = merged["hooks"][event];
            if (target.is_null()) target = Json::array();
            for (const auto& group : groups) target.push_back(group);
        }
        log_debug("Loaded hooks from " + file.path.string());
    }
    hooks_config_ = std::make_unique<Json>(std::move(merged));
    return *hooks_config_;
}

bool HooksManager::matches(const Json& matcher, const HookContext& context) {
    if (matcher.is_null() || (matcher.is_object() && matcher.empty())) return true;
    if (!matcher.is_object()) return false;
    std::string tool_name = tool_name_of(context);
    if (matcher.contains("tool_name")) {
        const Json& wanted = matcher["tool_name"];
        bool equal = false;
        if (wanted.is_array()) {
            for (const auto& item : wanted) equal = equal || (item.is_string() && item.get<std::string>() == tool_name);
        } else {
            equal = wanted.is_string() && wanted.get<std::string>() == tool_name;
        }
        if (!equal) return false;
    }
    if (matcher.contains("tool_name_pattern")) {
        const Json& pattern = matcher["tool_name_pattern"];
        if (!pattern.is_string()) return false;
        std::string error;
        auto regex = common::Regex::compile(pattern.get<std::string>(), &error);
        if (!regex) {
            log_warning("Invalid tool_name_pattern '" + pattern.get<std::string>() + "': " + error);
            return false;
        }
        // The leftmost match starts at 0 whenever any match does: that is a prefix match.
        auto match = regex->find(tool_name);
        if (!match || match->start != 0) return false;
    }
    return true;
}

std::vector<Json> HooksManager::get_hooks_for_event(const std::string& event) {
    return get_hooks_for_event(event, Json::object());
}

std::vector<Json> HooksManager::get_hooks_for_event(const std::string& event, const HookContext& context) {
    const Json& config = load_config();
    std::vector<Json> entries;
    const Json& all = config["hooks"];
    if (!all.contains(event)) return entries;
    for (const auto& group : all[event]) {
        if (!group.is_object()) {
            log_warning("Ignoring a " + event + " hook group that is not an object");
            continue;
        }
        Json matcher = group.contains("matcher") ? group["matcher"] : Json::object();
        if (!matches(matcher, context)) continue;
        if (!group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const auto& entry : group["hooks"]) {
            if (entry.is_object()) entries.push_back(entry);
            else log_warning("Ignoring a " + event + " hook entry that is not an object");
        }
    }
    return entries;
}

HookResult HooksManager::run_hooks(const std::string& event) { return run_hooks(event, Json::object()); }

HookResult HooksManager::run_hooks(const std::string& event, const HookContext& given, double timeout) {
    // The given context is read where it lies: it can hold a tool's whole
    // arguments and result, and most events have no hook at all.
    static const Json kNoContext = Json::object();
    const Json* context = given.is_object() ? &given : &kNoContext;
    Json stop_context;
    if (event == HOOK_STOP) {
        stop_context = *context;
        stop_context.erase("stop_hook_active");
        stop_context["stop_hook_active"] = stop_hook_active_;
        context = &stop_context;
    }
    auto entries = get_hooks_for_event(event, *context);
    if (entries.empty()) return HookResult{};

    Json input = {{"hook_event_name", event}, {"cwd", project_path}};
    for (const auto& [key, value] : context->items()) input[key] = value;
    const std::string input_json = common::dumps(input);

    std::vector<std::string> outputs;
    std::string decision = "allow";
    std::optional<std::string> reason;
    for (const auto& entry : entries) {
        std::string type = entry.contains("type") ? common::str_of(entry["type"]) : "command";
        if (type != "command") {
            log_warning("Unknown hook type: " + type);
            continue;
        }
        HookResult one = run_command_hook(entry, input_json, timeout);
        if (one.output && !one.output->empty()) outputs.push_back(*one.output);
        if (!one.success) {
            // A block already decided stands: a later hook that breaks must not let the call through.
            HookResult result = failed(one.error.value_or(""));
            result.output = joined(outputs);
            result.decision = decision;
            result.reason = reason;
            if (event == HOOK_STOP && decision == "block") stop_hook_active_ = true;
            return result;
        }
        if (one.decision == "block") {
            decision = "block";
            reason = one.reason;
        }
    }
    if (event == HOOK_STOP && decision == "block") stop_hook_active_ = true;
    HookResult result;
    result.decision = decision;
    result.reason = reason;
    if (!outputs.empty()) result.output = joined(outputs);
    return result;
}

HookResult HooksManager::run_command_hook(const Json& hook, const std::string& input_json, double timeout) {
    if (!hook.contains("command") || !hook["command"].is_string() || hook["command"].get<std::string>().empty()) {
        return failed("No command specified");
    }
    std::error_code ec;
    if (!fs::is_directory(project_path, ec)) return failed("Hook working folder not found: " + project_path);

    common::ProcessOptions options;
    options.argv = common::shell_argv(hook["command"].get<std::string>());
    options.cwd = project_path;
    options.env_set["VANTU_HOOK"] = "1";
    options.input = input_json;
    options.timeout_seconds = timeout;
    options.interruptible = true;
    HookStream out_stream;
    HookStream err_stream;
    options.stdout_sink = [&out_stream](std::string_view bytes) { out_stream.take(bytes); };
    options.stderr_sink = [&err_stream](std::string_view bytes) { err_stream.take(bytes); };
    common::ProcessResult run = common::run_process(options);

    if (run.spawn_failed) return failed("Failed to start hook: " + run.err);
    if (run.timed_out) return failed("Hook timed out after " + std::to_string(static_cast<long long>(timeout)) + "s");
    const std::string output = out_stream.finish();
    const std::string error = err_stream.finish();

    HookResult result;
    // A cut output is not the hook's whole answer, so it decides nothing.
    if (!output.empty() && out_stream.whole()) {
        bool ok = false;
        Json answer = common::try_parse_json(output, &ok);
        if (ok && answer.is_object()) {
            if (answer.contains("decision")) result.decision = text_of(answer["decision"]);
            if (answer.contains("reason") && !answer["reason"].is_null()) result.reason = text_of(answer["reason"]);
        }
    }
    if (run.exit_code != 0 && result.decision != "allow") {
        result.decision = "block";
        if (!result.reason || result.reason->empty()) {
            result.reason = !error.empty() ? error : "Hook exited with code " + std::to_string(run.exit_code);
        }
    }
    result.output = output;
    if (!error.empty()) result.error = error;
    return result;
}

std::shared_ptr<HooksManager> get_hooks_manager(const std::optional<std::string>& project_path) {
    auto& current = common::process_wide<std::shared_ptr<HooksManager>, struct CurrentHooksManager>();
    return current.with([&](std::shared_ptr<HooksManager>& slot) {
        bool other_folder = project_path && !project_path->empty() && slot && *project_path != slot->project_path;
        if (!slot || other_folder) slot = std::make_shared<HooksManager>(project_path);
        return slot;
    });
}

HookResult run_hook(const std::string& event) { return run_hook(event, Json::object()); }

HookResult run_hook(const std::string& event, const HookContext& context,
                    const std::optional<std::string>& project_path) {
    return get_hooks_manager(project_path)->run_hooks(event, context, kDefaultHookTimeout);
}

}  // namespace vantu::extensions
