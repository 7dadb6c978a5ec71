#pragma once
// The agent's model client. In proxy and self-hosted mode it speaks the
// chat-completions protocol; in direct mode the Anthropic Messages API. Either
// way a reply comes back as StreamEvent records pulled one at a time.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "llm/anthropic_client.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/chat_message.hpp"
#include "llm/model_settings.hpp"
#include "llm/stream_events.hpp"

namespace vantu::llm {

// Our own Anthropic Messages client is always built in.
inline constexpr bool DIRECT_API_AVAILABLE = true;

inline constexpr double kDefaultTemperature = 1.0;
inline constexpr int kDefaultMaxTokens = 16384;

// A lazily produced reply: nothing is converted, sent or timed until the first
// next(); work after "done" (the usage report) runs on the pull that finds the end.
// Dropping the stream closes its connection. A user interrupt passes through
// next() after the connection is closed, and so does ReplyTooLarge; the stream
// is over then.
class EventStream {
public:
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::optional<StreamEvent> next() = 0;
    };

    explicit EventStream(std::unique_ptr<Source> source);
    EventStream(EventStream&&) noexcept;
    EventStream& operator=(EventStream&&) noexcept;
    ~EventStream();

    std::optional<StreamEvent> next();

private:
    std::unique_ptr<Source> source_;
};

// The most an image or video sent to the vision model may hold; a larger one is
// refused before it is read past this.
inline constexpr std::size_t kMediaFileBytes = 20u << 20;

// A missing image or video file.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The protocol of the client's requests: chat-completions in proxy and self-hosted
// mode, Anthropic Messages in direct mode.
enum class RequestPath { ChatCompletions, AnthropicMessages };

class OrchestratorClient {
public:
    // Reads the process-wide configuration; the user's key is resolved now.
    // Throws std::invalid_argument with the message the user is shown.
    OrchestratorClient();
    explicit OrchestratorClient(const ModelSettings& settings);

    static Json create_image_message(const std::string& image_path, const std::string& question);
    static Json create_video_message(const std::string& video_path, const std::string& question);

    // The Anthropic conversions of anthropic_conversion.hpp under the client's names.
    static Json to_anthropic_tools(const Json& openai_tools);
    static Json drop_orphan_tool_calls(const Json& messages);
    // (system prompt or null, Anthropic messages)
    static std::pair<Json, Json> to_anthropic_messages(const Json& messages);

    // The whole reply: {"content": text, "tool_calls": [...] only when there are any}.
    // Failures reach the caller. `tools` may be null.
    Json chat_completion(const Json& messages, const Json& tools, double temperature = kDefaultTemperature,
                         int max_tokens = kDefaultMaxTokens) const;
    Json openai_chat_completion(const Json& messages, const Json& tools, double temperature = kDefaultTemperature,
                                int max_tokens = kDefaultMaxTokens) const;

    static Json convert_messages_to_openai(const Json& messages);
    // The same conversion of a conversation's record forms, written as JSON text
    // from where the messages hold their texts.
    static void write_openai_messages(common::JsonText& out, const Conversation& messages);
    // The "function" definitions of `tools`, or null when there are none.
    static Json prepare_openai_tools(const Json& tools);

    // Ordinary failures become "error" then "done" events; only an interrupt and a
    // reply past kMaxReplyBytes (ReplyTooLarge) are thrown.
    EventStream openai_stream(const Json& messages, const Json& tools, double temperature = kDefaultTemperature,
                              int max_tokens = kDefaultMaxTokens) const;
    EventStream chat_completion_stream(const Json& messages, const Json& tools,
                                       double temperature = kDefaultTemperature,
                                       int max_tokens = kDefaultMaxTokens) const;
    // The conversation's records converted to the request's messages here, at the
    // wire: the request's text is written at the call, from where the messages
    // hold their texts (a failure to write it is still the first event); nothing
    // is sent or timed until the first next().
    EventStream chat_completion_stream(const Conversation& messages, const Json& tools,
                                       double temperature = kDefaultTemperature,
                                       int max_tokens = kDefaultMaxTokens) const;

    const std::shared_ptr<ChatCompletionsClient>& openai_client() const { return openai_client_; }
    const std::shared_ptr<AnthropicClient>& client() const { return client_; }
    const std::string& model() const { return model_; }
    // True on the chat-completions path (self-hosted mode too), false only in direct mode.
    bool use_proxy() const { return path_ == RequestPath::ChatCompletions; }

private:
    std::shared_ptr<ChatCompletionsClient> openai_client_;
    std::shared_ptr<AnthropicClient> client_;
    std::string model_;
    RequestPath path_ = RequestPath::ChatCompletions;

    EventStream anthropic_stream(Json messages, const Json& tools, double temperature, int max_tokens) const;
    Json anthropic_completion(const Json& messages, const Json& tools, double temperature, int max_tokens) const;
};

}  // namespace vantu::llm
