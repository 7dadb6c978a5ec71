/*
 * Builds requests to the agent's model on one of two protocols, fixed at construction, and returns
 * the reply as events pulled one at a time or as one JSON object. A streaming call pairs a
 * body-writing function with an event source: the first pull runs the function and opens the
 * connection, and later pulls read a piece, let an assembler turn it into events and drain the
 * queue. Ordinary failures on that route become queued events, while an interrupt or an oversized
 * reply closes the connection and is thrown. The non-streaming calls throw their failures, and
 * media files become user messages with an embedded data URL.
 */
#include "llm/orchestrator_client.hpp"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/file_reader.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "llm/anthropic_conversion.hpp"
#include "llm/json_fields.hpp"
#include "llm/request_report.hpp"
#include "llm/service_error.hpp"
#include "telemetry/telemetry.hpp"

namespace vantu::llm {

// ---- EventStream ------------------------------------------------------------

EventStream::EventStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
// Assigning over a live stream destroys its old source, and with it the connection that source
// holds.
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<StreamEvent> EventStream::next() {
    // A moved-from stream has a null source and reads as ended.
    if (!source_) return std::nullopt;
    return source_->next();
}

namespace {

// The agent's requests share one shape: optional fields are left out, not null.
template <typename Put>
void put_sampling_fields(const Json& tools, double temperature, Put&& put) {
    // Null and an empty array both add no key, so a tool converter may return null for "no tools"
    // without a check at the call.
    if (tools.is_array() && !tools.empty()) put("tools", tools);
    // Exact comparison is enough because the default argument is this same constant: 1.0 leaves
    // the key out, 0.7 writes it.
    if (temperature != kDefaultTemperature) put("temperature", Json(temperature));
}

// For bodies held as a Json object; the text writers give put_sampling_fields a callback that
// writes to their output instead, so both kinds of body follow the same rules.
void add_sampling_fields(Json& body, const Json& tools, double temperature) {
    put_sampling_fields(tools, temperature, [&](const char* key, const Json& value) { body[key] = value; });
}

// Events are produced in batches (a chunk can bring text and thinking, the end
// brings the calls and "done") and handed out one per pull.
class QueuedEventSource : public EventStream::Source {
public:
    // A step may queue nothing, as when a chunk yields no event, so the loop keeps advancing until
    // there is an event to hand out or the sequence has ended.
    std::optional<StreamEvent> next() final {
        for (;;) {
            if (!pending_.empty()) {
                StreamEvent event = std::move(pending_.front());
                pending_.pop_front();
                return event;
            }
            // Tested after the queue, so events pushed in the same step that called end() still
            // reach the caller.
            if (ended_) return std::nullopt;
            advance();
        }
    }

protected:
    // One step of work: queues events, or ends the sequence with end().
    virtual void advance() = 0;
    // Must be harmless with no connection open, since abandon() and fail() also run when opening
    // one failed.
    virtual void close() = 0;

    // Empties the vector after moving from it, so a catch block that pushes the same vector again
    // queues nothing twice.
    void push(std::vector<StreamEvent>& events) {
        for (auto& e : events) pending_.push_back(std::move(e));
        events.clear();
    }
    void push(StreamEvent event) { pending_.push_back(std::move(event)); }
    // Stops further advance() calls; what is already queued is still handed out.
    void end() { ended_ = true; }

    // The user's interrupt, or a reply past its size bound: close the connection,
    // end the sequence and let the error pass. Nothing of the reply is handed out:
    // a reply too large is no stream failure to retry, it ends the request.
    [[noreturn]] void abandon() {
        // The bare throw at the end rethrows the exception being handled, so this may be called
        // only from inside a catch block; with none active the program would terminate. The state
        // is settled first, so a pull after the throw finds an empty, ended sequence.
        close();
        pending_.clear();
        ended_ = true;
        throw;
    }

    // Gives the same "error" then "done" pair as other failures, so a caller that reads until
    // "done" needs no special case. The text and calls are empty because no request was sent.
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
    // `make_body` writes the request's text when the first event is pulled.
    ChatEventSource(std::shared_ptr<ChatCompletionsClient> client, std::string model,
                    std::function<std::string()> make_body)
        : client_(std::move(client)), model_(std::move(model)), make_body_(std::move(make_body)) {}

private:
    // Moves forward only: to Streaming once the connection is open, then to Reporting. A failed
    // conversion or a failed opening goes straight from NotStarted to Reporting.
    enum class Stage { NotStarted, Streaming, Reporting };

    // Shared ownership lets a stream outlive the OrchestratorClient that made it.
    std::shared_ptr<ChatCompletionsClient> client_;
    std::string model_;
    std::function<std::string()> make_body_;
    Stage stage_ = Stage::NotStarted;
    std::unique_ptr<ChatChunkStream> stream_;
    // Keeps the text and token counts across chunks; it is also read after a failure, for the
    // counts gathered so far.
    ChatStreamAssembler assembler_;
    // Empty until start() fills it, so the time between creating the stream and the first pull is
    // not measured. The later stages use it without a check.
    std::optional<RequestReport> report_;

    void close() override { stream_.reset(); }

    void advance() override {
        switch (stage_) {
            case Stage::NotStarted:
                start();
                break;
            case Stage::Streaming:
                read_chunk();
                break;
            case Stage::Reporting:
                // Runs on the pull after "done", so the duration includes the caller's drawing.
                report_->finish();
                // Reached by pulling once more after "done". Nothing is queued in this step, so
                // that pull returns no event.
                end();
                break;
        }
    }

    // Opens the report before writing the body, so that a conversion failure is recorded too.
    void start() {
        report_.emplace(model_, true, false);
        std::string body;
        try {
            body = make_body_();
        } catch (const std::exception& failure) {
            conversion_failed(failure);
            report_->values().success = false;
            report_->values().error_type = "ConversionError";
            stage_ = Stage::Reporting;
            return;
        }
        make_body_ = nullptr;  // the request's text holds what is still needed
        try {
            stream_ = client_->stream_text(std::move(body));
            stage_ = Stage::Streaming;
        } catch (const common::UserInterrupt&) {
            // This handler and the next stand before the general one, so neither an interrupt nor
            // an oversized reply is turned into an error event. An interrupt is not noted as a
            // failure in the report.
            abandon();
        } catch (const ReplyTooLarge& failure) {
            drop_reply(failure);
        } catch (const std::exception& failure) {
            fail(failure);
        }
    }

    // Handles one chunk per call and stays in the Streaming stage while chunks arrive. When the
    // stream has no more, the reply is checked, the connection closed and the closing events
    // queued.
    void read_chunk() {
        std::vector<StreamEvent> events;
        try {
            Json chunk;
            // Filled along with the chunk and handed to the assembler with it; a new one for each
            // chunk keeps anything from carrying over.
            CutHalves cut;
            if (stream_->next(chunk, &cut)) {
                assembler_.feed(chunk, events, cut);
                push(events);
                return;
            }
            // Has to be recorded before require_complete(), which judges whether the reply came to
            // its proper end.
            if (stream_->ended_by_marker()) assembler_.end_marker_seen();
            // Stands before finish(), so a failed check goes to the handlers below and a
            // broken-off reply does not get the closing events of a complete one.
            assembler_.require_complete();
            close();
            assembler_.finish(events);
            push(events);
            telemetry::ModelRequest& values = report_->values();
            values.input_tokens = assembler_.input_tokens();
            values.output_tokens = assembler_.output_tokens();
            // Services that send no usage still get a rough count: four characters a token.
            if (values.output_tokens == 0 && !assembler_.full_text().empty()) {
                // Integer division rounds down: 10 characters count as 2 tokens, and 3 characters
                // still as 0. Input tokens get no such estimate.
                values.output_tokens = static_cast<long long>(common::cp_length(assembler_.full_text()) / 4);
            }
            stage_ = Stage::Reporting;
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const ReplyTooLarge& failure) {
            drop_reply(failure);
        } catch (const std::exception& failure) {
            push(events);  // what the failing chunk brought before the failure stands
            fail(failure);
        }
    }

    // Used for failures while opening the stream and while reading it. It leaves the stage at
    // Reporting, so the queued events go out first and the report is finished on the pull after
    // them.
    void fail(const std::exception& failure) {
        close();
        note_failure(failure);
        std::vector<StreamEvent> events;
        assembler_.fail(failure.what(), events);
        push(events);
        stage_ = Stage::Reporting;
    }

    // Reported as failed like any failure, then raised to the caller.
    [[noreturn]] void drop_reply(const std::exception& failure) {
        note_failure(failure);
        // Finished here because abandon() ends the sequence, and the Reporting stage that would
        // otherwise do it is not reached.
        report_->finish();
        abandon();
    }

    // Records the counts the assembler has so far, so a reply that breaks off midway still reports
    // the usage it had received. The rough estimate made for complete replies is not applied here.
    void note_failure(const std::exception& failure) {
        const std::string type = failure_type_name(failure);
        report_service_error(failure, type);
        telemetry::ModelRequest& values = report_->values();
        values.input_tokens = assembler_.input_tokens();
        values.output_tokens = assembler_.output_tokens();
        values.success = false;
        values.error_type = type;
    }
};

// ---- Anthropic streamed path ------------------------------------------------

Json anthropic_request_body(const std::string& model, const Json& messages, const Json& tools, double temperature,
                            int max_tokens) {
    // The system prompt comes back apart from the messages because the Anthropic protocol takes it
    // as a top-level field, not as a message.
    auto [system, converted] = convert_messages_to_anthropic(messages);
    Json anthropic_tools;
    // Without tools the value stays null, which add_sampling_fields leaves out.
    if (tools.is_array() && !tools.empty()) anthropic_tools = convert_tools_to_anthropic(tools);
    Json body = {{"model", model}, {"max_tokens", max_tokens}, {"messages", std::move(converted)}};
    // A null or empty prompt leaves the field out altogether.
    if (system.is_string() && !system.get_ref<const std::string&>().empty()) body["system"] = system;
    add_sampling_fields(body, anthropic_tools, temperature);
    return body;
}

// The same body written from typed messages where they lie, with "stream": true.
std::string anthropic_request_text(const std::string& model, const Conversation& messages, const Json& tools,
                                   double temperature, int max_tokens) {
    return common::JsonText::make([&](common::JsonText& out) {
        out.begin_object();
        out.key("model").string(model);
        out.key("max_tokens").value(max_tokens);
        out.key("messages");
        // The prompt is known only once the messages have been walked, so its key follows theirs;
        // the order of keys has no meaning in a JSON object.
        const Json* system = write_anthropic_messages(out, messages);
        if (system && system->is_string() && !system->get_ref<const std::string&>().empty()) {
            out.key("system").value(*system);
        }
        Json anthropic_tools;
        if (tools.is_array() && !tools.empty()) anthropic_tools = convert_tools_to_anthropic(tools);
        put_sampling_fields(anthropic_tools, temperature,
                            [&](const char* key, const Json& value) { out.key(key).value(value); });
        // Written here because this text serves streams only. anthropic_request_body leaves the
        // field to its callers, since one of them does not stream.
        out.key("stream").value(true);
        out.end_object();
    });
}

// Reports nothing to analytics: the direct path talks to the user's own account.
class AnthropicEventSource : public QueuedEventSource {
public:
    // `make_body` writes the request's text when the first event is pulled.
    AnthropicEventSource(std::shared_ptr<AnthropicClient> client, std::function<std::string()> make_body)
        : client_(std::move(client)), make_body_(std::move(make_body)) {}

private:
    std::shared_ptr<AnthropicClient> client_;
    std::function<std::string()> make_body_;
    // Null until start() succeeds; advance() uses this to tell the first step from the later ones.
    std::unique_ptr<AnthropicEventStream> stream_;
    AnthropicStreamAssembler assembler_;

    void close() override { stream_.reset(); }

    // No stage field is needed: each path that resets the stream, or fails to open it, also ends
    // the sequence, so a null stream_ seen here means the request has not been started.
    void advance() override { stream_ ? read_event() : start(); }

    void start() {
        std::string body;
        try {
            body = make_body_();
        } catch (const std::exception& failure) {
            conversion_failed(failure);
            // With no report to finish, the sequence can end in the same step; the queued "error"
            // and "done" are still handed out.
            end();
            return;
        }
        make_body_ = nullptr;  // the request's text holds what is still needed
        try {
            stream_ = client_->stream_text(std::move(body));
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const ReplyTooLarge&) {
            // There is no report to complete on this path, so an oversized reply is handled just
            // like an interrupt.
            abandon();
        } catch (const std::exception& failure) {
            fail(failure);
        }
    }

    void read_event() {
        std::vector<StreamEvent> events;
        try {
            Json event;
            CutHalves cut;
            if (stream_->next(event, &cut)) {
                assembler_.feed(event, events, cut);
            } else {
                // The same order as on the chat path: check first, then close, then queue the
                // closing events. A throw from any of these goes to the handlers below, where
                // fail() ends the sequence.
                assembler_.require_complete();
                close();
                assembler_.finish(events);
                end();
            }
            // Serves both branches: the events of one incoming piece, or the closing ones after
            // end(), which next() still hands out.
            push(events);
        } catch (const common::UserInterrupt&) {
            abandon();
        } catch (const ReplyTooLarge&) {
            abandon();
        } catch (const std::exception& failure) {
            // Whatever was assembled before the throw goes out ahead of the error.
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

// ---- media messages ---------------------------------------------------------

std::string media_extension(const std::string& path) {
    // Takes the lower-cased text after the last dot of the file name alone, so dots in directory
    // names do not count: "v1.2/Photo.JPG" gives "jpg" and "v1.2/photo" gives "".
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    // Leading dots do not start an extension. For ".png" the last dot is at 0 and the first other
    // character at 1, so the result is empty; for "a.png" they are at 1 and 0, and "png" is
    // returned.
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "";
    return common::to_lower(name.substr(dot + 1));
}

// The whole media file, read through the one reader: a FIFO or device is refused
// at once, and no more than kMediaFileBytes is read. `kind` is "Image" or "Video".
std::string read_media_file(const std::string& path, const std::string& kind) {
    common::FileBytes read = common::read_regular_file(path, kMediaFileBytes);
    switch (read.error) {
        case 0:
            // A member of a local object is not moved on return by itself; without the explicit
            // move the whole file would be copied.
            return std::move(read.bytes);
        case ENOENT:
            // Has its own type so that a caller can tell a missing file from the other failures.
            throw FileNotFoundError(kind + " not found: " + path);
        case ENXIO:
            throw std::runtime_error("Not a regular file: " + path);
        case EFBIG:
            // Shifting right by 20 turns bytes into megabytes: 20,971,520 becomes 20.
            throw std::runtime_error(kind + " too large: " + path + " holds more than " +
                                     std::to_string(kMediaFileBytes >> 20) + "MB. Max " +
                                     std::to_string(kMediaFileBytes >> 20) + "MB.");
        default:
            // Any other error number keeps the system's own message, with the path in front.
            throw std::system_error(read.error, std::generic_category(), path);
    }
}

// part_type is used twice, as the part's "type" and as the key that holds the URL: {"type":
// "image_url", "image_url": {"url": "data:image/png;base64,..."}}. The question follows as a
// second part of the same message.
Json media_message(const std::string& part_type, const std::string& media_type, const std::string& bytes,
                   const std::string& question) {
    // Base64 writes 4 characters for every 3 bytes, so a file at the 20 MB limit becomes about 28
    // million characters in the request.
    const std::string url = "data:" + media_type + ";base64," + common::base64_encode(bytes);
    return Json{{"role", "user"},
                {"content", Json::array({Json{{"type", part_type}, {part_type, {{"url", url}}}},
                                         Json{{"type", "text"}, {"text", question}}})}};
}

}  // namespace

// ---- construction -------------------------------------------------------------

OrchestratorClient::OrchestratorClient() : OrchestratorClient(ModelSettings::from_configuration()) {}

// Sets up exactly one of the two clients and leaves the other pointer null; path_ records which
// one may be used. With both mode flags false the direct path is taken.
OrchestratorClient::OrchestratorClient(const ModelSettings& settings) {
    model_ = settings.orchestrator_model;
    if (settings.use_ferrolt_proxy || settings.use_self_hosted) {
        // Calling an empty std::function would throw, so an unset resolver counts as having no
        // key.
        std::optional<std::string> key = settings.user_key ? settings.user_key() : std::nullopt;
        const bool has_key = key && !key->empty();
        // Self-hosted mode wins when both flags are set: a missing or empty key is then replaced
        // by the placeholder, while proxy mode alone refuses to go on.
        if (!has_key && !settings.use_self_hosted) throw std::invalid_argument(kNotAuthenticated);
        openai_client_ =
            std::make_shared<ChatCompletionsClient>(settings.orchestrator_base_url, has_key ? *key : kPlaceholderKey);
        path_ = RequestPath::ChatCompletions;
        return;
    }
    const auto& key = settings.orchestrator_api_key;
    // Direct mode uses the configured orchestrator key, not the user's key, and an empty string
    // counts as missing.
    if (!key || key->empty()) {
        throw std::invalid_argument("API key not set. Use default proxy mode or set ORCHESTRATOR_API_KEY");
    }
    client_ = std::make_shared<AnthropicClient>(*key);
    path_ = RequestPath::AnthropicMessages;
}

// ---- media messages -----------------------------------------------------------

Json OrchestratorClient::create_image_message(const std::string& image_path, const std::string& question) {
    const std::string bytes = read_media_file(image_path, "Image");
    const std::string ext = media_extension(image_path);
    // The type follows the file name alone; the bytes are not examined. Any extension not listed
    // below, or none, is sent as PNG, so "scan.bmp" is labelled image/png.
    std::string type = "image/png";
    if (ext == "jpg" || ext == "jpeg") type = "image/jpeg";
    else if (ext == "gif") type = "image/gif";
    else if (ext == "webp") type = "image/webp";
    return media_message("image_url", type, bytes, question);
}

Json OrchestratorClient::create_video_message(const std::string& video_path, const std::string& question) {
    const std::string bytes = read_media_file(video_path, "Video");
    const std::string ext = media_extension(video_path);
    // The fallback for other extensions, so "clip.mkv" is labelled video/mp4.
    std::string type = "video/mp4";
    if (ext == "mov") type = "video/quicktime";
    else if (ext == "avi") type = "video/x-msvideo";
    else if (ext == "webm") type = "video/webm";
    return media_message("video_url", type, bytes, question);
}

// ---- Anthropic conversion, kept under the client's names -----------------------

Json OrchestratorClient::to_anthropic_tools(const Json& openai_tools) {
    return convert_tools_to_anthropic(openai_tools);
}

Json OrchestratorClient::drop_orphan_tool_calls(const Json& messages) { return clean_orphan_tool_calls(messages); }

std::pair<Json, Json> OrchestratorClient::to_anthropic_messages(const Json& messages) {
    return convert_messages_to_anthropic(messages);
}

// ---- chat-completions preparation ---------------------------------------------

void OrchestratorClient::write_openai_messages(common::JsonText& out, const Conversation& messages) {
    static const Json kNoContent("");
    out.begin_array();
    for (const ChatMessage& message : messages) {
        // A member can be absent, present with a Json value, or present without one, in which case
        // the typed field of the message holds it. The branches below tell these three states
        // apart.
        const RecordMembers members(message);
        if (!members.role.present) continue;
        // Skips a message whose role is not a string, as convert_messages_to_openai does. The two
        // must keep the same rules, or a conversation would be sent differently depending on which
        // overload was called.
        if (members.role.value && !members.role.value->is_string()) continue;
        const std::string& role = members.role.value ? members.role.value->get_ref<const std::string&>() : message.role;
        const Json& content = members.content.present ? *members.content.value : kNoContent;
        if (role == "system" || role == "user") {
            out.begin_object().key("role").string(role).key("content").value(content).end_object();
        } else if (role == "assistant") {
            out.begin_object().key("role").string("assistant");
            // An assistant turn that only calls tools usually has empty text, which is sent as
            // null; the key itself is still written.
            out.key("content").value(common::is_truthy(content) ? content : Json(nullptr));
            if (const auto& calls = members.tool_calls; calls.present) {
                // An empty list, or a Json value that is not an array, writes no "tool_calls" key.
                if (calls.value && calls.value->is_array() && !calls.value->empty()) {
                    out.key("tool_calls").value(*calls.value);
                } else if (!calls.value && !message.tool_calls->empty()) {
                    out.key("tool_calls");
                    write_tool_calls(out, *message.tool_calls);
                }
            }
            if (const auto& reasoning = members.reasoning_content; reasoning.present) {
                // Follows the same rule as the calls: empty reasoning leaves the key out.
                if (reasoning.value && common::is_truthy(*reasoning.value)) {
                    out.key("reasoning_content").value(*reasoning.value);
                } else if (!reasoning.value && !message.reasoning_content->empty()) {
                    out.key("reasoning_content").string(*message.reasoning_content);
                }
            }
            out.end_object();
        } else if (role == "tool") {
            out.begin_object().key("role").string("tool").key("tool_call_id");
            // The key is already written, so a value has to follow in each case; an absent id
            // becomes null.
            if (!members.tool_call_id.present) out.value(nullptr);
            else if (members.tool_call_id.value) out.value(*members.tool_call_id.value);
            else out.string(*message.tool_call_id);
            out.key("content").value(content).end_object();
        }
    }
    out.end_array();
}

// Builds the message list as a Json value. Roles other than system, user, assistant and tool are
// dropped without an error.
Json OrchestratorClient::convert_messages_to_openai(const Json& messages) {
    Json out = Json::array();
    for (const Json& message : messages) {
        // An entry that is not a record is an error, whereas a record with a missing or non-string
        // role is merely skipped below.
        require_record(message, "message");
        const Json* role = member(message, "role");
        if (!role || !role->is_string()) continue;
        const Json* content_value = member(message, "content");
        // Only a missing content becomes ""; a null one stays null.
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

// Definitions are passed on unchanged and those of other types are left out. Null tells
// put_sampling_fields to omit the key.
Json OrchestratorClient::prepare_openai_tools(const Json& tools) {
    if (!tools.is_array() || tools.empty()) return nullptr;
    Json taken = Json::array();
    for (const Json& tool : tools) {
        require_record(tool, "tool definition");
        const Json* type = member(tool, "type");
        if (type && *type == "function") taken.push_back(tool);
    }
    // A list that held only other types ends up empty here and becomes null, so no empty "tools"
    // array is sent.
    return taken.empty() ? Json(nullptr) : taken;
}

// ---- request entry points -------------------------------------------------------

namespace {

// A body written at the call, handed to its source; a failure to write it is
// raised on the first pull, where the source makes it the first event.
std::function<std::string()> written_body(std::string body, const std::optional<std::string>& failure) {
    // The lambda is mutable because it moves its captured text out, so it gives the body once; the
    // sources call it a single time and then clear it.
    return [body = std::move(body), failure]() mutable {
        // Only the message of the first exception is kept, which is all that conversion_failed()
        // reads.
        if (failure) throw std::invalid_argument(*failure);
        return std::move(body);
    };
}

}  // namespace

// Needs the chat-completions path, since openai_client_ is null in direct mode.
EventStream OrchestratorClient::openai_stream(const Json& messages, const Json& tools, double temperature,
                                              int max_tokens) const {
    // Captures copies, because the body is written on the first pull, when the caller's messages
    // and tools may be gone. Converting inside the lambda also turns a bad message into an error
    // event instead of a throw from this call.
    auto make_body = [model = model_, messages, tools, temperature, max_tokens] {
        Json body = Json{{"model", model},
                         {"messages", convert_messages_to_openai(messages)},
                         {"max_tokens", max_tokens},
                         {"stream", true},
                         {"stream_options", {{"include_usage", true}}}};
        // The stream_options entry above asks the service to send token counts with the stream,
        // which the report then uses.
        add_sampling_fields(body, prepare_openai_tools(tools), temperature);
        return common::dumps(body);
    };
    return EventStream(std::make_unique<ChatEventSource>(openai_client_, model_, std::move(make_body)));
}

EventStream OrchestratorClient::anthropic_stream(Json messages, const Json& tools, double temperature,
                                                 int max_tokens) const {
    // messages was taken by value and is moved in, so the caller's conversation is copied once.
    auto make_body = [model = model_, messages = std::move(messages), tools, temperature, max_tokens] {
        Json body = anthropic_request_body(model, messages, tools, temperature, max_tokens);
        // Added here because the shared body is also used by the call that waits for a whole
        // reply.
        body["stream"] = true;
        return common::dumps(body);
    };
    return EventStream(std::make_unique<AnthropicEventSource>(client_, std::move(make_body)));
}

EventStream OrchestratorClient::chat_completion_stream(const Json& messages, const Json& tools, double temperature,
                                                       int max_tokens) const {
    switch (path_) {
        case RequestPath::ChatCompletions:
            return openai_stream(messages, tools, temperature, max_tokens);
        case RequestPath::AnthropicMessages:
            return anthropic_stream(messages, tools, temperature, max_tokens);
    }
    // Reached only if path_ holds a value outside the enum; both real values return above.
    throw std::logic_error("unknown request path");
}

EventStream OrchestratorClient::chat_completion_stream(const Conversation& messages, const Json& tools,
                                                       double temperature, int max_tokens) const {
    // Written now, from where the messages hold their texts: the request's text
    // is the one copy of them it makes.
    std::string body;
    std::optional<std::string> failure;
    if (path_ == RequestPath::AnthropicMessages) {
        try {
            body = anthropic_request_text(model_, messages, tools, temperature, max_tokens);
        } catch (const std::exception& error) {
            // Kept instead of thrown, so the caller meets it on the first pull like any other
            // failure, as "error" and then "done".
            failure = error.what();
        }
        return EventStream(std::make_unique<AnthropicEventSource>(client_, written_body(std::move(body), failure)));
    }
    try {
        // Writes the same fields as openai_stream, in another order. A field added to one must be
        // added to the other to keep both overloads alike.
        body = common::JsonText::make([&](common::JsonText& out) {
            out.begin_object();
            out.key("model").string(model_);
            out.key("messages");
            write_openai_messages(out, messages);
            out.key("max_tokens").value(max_tokens);
            out.key("stream").value(true);
            out.key("stream_options").value(Json{{"include_usage", true}});
            put_sampling_fields(prepare_openai_tools(tools), temperature,
                                [&](const char* key, const Json& value) { out.key(key).value(value); });
            out.end_object();
        });
    } catch (const std::exception& error) {
        failure = error.what();
    }
    return EventStream(
        std::make_unique<ChatEventSource>(openai_client_, model_, written_body(std::move(body), failure)));
}

Json OrchestratorClient::chat_completion(const Json& messages, const Json& tools, double temperature,
                                         int max_tokens) const {
    switch (path_) {
        case RequestPath::ChatCompletions:
            return openai_chat_completion(messages, tools, temperature, max_tokens);
        case RequestPath::AnthropicMessages:
            return anthropic_completion(messages, tools, temperature, max_tokens);
    }
    throw std::logic_error("unknown request path");
}

// The body is built before the report is opened, so a conversion failure goes to the caller
// without being reported.
Json OrchestratorClient::openai_chat_completion(const Json& messages, const Json& tools, double temperature,
                                                int max_tokens) const {
    Json body = {{"model", model_}, {"messages", convert_messages_to_openai(messages)}, {"max_tokens", max_tokens}};
    add_sampling_fields(body, prepare_openai_tools(tools), temperature);
    return RequestReport(model_, false, true).run([&](telemetry::ModelRequest& report) {
        const Json reply = openai_client_->create_raw(body);
        // Without a usage object the report's counts are left as they were.
        if (const Json* usage = member(reply, "usage"); usage && usage->is_object()) {
            report.input_tokens = usage_count(*usage, "prompt_tokens");
            report.output_tokens = usage_count(*usage, "completion_tokens");
        }
        // Both keys start out filled so the code below can simply add to them; "content" stays ""
        // when the reply has no text.
        Json result = {{"content", ""}, {"tool_calls", Json::array()}};
        const Json* choices = member(reply, "choices");
        // Walks to choices[0].message, and any missing or wrongly typed step gives null. Such a
        // reply yields empty content, not an exception.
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
                    // Stricter than the steps above: at() and get() throw when a call lacks its
                    // id, name or arguments, or holds one that is not a string, so a malformed
                    // call fails the whole request.
                    const Json& function = call.at("function");
                    ToolCall built{
                        call.at("id").get<std::string>(),
                        "function",
                        {function.at("name").get<std::string>(), function.at("arguments").get<std::string>()}};
                    result["tool_calls"].push_back(built.to_json());
                }
            }
        }
        // Removed when empty, so that the key's presence tells the caller there are calls to run.
        if (result["tool_calls"].empty()) result.erase("tool_calls");
        return result;
    });
}

Json OrchestratorClient::anthropic_completion(const Json& messages, const Json& tools, double temperature,
                                              int max_tokens) const {
    const Json body = anthropic_request_body(model_, messages, tools, temperature, max_tokens);
    // Converts the reply to the same shape as the chat path returns. Failures pass straight to the
    // caller and no report is made.
    return convert_reply_from_anthropic(client_->create(body));
}

}  // namespace vantu::llm
