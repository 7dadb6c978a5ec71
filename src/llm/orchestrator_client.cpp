#include "llm/orchestrator_client.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "llm/request_report.hpp"
#include "llm/service_error.hpp"
#include "telemetry/telemetry.hpp"

namespace vantu::llm {

// ---- EventStream ------------------------------------------------------------

EventStream::EventStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<StreamEvent> EventStream::next() {
    if (!source_) return std::nullopt;
    return source_->next();
}

namespace {

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void require_record(const Json& value, const char* what) {
    if (!value.is_object()) throw std::invalid_argument(std::string(what) + " is not a record");
}

// The agent's requests share one shape: optional fields are left out, not null.
void add_sampling_fields(Json& body, const Json& tools, double temperature) {
    if (tools.is_array() && !tools.empty()) body["tools"] = tools;
    if (temperature != kDefaultTemperature) body["temperature"] = temperature;
}

// Events are produced in batches (a chunk can bring text and thinking, the end
// brings the calls and "done") and handed out one per pull.
class QueuedEventSource : public EventStream::Source {
public:
    std::optional<StreamEvent> next() final {
        for (;;) {
            if (!pending_.empty()) {
                StreamEvent event = std::move(pending_.front());
                pending_.pop_front();
                return event;
            }
            if (ended_) return std::nullopt;
            advance();
        }
    }

protected:
    // One step of work: queues events, or ends the sequence with end().
    virtual void advance() = 0;
    virtual void close() = 0;

    void push(std::vector<StreamEvent>& events) {
        for (auto& e : events) pending_.push_back(std::move(e));
        events.clear();
    }
    void push(StreamEvent event) { pending_.push_back(std::move(event)); }
    void end() { ended_ = true; }

    // The user's interrupt: close the connection, end the sequence, let it pass.
    [[noreturn]] void abandon() {
        close();
        pending_.clear();
        ended_ = true;
        throw;
    }

    void conversion_failed(const std::exception& failure) {
        push(StreamEvent::failure(std::string("Message conversion error: ") + failure.what()));
        push(StreamEvent::done("", std::vector<ToolCall>{}));
    }

private:
    std::deque<StreamEvent> pending_;
    bool ended_ = false;
};

// ---- chat-completions streamed path -----------------------------------------

class ChatEventSource : public QueuedEventSource {
public:
    ChatEventSource(std::shared_ptr<ChatCompletionsClient> client, std::string model, Json messages,
                    Json tools, double temperature, int max_tokens)
        : client_(std::move(client)), model_(std::move(model)), messages_(std::move(messages)),
          tools_(std::move(tools)), temperature_(temperature), max_tokens_(max_tokens) {}

private:
    enum class Stage { NotStarted, Streaming, Reporting };

    std::shared_ptr<ChatCompletionsClient> client_;
    std::string model_;
    Json messages_;
    Json tools_;
    double temperature_;
    int max_tokens_;
    Stage stage_ = Stage::NotStarted;
    std::unique_ptr<ChatChunkStream> stream_;
    ChatStreamAssembler assembler_;
    std::optional<RequestReport> report_;

    void close() override { stream_.reset(); }

    void advance() override {
        switch (stage_) {
            case Stage::NotStarted: start(); break;
            case Stage::Streaming: read_chunk(); break;
            case Stage::Reporting:
                // Runs on the pull after "done", so the duration includes the caller's drawing.
                report_->finish();
                end();
                break;
        }
    }

    void start() {
        report_.emplace(model_, true, false);
        Json body;
        try {
            body = Json{{"model", model_},
                        {"messages", OrchestratorClient::_convert_messages_to_openai(messages_)},
                        {"max_tokens", max_tokens_},
                        {"stream", true},
                        {"stream_options", {{"include_usage", true}}}};
            add_sampling_fields(body, OrchestratorClient::_prepare_openai_tools(tools_), temperature_);
        } catch (const std::exception& failure) {
            conversion_failed(failure);
            report_->values().success = false;
            report_->values().error_type = "ConversionError";
            stage_ = Stage::Reporting;
            return;
        }
        messages_ = Json();   // the request body holds what is still needed
        try {
            stream_ = client_->stream(body);
            stage_ = Stage::Streaming;
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const std::exception& failure) {
            fail(failure);
        }
    }

    void read_chunk() {
        std::vector<StreamEvent> events;
        try {
            Json chunk;
            if (stream_->next(chunk)) {
                assembler_.feed(chunk, events);
                push(events);
                return;
            }
            if (stream_->ended_by_marker()) assembler_.end_marker_seen();
            assembler_.require_complete();
            close();
            assembler_.finish(events);
            push(events);
            telemetry::ModelRequest& values = report_->values();
            values.input_tokens = assembler_.input_tokens();
            values.output_tokens = assembler_.output_tokens();
            // Services that send no usage still get a rough count: four characters a token.
            if (values.output_tokens == 0 && !assembler_.full_text().empty()) {
                values.output_tokens = static_cast<long long>(common::cp_length(assembler_.full_text()) / 4);
            }
            stage_ = Stage::Reporting;
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const std::exception& failure) {
            push(events);   // what the failing chunk brought before the failure stands
            fail(failure);
        }
    }

    void fail(const std::exception& failure) {
        close();
        const std::string type = failure_type_name(failure);
        report_service_error(failure, type);
        std::vector<StreamEvent> events;
        assembler_.fail(failure.what(), events);
        push(events);
        telemetry::ModelRequest& values = report_->values();
        values.input_tokens = assembler_.input_tokens();
        values.output_tokens = assembler_.output_tokens();
        values.success = false;
        values.error_type = type;
        stage_ = Stage::Reporting;
    }
};

// ---- Anthropic streamed path ------------------------------------------------

Json anthropic_request_body(const std::string& model, const Json& messages, const Json& tools, double temperature,
                            int max_tokens) {
    auto [system, converted] = OrchestratorClient::_convert_messages_to_anthropic(messages);
    Json anthropic_tools;
    if (tools.is_array() && !tools.empty()) anthropic_tools = OrchestratorClient::_convert_tools_to_anthropic(tools);
    Json body = {{"model", model}, {"max_tokens", max_tokens}, {"messages", std::move(converted)}};
    if (system.is_string() && !system.get_ref<const std::string&>().empty()) body["system"] = system;
    add_sampling_fields(body, anthropic_tools, temperature);
    return body;
}

// Reports nothing to analytics: the direct path talks to the user's own account.
class AnthropicEventSource : public QueuedEventSource {
public:
    AnthropicEventSource(std::shared_ptr<AnthropicClient> client, std::string model, Json messages, Json tools,
                         double temperature, int max_tokens)
        : client_(std::move(client)), model_(std::move(model)), messages_(std::move(messages)),
          tools_(std::move(tools)), temperature_(temperature), max_tokens_(max_tokens) {}

private:
    std::shared_ptr<AnthropicClient> client_;
    std::string model_;
    Json messages_;
    Json tools_;
    double temperature_;
    int max_tokens_;
    std::unique_ptr<AnthropicEventStream> stream_;
    AnthropicStreamAssembler assembler_;

    void close() override { stream_.reset(); }

    void advance() override { stream_ ? read_event() : start(); }

    void start() {
        Json body;
        try {
            body = anthropic_request_body(model_, messages_, tools_, temperature_, max_tokens_);
        } catch (const std::exception& failure) {
            conversion_failed(failure);
            end();
            return;
        }
        messages_ = Json();
        try {
            stream_ = client_->stream(body);
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const std::exception& failure) {
            fail(failure);
        }
    }

    void read_event() {
        std::vector<StreamEvent> events;
        try {
            Json event;
            if (stream_->next(event)) {
                assembler_.feed(event, events);
            } else {
                assembler_.require_complete();
                close();
                assembler_.finish(events);
                end();
            }
            push(events);
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const std::exception& failure) {
            push(events);
            fail(failure);
        }
    }

    void fail(const std::exception& failure) {
        close();
        std::vector<StreamEvent> events;
        assembler_.fail(failure.what(), events);
        push(events);
        end();
    }
};

long long usage_count(const Json& usage, const char* key) {
    const Json* value = member(usage, key);
    return value && value->is_number() ? value->get<long long>() : 0;
}

// ---- media messages ---------------------------------------------------------

std::string media_extension(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "";
    return common::to_lower(name.substr(dot + 1));
}

std::string read_media_file(const std::string& path, const std::string& missing_prefix) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw FileNotFoundError(missing_prefix + path);
    if (std::filesystem::is_directory(path, ec)) {
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), path);
    return bytes;
}

Json media_message(const std::string& part_type, const std::string& media_type, const std::string& bytes,
                   const std::string& question) {
    const std::string url = "data:" + media_type + ";base64," + common::base64_encode(bytes);
    return Json{{"role", "user"},
                {"content", Json::array({Json{{"type", part_type}, {part_type, {{"url", url}}}},
                                         Json{{"type", "text"}, {"text", question}}})}};
}

// ---- Anthropic conversion helpers ---------------------------------------------

constexpr const char* kTruncatedOpening = "[Previous conversation truncated due to length.]";

bool has_tool_calls(const Json& message) {
    const Json* role = member(message, "role");
    if (!role || *role != "assistant") return false;
    const Json* calls = member(message, "tool_calls");
    if (!calls || !common::is_truthy(*calls)) return false;
    if (!calls->is_array()) throw std::invalid_argument("tool_calls is not a list");
    return true;
}

// Ids are compared as the service wrote them; the text form keeps 1 and "1" apart.
std::string id_key(const Json& id) { return id.is_string() ? "s" + id.get<std::string>() : "j" + id.dump(); }

std::string call_id_key(const Json& call) {
    require_record(call, "tool call");
    const Json* id = member(call, "id");
    if (!id) throw std::invalid_argument("tool call has no 'id'");
    return id_key(*id);
}

Json tool_use_input(const Json& function) {
    const Json* args = member(function, "arguments");
    if (!args) return Json::object();   // absent arguments read as "{}"
    if (!common::is_truthy(*args)) return Json::object();
    if (!args->is_string()) throw std::invalid_argument("tool call arguments are not text");
    const std::string& text = args->get_ref<const std::string&>();
    if (common::strip(text).empty()) return Json::object();
    bool ok = false;
    Json parsed = common::try_parse_json(text, &ok);
    return ok ? parsed : Json::object();
}

Json tool_use_block(const Json& call) {
    require_record(call, "tool call");
    Json function = Json::object();
    if (const Json* f = member(call, "function")) {
        require_record(*f, "tool call function");
        function = *f;
    }
    const Json* name = member(function, "name");
    return Json{{"type", "tool_use"},
                {"id", call.at("id")},
                {"name", name ? *name : Json("")},
                {"input", tool_use_input(function)}};
}

Json tool_result_block(const Json& message) {
    const Json* id = member(message, "tool_call_id");
    const Json* content = member(message, "content");
    return Json{{"type", "tool_result"},
                {"tool_use_id", id ? *id : Json(nullptr)},
                {"content", content ? *content : Json("")}};
}

}  // namespace

// ---- construction -------------------------------------------------------------

OrchestratorClient::OrchestratorClient() : OrchestratorClient(ModelSettings::from_configuration()) {}

OrchestratorClient::OrchestratorClient(const ModelSettings& settings) {
    model_ = settings.orchestrator_model;
    if (settings.use_ferrolt_proxy || settings.use_self_hosted) {
        std::optional<std::string> key = settings.user_key ? settings.user_key() : std::nullopt;
        const bool has_key = key && !key->empty();
        if (!has_key && !settings.use_self_hosted) throw std::invalid_argument(kNotAuthenticated);
        openai_client_ = std::make_shared<ChatCompletionsClient>(settings.orchestrator_base_url,
                                                                 has_key ? *key : kPlaceholderKey);
        use_proxy_ = true;
        return;
    }
    const auto& key = settings.orchestrator_api_key;
    if (!key || key->empty()) {
        throw std::invalid_argument("API key not set. Use default proxy mode or set ORCHESTRATOR_API_KEY");
    }
    client_ = std::make_shared<AnthropicClient>(*key);
    use_proxy_ = false;
}

// ---- media messages -----------------------------------------------------------

Json OrchestratorClient::create_image_message(const std::string& image_path, const std::string& question) {
    const std::string bytes = read_media_file(image_path, "Image not found: ");
    const std::string ext = media_extension(image_path);
    std::string type = "image/png";
    if (ext == "jpg" || ext == "jpeg") type = "image/jpeg";
    else if (ext == "gif") type = "image/gif";
    else if (ext == "webp") type = "image/webp";
    return media_message("image_url", type, bytes, question);
}

Json OrchestratorClient::create_video_message(const std::string& video_path, const std::string& question) {
    const std::string bytes = read_media_file(video_path, "Video not found: ");
    const std::string ext = media_extension(video_path);
    std::string type = "video/mp4";
    if (ext == "mov") type = "video/quicktime";
    else if (ext == "avi") type = "video/x-msvideo";
    else if (ext == "webm") type = "video/webm";
    return media_message("video_url", type, bytes, question);
}

// ---- Anthropic conversion -------------------------------------------------------

Json OrchestratorClient::_convert_tools_to_anthropic(const Json& openai_tools) {
    Json out = Json::array();
    for (const Json& tool : openai_tools) {
        require_record(tool, "tool definition");
        const Json* type = member(tool, "type");
        if (!type || *type != "function") continue;
        const Json* function = member(tool, "function");
        if (!function) throw std::invalid_argument("tool definition has no 'function'");
        require_record(*function, "tool definition function");
        const Json* description = member(*function, "description");
        const Json* parameters = member(*function, "parameters");
        out.push_back(Json{{"name", function->at("name")},
                           {"description", description ? *description : Json("")},
                           {"input_schema", parameters ? *parameters
                                                       : Json{{"type", "object"}, {"properties", Json::object()}}}});
    }
    return out;
}

Json OrchestratorClient::_clean_orphan_tool_calls(const Json& messages) {
    std::set<std::string> valid_ids;
    for (const Json& message : messages) {
        require_record(message, "message");
        if (!has_tool_calls(message)) continue;
        for (const Json& call : message.at("tool_calls")) valid_ids.insert(call_id_key(call));
    }
    std::set<std::string> answered;
    auto answers = [&](const Json& message, const std::set<std::string>& ids) {
        const Json* id = member(message, "tool_call_id");
        return id && common::is_truthy(*id) && ids.count(id_key(*id)) > 0;
    };
    for (const Json& message : messages) {
        const Json* role = member(message, "role");
        if (role && *role == "tool" && answers(message, valid_ids)) answered.insert(id_key(message.at("tool_call_id")));
    }
    Json cleaned = Json::array();
    for (const Json& message : messages) {
        const Json* role = member(message, "role");
        if (has_tool_calls(message)) {
            Json kept = Json::array();
            for (const Json& call : message.at("tool_calls")) {
                if (answered.count(call_id_key(call))) kept.push_back(call);
            }
            const Json* content = member(message, "content");
            if (!kept.empty()) {
                Json copy = message;
                copy["tool_calls"] = std::move(kept);
                cleaned.push_back(std::move(copy));
            } else if (content && common::is_truthy(*content)) {
                cleaned.push_back(Json{{"role", "assistant"}, {"content", *content}});
            }
        } else if (role && *role == "tool") {
            if (answers(message, answered)) cleaned.push_back(message);
        } else {
            cleaned.push_back(message);
        }
    }
    return cleaned;
}

std::pair<Json, Json> OrchestratorClient::_convert_messages_to_anthropic(const Json& messages) {
    const Json cleaned = _clean_orphan_tool_calls(messages);
    Json system_prompt;
    bool has_system = false;
    Json out = Json::array();
    std::size_t i = 0;
    while (i < cleaned.size()) {
        const Json& message = cleaned[i];
        const Json* role_value = member(message, "role");
        const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "";
        const Json* content_value = member(message, "content");
        const Json content = content_value ? *content_value : Json("");
        if (role == "system" && !has_system) {
            system_prompt = content;
            has_system = true;
            ++i;
        } else if (role == "system") {
            // A compaction summary after the prompt: the API has one system text, so the
            // summary travels as a user message where it stands.
            out.push_back(Json{{"role", "user"}, {"content", content}});
            ++i;
        } else if (role == "user") {
            out.push_back(Json{{"role", "user"}, {"content", content}});
            ++i;
        } else if (role == "assistant" && has_tool_calls(message)) {
            Json blocks = Json::array();
            if (common::is_truthy(content)) blocks.push_back(Json{{"type", "text"}, {"text", content}});
            for (const Json& call : message.at("tool_calls")) blocks.push_back(tool_use_block(call));
            out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
            ++i;
        } else if (role == "assistant") {
            out.push_back(Json{{"role", "assistant"}, {"content", content}});
            ++i;
        } else if (role == "tool") {
            Json results = Json::array();
            while (i < cleaned.size()) {
                const Json* next_role = member(cleaned[i], "role");
                if (!next_role || *next_role != "tool") break;
                results.push_back(tool_result_block(cleaned[i]));
                ++i;
            }
            out.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
        } else {
            ++i;
        }
    }
    // The API refuses a conversation that opens with the assistant, which a
    // compaction that kept no user message leaves behind.
    if (!out.empty() && out.front()["role"] == "assistant") {
        out.insert(out.begin(), Json{{"role", "user"}, {"content", kTruncatedOpening}});
    }
    return {std::move(system_prompt), std::move(out)};
}

// ---- chat-completions preparation ---------------------------------------------

Json OrchestratorClient::_convert_messages_to_openai(const Json& messages) {
    Json out = Json::array();
    for (const Json& message : messages) {
        require_record(message, "message");
        const Json* role = member(message, "role");
        if (!role || !role->is_string()) continue;
        const Json* content_value = member(message, "content");
        const Json content = content_value ? *content_value : Json("");
        const std::string& r = role->get_ref<const std::string&>();
        if (r == "system" || r == "user") {
            out.push_back(Json{{"role", r}, {"content", content}});
        } else if (r == "assistant") {
            Json converted = {{"role", "assistant"}, {"content", common::is_truthy(content) ? content : Json(nullptr)}};
            const Json* calls = member(message, "tool_calls");
            if (calls && calls->is_array() && !calls->empty()) converted["tool_calls"] = *calls;
            const Json* reasoning = member(message, "reasoning_content");
            if (reasoning && common::is_truthy(*reasoning)) converted["reasoning_content"] = *reasoning;
            out.push_back(std::move(converted));
        } else if (r == "tool") {
            const Json* id = member(message, "tool_call_id");
            out.push_back(Json{{"role", "tool"}, {"tool_call_id", id ? *id : Json(nullptr)}, {"content", content}});
        }
    }
    return out;
}

Json OrchestratorClient::_prepare_openai_tools(const Json& tools) {
    if (!tools.is_array() || tools.empty()) return nullptr;
    Json taken = Json::array();
    for (const Json& tool : tools) {
        require_record(tool, "tool definition");
        const Json* type = member(tool, "type");
        if (type && *type == "function") taken.push_back(tool);
    }
    return taken.empty() ? Json(nullptr) : taken;
}

// ---- request entry points -------------------------------------------------------

EventStream OrchestratorClient::_openai_stream(const Json& messages, const Json& tools, double temperature,
                                               int max_tokens) const {
    return EventStream(std::make_unique<ChatEventSource>(openai_client_, model_, messages, tools, temperature,
                                                         max_tokens));
}

EventStream OrchestratorClient::anthropic_stream(const Json& messages, const Json& tools, double temperature,
                                                 int max_tokens) const {
    return EventStream(std::make_unique<AnthropicEventSource>(client_, model_, messages, tools, temperature,
                                                              max_tokens));
}

EventStream OrchestratorClient::chat_completion_stream(const Json& messages, const Json& tools, double temperature,
                                                       int max_tokens) const {
    return use_proxy_ ? _openai_stream(messages, tools, temperature, max_tokens)
                      : anthropic_stream(messages, tools, temperature, max_tokens);
}

Json OrchestratorClient::chat_completion(const Json& messages, const Json& tools, double temperature,
                                         int max_tokens) const {
    return use_proxy_ ? _openai_chat_completion(messages, tools, temperature, max_tokens)
                      : anthropic_completion(messages, tools, temperature, max_tokens);
}

Json OrchestratorClient::_openai_chat_completion(const Json& messages, const Json& tools, double temperature,
                                                 int max_tokens) const {
    Json body = {{"model", model_}, {"messages", _convert_messages_to_openai(messages)}, {"max_tokens", max_tokens}};
    add_sampling_fields(body, _prepare_openai_tools(tools), temperature);
    return RequestReport(model_, false, true).run([&](telemetry::ModelRequest& report) {
        const Json reply = openai_client_->create(body);
        if (const Json* usage = member(reply, "usage"); usage && usage->is_object()) {
            report.input_tokens = usage_count(*usage, "prompt_tokens");
            report.output_tokens = usage_count(*usage, "completion_tokens");
        }
        Json result = {{"content", ""}, {"tool_calls", Json::array()}};
        const Json* choices = member(reply, "choices");
        const Json* message = choices && choices->is_array() && !choices->empty() && (*choices)[0].is_object()
                                  ? member((*choices)[0], "message")
                                  : nullptr;
        if (message && message->is_object()) {
            const Json* content = member(*message, "content");
            if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
                result["content"] = *content;
            }
            const Json* calls = member(*message, "tool_calls");
            if (calls && calls->is_array()) {
                for (const Json& call : *calls) {
                    const Json& function = call.at("function");
                    ToolCall built{call.at("id").get<std::string>(), "function",
                                   function.at("name").get<std::string>(),
                                   function.at("arguments").get<std::string>()};
                    result["tool_calls"].push_back(built.to_json());
                }
            }
        }
        if (result["tool_calls"].empty()) result.erase("tool_calls");
        return result;
    });
}

Json OrchestratorClient::anthropic_completion(const Json& messages, const Json& tools, double temperature,
                                              int max_tokens) const {
    const Json body = anthropic_request_body(model_, messages, tools, temperature, max_tokens);
    const Json reply = client_->create(body);
    std::string text;
    Json calls = Json::array();
    const Json* blocks = member(reply, "content");
    if (blocks && blocks->is_array()) {
        for (const Json& block : *blocks) {
            const Json* type = member(block, "type");
            if (!type) continue;
            if (*type == "text") {
                text += block.at("text").get<std::string>();
            } else if (*type == "tool_use") {
                const Json* input = member(block, "input");
                ToolCall call{block.at("id").get<std::string>(), "function", block.at("name").get<std::string>(),
                              common::dumps(input ? *input : Json::object())};
                calls.push_back(call.to_json());
            }
        }
    }
    Json result = {{"content", text}};
    if (!calls.empty()) result["tool_calls"] = std::move(calls);
    return result;
}

}  // namespace vantu::llm
